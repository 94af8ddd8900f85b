/*
 * Wraps OpenSSL keys, digests and ciphers for the transport. PublicKey holds one EVP_PKEY
 * reference, and PrivateKey inherits it to add signing and private-key encoding. All four Marshal
 * methods go through ThroughMemBio, which writes into a fresh memory BIO and copies its bytes out.
 * Most library calls are bracketed by ClearErrorQueue, so a failure here leaves no stale error for
 * the next caller. LoadPrivateKeyFromPEM and Nid2ShortName call Init first, so the library is
 * ready before use.
 */
#include "tls/key.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "tls/errors.h"
#include "tls/library.h"

namespace gxr::tls {
namespace {

Error Plain(std::string text) { return Error(Code::kUnknown, std::move(text)); }

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Copies the whole content of a memory BIO out: BIO_get_mem_data answers the length and points
// data at the bytes, and a length of zero or below yields an empty string.
std::string BioBytes(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, len > 0 ? static_cast<size_t>(len) : 0);
}

// Encodes through a fresh memory BIO with `fn` (answers 1 or > 0 on success).
template <class Fn>
Result<std::string> ThroughMemBio(const char* dump_error, Fn&& fn) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return Plain("failed to allocate memory BIO");
  // Clearing before the call means any failure seen afterwards came from `fn`. Clearing again on
  // failure leaves the queue empty, and the caller gets only the fixed `dump_error` text.
  ClearErrorQueue();
  if (fn(bio.get()) <= 0) {
    ClearErrorQueue();
    return Plain(dump_error);
  }
  return BioBytes(bio.get());
}

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A pass-phrase callback that never supplies one: the library's default
// would prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

// Maps each enumerator to its library digest. kNull gives the library's null digest, not nullptr;
// an integer cast to EvpMd outside the listed values falls out of the switch and yields nullptr.
Method DigestById(EvpMd id) {
  switch (id) {
    case EvpMd::kNull: return EVP_md_null();
    case EvpMd::kMD5: return EVP_md5();
    case EvpMd::kSHA1: return EVP_sha1();
    case EvpMd::kRIPEMD160: return EVP_ripemd160();
    case EvpMd::kSHA224: return EVP_sha224();
    case EvpMd::kSHA256: return EVP_sha256();
    case EvpMd::kSHA384: return EVP_sha384();
    case EvpMd::kSHA512: return EVP_sha512();
  }
  return nullptr;
}

Method EvpSha1() { return EVP_sha1(); }
Method EvpSha256() { return EVP_sha256(); }
Method EvpSha512() { return EVP_sha512(); }

// --- PublicKey ---------------------------------------------------------

PublicKey::PublicKey(const PublicKey& other) : key_(other.key_) {
  if (key_ != nullptr) EVP_PKEY_up_ref(key_);
}

PublicKey& PublicKey::operator=(const PublicKey& other) {
  if (this != &other) {
    // Taking the new reference before freeing the old one keeps the object alive when both holders
    // already share the same EVP_PKEY.
    if (other.key_ != nullptr) EVP_PKEY_up_ref(other.key_);
    EVP_PKEY_free(key_);
    key_ = other.key_;
  }
  return *this;
}

PublicKey::PublicKey(PublicKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }

PublicKey& PublicKey::operator=(PublicKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

PublicKey::~PublicKey() { EVP_PKEY_free(key_); }

int PublicKey::KeyType() const { return EVP_PKEY_get_id(key_); }
int PublicKey::BaseType() const { return EVP_PKEY_get_base_id(key_); }
int PublicKey::Size() const { return EVP_PKEY_get_size(key_); }

// An empty holder never equals anything, not even another empty holder. Otherwise EVP_PKEY_eq
// decides, and only its answer 1 counts, so both its 0 and its negative error answers give false.
bool PublicKey::Equal(const PublicKey& other) const {
  if (key_ == nullptr || other.key_ == nullptr) return false;
  bool eq = EVP_PKEY_eq(key_, other.key_) == 1;
  ClearErrorQueue();
  return eq;
}

Result<std::string> PublicKey::MarshalPKIXPublicKeyPEM() const {
  return ThroughMemBio("failed dumping public key pem",
                       [&](BIO* b) { return PEM_write_bio_PUBKEY(b, key_); });
}

Result<std::string> PublicKey::MarshalPKIXPublicKeyDER() const {
  return ThroughMemBio("failed dumping public key der",
                       [&](BIO* b) { return i2d_PUBKEY_bio(b, key_); });
}

Status PublicKey::VerifyPKCS1v15(Method method, std::string_view data,
                                 std::string_view signature) const {
  if (signature.empty()) return Plain("verifypkcs1v15: 0-length sig");
  MdCtxPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  auto sig = reinterpret_cast<const unsigned char*>(signature.data());
  ClearErrorQueue();
  Status result = OkStatus();
  // Ed25519 signs the message itself, so it takes no digest and uses the one-shot
  // EVP_DigestVerify. Any other key type hashes `data` with `method` and checks the result with
  // EVP_VerifyFinal.
  if (KeyType() == kNidEd25519) {
    if (method != nullptr || data.empty()) {
      return Plain("verifypkcs1v15: 0-length data or non-null digest");
    }
    if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key_) != 1) {
      result = Plain("verifypkcs1v15: failed to init verify");
    } else if (EVP_DigestVerify(md.get(), sig, signature.size(),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                data.size()) != 1) {
      result = Plain("verifypkcs1v15: failed to do one-shot verify");
    }
  } else if (EVP_DigestInit(md.get(), method) != 1) {
    result = Plain("verifypkcs1v15: failed to init verify");
  } else if (!data.empty() && EVP_DigestUpdate(md.get(), data.data(), data.size()) != 1) {
    result = Plain("verifypkcs1v15: failed to update verify");
  } else if (EVP_VerifyFinal(md.get(), sig, static_cast<unsigned>(signature.size()), key_) != 1) {
    result = Plain("verifypkcs1v15: failed to finalize verify");
  }
  ClearErrorQueue();
  return result;
}

// --- PrivateKey --------------------------------------------------------

Result<std::string> PrivateKey::MarshalPKCS1PrivateKeyPEM() const {
  return ThroughMemBio("failed dumping private key", [&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key_, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

Result<std::string> PrivateKey::MarshalPKCS1PrivateKeyDER() const {
  return ThroughMemBio("failed dumping private key der",
                       [&](BIO* b) { return i2d_PrivateKey_bio(b, key_); });
}

Result<std::string> PrivateKey::SignPKCS1v15(Method method, std::string_view data) const {
  MdCtxPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ClearErrorQueue();
  if (KeyType() == kNidEd25519) {
    if (method != nullptr || data.empty()) {
      return Plain("signpkcs1v15: 0-length data or non-null digest");
    }
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_) != 1) {
      ClearErrorQueue();
      return Plain("signpkcs1v15: failed to init signature");
    }
    // Ed25519 signatures are 64 bytes. `len` goes in as the room available and comes back as the
    // length written, and sig is cut to that length.
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
      ClearErrorQueue();
      return Plain("signpkcs1v15: failed to do one-shot signature");
    }
    sig.resize(len);
    return sig;
  }
  if (EVP_DigestInit(md.get(), method) != 1) {
    ClearErrorQueue();
    return Plain("signpkcs1v15: failed to init signature");
  }
  if (!data.empty() && EVP_DigestUpdate(md.get(), data.data(), data.size()) != 1) {
    ClearErrorQueue();
    return Plain("signpkcs1v15: failed to update signature");
  }
  // Size() is the largest signature the key can make, so the buffer fits any output; a negative
  // answer is clamped to an empty buffer. EVP_SignFinal then reports the bytes used, e.g. 256 for
  // a 2048-bit RSA key, and sig is cut to that.
  std::string sig(static_cast<size_t>(std::max(Size(), 0)), '\0');
  unsigned len = 0;
  if (EVP_SignFinal(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, key_) != 1) {
    ClearErrorQueue();
    return Plain("signpkcs1v15: failed to finalize signature");
  }
  sig.resize(len);
  return sig;
}

Result<PrivateKey> LoadPrivateKeyFromPEM(std::string_view pem) {
  Init();
  if (pem.empty()) return Plain("empty pem block");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Plain("failed creating bio");
  ClearErrorQueue();
  // NoPassphrase makes an encrypted key fail here instead of prompting. Only the first key in the
  // text is read.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
  // Unlike the other failures in this file, this one keeps the library's error text, taken from
  // the error queue.
  if (key == nullptr) return Error::Wrap("failed reading private key", ErrorFromErrorQueue());
  // The holder adopts the reference returned by PEM_read_bio_PrivateKey; no extra reference is
  // taken.
  return PrivateKey(key);
}

// --- Cipher ------------------------------------------------------------

int Cipher::Nid() const { return EVP_CIPHER_get_nid(c_); }
Result<std::string> Cipher::ShortName() const { return Nid2ShortName(Nid()); }
int Cipher::BlockSize() const { return EVP_CIPHER_get_block_size(c_); }
int Cipher::KeySize() const { return EVP_CIPHER_get_key_length(c_); }
int Cipher::IVSize() const { return EVP_CIPHER_get_iv_length(c_); }

// OBJ_nid2sn answers nullptr for a number with no short name. The queue is cleared either way, and
// the name is copied out of the library's string.
Result<std::string> Nid2ShortName(int nid) {
  Init();
  const char* sn = OBJ_nid2sn(nid);
  ClearErrorQueue();
  if (sn == nullptr) return Plain("NID " + std::to_string(nid) + " not found");
  return std::string(sn);
}

}  // namespace gxr::tls
