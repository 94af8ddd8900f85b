#pragma once
// Ctx: one library SSL_CTX with what every connection made from it inherits
// (protocol versions, own certificate and chain, private key, trusted CA
// locations, verify mode and callback, cipher list), plus the server-side
// extras (server-name callback, session tickets, DANE, ALPN, groups, DH).
//
// Ownership: a Ctx is shared (std::shared_ptr) between its creator and every
// Conn made from it, because library callbacks of those connections reach
// it through the SSL_CTX's ex-data slot; it is destroyed, and the SSL_CTX
// released, when the last of them lets go. It keeps its certificate, chain
// and key holders alive. Callbacks given to it must stay valid as long as
// the Ctx.
//
// Every operation that can fail clears the calling thread's library error
// queue, makes the call and reads the queue on the same thread
// ("SSL errors: ..."). Library setters succeed when they answer 1.
//
// Thread-safety: configure a Ctx on one thread before the first connection
// uses it; afterwards it is only read (the library may call its callbacks
// from any thread that runs a handshake).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "base/result.h"
#include "tls/certificate.h"
#include "tls/key.h"

namespace gxr::tls {

class Ctx;
class Ssl;

// Protocol method ids of NewCtxWithVersion.
enum class SslVersion : int { kSSLv3 = 2, kTLSv1 = 3, kTLSv1_1 = 4, kTLSv1_2 = 5, kAnyVersion = 6 };

inline constexpr long kTLS12Version = TLS1_2_VERSION;           // 0x303
inline constexpr uint64_t kNoSSLv3 = SSL_OP_NO_SSLv3;          // 0x02000000
inline constexpr long kReleaseBuffers = SSL_MODE_RELEASE_BUFFERS;  // 0x10
inline constexpr int kVerifyPeer = SSL_VERIFY_PEER;            // 1
inline constexpr int kVerifyFailIfNoPeerCert = SSL_VERIFY_FAIL_IF_NO_PEER_CERT;  // 2

// The verification state handed to a verify callback.
class CertificateStoreCtx {
 public:
  CertificateStoreCtx(X509_STORE_CTX* store, Ctx* ctx) : store_(store), ctx_(ctx) {}
  X509_STORE_CTX* native() const { return store_; }
  Ctx* ctx() const { return ctx_; }
  // The library's verify error code (0: none).
  int VerifyResult() const;
  // None for code 0, else "openssl: <library text for the code>".
  Status Err() const;
  int Depth() const;
  // The certificate under examination (with a reference of its own), or an
  // empty holder.
  Certificate GetCurrentCert() const;

 private:
  X509_STORE_CTX* store_;
  Ctx* ctx_;
};

// (preverify ok, store) → accept.
using VerifyCallback = std::function<bool(bool ok, CertificateStoreCtx& store)>;
// Called for the server name of an incoming handshake; answers one of the
// library's SSL_TLSEXT_ERR_* codes.
using ServerNameCallback = std::function<int(Ssl& ssl)>;

// Session-ticket keys.
using TicketName = std::array<unsigned char, 16>;
struct TicketKey {
  TicketName name{};
  std::string cipher_key;
  std::string hmac_key;
  std::string iv;
};
class TicketKeyManager {
 public:
  virtual ~TicketKeyManager() = default;
  virtual std::optional<TicketKey> Current() = 0;
  virtual bool Expired(const TicketName& name) = 0;
  virtual std::optional<TicketKey> Lookup(const TicketName& name) = 0;
  virtual std::optional<TicketKey> New() = 0;
  virtual bool ShouldRenew(const TicketName& name) = 0;
};
struct TicketStore {
  const EVP_CIPHER* cipher = nullptr;  // e.g. EVP_aes_256_cbc()
  Method digest = nullptr;             // HMAC digest, e.g. EVP_sha256()
  // Shared with the caller, who may keep rotating keys through it.
  std::shared_ptr<TicketKeyManager> keys;
};

// Diffie-Hellman parameters (held as a library EVP_PKEY).
class DH {
 public:
  explicit DH(PublicKey params) : params_(std::move(params)) {}
  EVP_PKEY* native() const { return params_.native(); }

 private:
  PublicKey params_;
};
// The first DH parameters block of a PEM text.
Result<DH> LoadDHParametersFromPEM(std::string_view pem);

// The certificate store of a context.
class CertificateStore {
 public:
  explicit CertificateStore(std::shared_ptr<Ctx> ctx);
  X509_STORE* native() const { return store_; }
  Status AddCertificate(const Certificate& cert);
  // Adds every certificate of a PEM text, stopping at the first failure.
  Status LoadCertificatesFromPEM(std::string_view pem);

 private:
  std::shared_ptr<Ctx> ctx_;  // keeps the store's context alive
  X509_STORE* store_;
  std::vector<Certificate> certs_;
};

class Ctx {
 public:
  // A context for one protocol method; "unknown ssl/tls version" for
  // kSSLv3 (not built into the library) and unknown ids.
  static Result<std::shared_ptr<Ctx>> NewCtxWithVersion(int method_id);
  // Any version, SSLv3 off. Verifies nothing until told to.
  static Result<std::shared_ptr<Ctx>> NewCtx();
  ~Ctx();
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  SSL_CTX* native() const { return ctx_; }

  // --- what the connector's dial uses
  bool SetMaxProtoVersion(long version);
  bool SetMinProtoVersion(long version);
  // Both bounds to `version`; fails when the library refuses either.
  Status PinProtoVersion(long version);
  Status UseCertificate(const Certificate& cert);
  Status AddChainCertificate(const Certificate& cert);
  Status UsePrivateKey(const PrivateKey& key);
  // Empty texts are "not given".
  Status LoadVerifyLocations(std::string_view ca_file, std::string_view ca_dir);
  // Trust the library's default locations (system CA bundle).
  Status SetDefaultVerifyPaths();
  void SetVerify(int mode, VerifyCallback cb);
  // Fails with the library's error when any element of the list names no
  // cipher (an unknown name is not dropped silently).
  Status SetCipherList(std::string_view list);

  // --- the rest
  uint64_t SetOptions(uint64_t options);
  uint64_t ClearOptions(uint64_t options);
  uint64_t GetOptions() const;
  long SetMode(long modes);
  long GetMode() const;
  void SetVerifyMode(int mode);
  void SetVerifyCallback(VerifyCallback cb);
  const VerifyCallback& GetVerifyCallback() const { return verify_cb_; }
  int VerifyMode() const;
  void SetVerifyDepth(int depth);
  int GetVerifyDepth() const;
  void SetTLSExtServernameCallback(ServerNameCallback cb);
  Status SetSessionId(std::string_view id);
  Status SetNextProtos(const std::vector<std::string>& protos);
  long SetSessionCacheMode(long modes);
  std::chrono::seconds SetTimeout(std::chrono::seconds t);
  std::chrono::seconds GetTimeout() const;
  long SessSetCacheSize(long n);
  long SessGetCacheSize() const;
  Status DaneEnable();
  unsigned long DaneSetFlags(unsigned long flags);
  unsigned long DaneClearFlags(unsigned long flags);
  Status SetDHParameters(const DH& dh);
  // `curve_nid`: a named curve or group; "unknown curve" when none exists.
  Status SetEllipticCurve(int curve_nid);
  // Sets (or, with nullopt, removes) the session-ticket keys.
  void SetTicketStore(std::optional<TicketStore> store);

  // The bridges the library reaches through the SSL_CTX's ex-data slot.
  int VerifyThunk(int ok, X509_STORE_CTX* store);
  int ServerNameThunk(Ssl& ssl) { return sni_cb_ ? sni_cb_(ssl) : SSL_TLSEXT_ERR_OK; }
  int TicketKeyThunk(SSL* ssl, unsigned char* key_name, unsigned char* iv,
                     EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx, int enc);

 private:
  explicit Ctx(SSL_CTX* ctx);

  SSL_CTX* const ctx_;
  std::optional<Certificate> cert_;
  std::vector<Certificate> chain_;
  std::optional<PrivateKey> key_;
  VerifyCallback verify_cb_;
  ServerNameCallback sni_cb_;
  std::mutex ticket_store_mu_;
  std::optional<TicketStore> ticket_store_;  // guarded by ticket_store_mu_
};

// Checks a cipher list without a connection (for configuration checks):
// the error SetCipherList would give, or none.
Status CheckCipherList(std::string_view list);

namespace internal {
// The body of the library's verify callbacks, for contexts and for single
// connections: `cb` decides, or without one the library's verdict `ok`
// stands. A failure inside `cb` ends the process.
int RunVerifyCallback(const VerifyCallback& cb, int ok, X509_STORE_CTX* store);
}  // namespace internal

}  // namespace gxr::tls
