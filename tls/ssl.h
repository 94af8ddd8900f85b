#pragma once
// Ssl: the holder of one library SSL object with its settings and
// inspections (options, verification and a per-connection verify callback,
// DANE, tracing, negotiated version). Conn (conn.h) is an Ssl too.
//
// The holder registers itself in the SSL object's ex-data slot so that the
// library's verify and server-name callbacks can find it. It does not own
// the SSL object (Conn frees its own; a holder made for a server-name
// callback is freed together with the SSL object).
//
// Thread-safety: only DaneEnable and DaneTlsaAdd read the library's error
// queue; none of these methods takes a lock, so callers must not race them
// with a connection's handshake, reads or writes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "base/result.h"
#include "tls/ctx.h"

namespace gxr::tls {

class Ssl {
 public:
  explicit Ssl(SSL* ssl);
  virtual ~Ssl();
  Ssl(const Ssl&) = delete;
  Ssl& operator=(const Ssl&) = delete;

  SSL* native() const { return ssl_; }

  // The server name sent or received, empty when none.
  std::string GetServername() const;
  uint64_t GetOptions() const;
  uint64_t SetOptions(uint64_t options);
  uint64_t ClearOptions(uint64_t options);
  // Traces every protocol message to standard error (true) or standard
  // output (false).
  void EnableTracing(bool to_stderr);
  void DisableTracing();
  void SetVerify(int mode, VerifyCallback cb);
  void SetVerifyMode(int mode);
  void SetVerifyCallback(VerifyCallback cb);
  const VerifyCallback& GetVerifyCallback() const { return verify_cb_; }
  int VerifyMode() const;
  void SetVerifyDepth(int depth);
  int GetVerifyDepth() const;
  // Switches the SSL object to another context (server-name callbacks); the
  // holder keeps `ctx` alive.
  void SetSSLCtx(std::shared_ptr<Ctx> ctx);
  // "TLSv1.2" and the like.
  std::string GetVersion() const;
  Status DaneEnable(std::string_view base_domain);
  // Whether the record was usable (library answer nonzero).
  Result<bool> DaneTlsaAdd(uint8_t usage, uint8_t selector, uint8_t matching_type,
                           std::string_view data);
  int DaneGet0DaneAuthority() const;
  unsigned long DaneSetFlags(unsigned long flags);
  unsigned long DaneClearFlags(unsigned long flags);

  // The bridge of the per-connection verify callback.
  int VerifyThunk(int ok, X509_STORE_CTX* store);

 protected:
  SSL* ssl_;  // not owned; a subclass that frees it sets this to null first

 private:
  friend void FreeOwnedSsl(void*, void*, CRYPTO_EX_DATA*, int, long, void*);
  VerifyCallback verify_cb_;
  std::shared_ptr<Ctx> switched_ctx_;
  BIO* trace_bio_ = nullptr;  // owned
  bool detached_ = false;     // the SSL object is being freed
};

namespace internal {
// The library's server-name callback of contexts with a ServerNameCallback.
int ShimServernameCb(SSL* ssl, int* alert, void* arg);
}  // namespace internal

}  // namespace gxr::tls
