#pragma once
// Keys, digests and ciphers of the TLS transport.
//
// PublicKey and PrivateKey hold one reference to a library EVP_PKEY each;
// copies take a reference of their own (EVP_PKEY_up_ref), so a key lives as
// long as any holder, a context that uses it included. Digest and Cipher
// wrap library constants.
//
// Thread-safety: holders may be read from any thread.

#include <map>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/result.h"

namespace gxr::tls {

// A digest for signatures; nullptr is "no digest".
using Method = const EVP_MD*;

// Digest ids accepted by Certificate::Sign and DigestById.
enum class EvpMd : int {
  kNull = 0,
  kMD5 = 1,
  kSHA1 = 4,
  kRIPEMD160 = 8,
  kSHA224 = 9,
  kSHA256 = 10,
  kSHA384 = 11,
  kSHA512 = 12,
};

// The library digest for an id, nullptr for ids without one in this build.
Method DigestById(EvpMd id);

// The digest handles offered to callers that sign or hash.
Method EvpSha1();
Method EvpSha256();
Method EvpSha512();

// NID of Ed25519 keys.
inline constexpr int kNidEd25519 = NID_ED25519;

class PublicKey {
 public:
  PublicKey() = default;
  // Adopts one reference to `key` (may be null: an empty holder).
  explicit PublicKey(EVP_PKEY* key) : key_(key) {}
  PublicKey(const PublicKey& other);
  PublicKey& operator=(const PublicKey& other);
  PublicKey(PublicKey&& other) noexcept;
  PublicKey& operator=(PublicKey&& other) noexcept;
  virtual ~PublicKey();

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* native() const { return key_; }

  int KeyType() const;   // EVP_PKEY_id
  int BaseType() const;  // EVP_PKEY_base_id
  int Size() const;      // maximum signature size in bytes
  bool Equal(const PublicKey& other) const;

  Result<std::string> MarshalPKIXPublicKeyPEM() const;
  Result<std::string> MarshalPKIXPublicKeyDER() const;

  // Verifies `signature` over `data`. Ed25519 keys need method nullptr and
  // non-empty data; other keys hash with `method`.
  Status VerifyPKCS1v15(Method method, std::string_view data, std::string_view signature) const;

 protected:
  EVP_PKEY* key_ = nullptr;
};

class PrivateKey : public PublicKey {
 public:
  using PublicKey::PublicKey;

  // The key in the library's traditional PEM form (PKCS#1 for RSA).
  Result<std::string> MarshalPKCS1PrivateKeyPEM() const;
  Result<std::string> MarshalPKCS1PrivateKeyDER() const;
  // Signs `data` (Ed25519: method nullptr, one-shot; others: `method`).
  Result<std::string> SignPKCS1v15(Method method, std::string_view data) const;
};

// The first private key of a PEM text. An encrypted key is refused: no pass
// phrase is ever asked for. Errors: "empty pem block", "failed creating bio",
// "failed reading private key: SSL errors: ...".
Result<PrivateKey> LoadPrivateKeyFromPEM(std::string_view pem);

class Cipher {
 public:
  explicit Cipher(const EVP_CIPHER* c) : c_(c) {}
  const EVP_CIPHER* native() const { return c_; }
  int Nid() const;
  Result<std::string> ShortName() const;
  int BlockSize() const;
  int KeySize() const;
  int IVSize() const;

 private:
  const EVP_CIPHER* c_;
};

// The library's short name of an object number; "NID <n> not found".
Result<std::string> Nid2ShortName(int nid);

}  // namespace gxr::tls
