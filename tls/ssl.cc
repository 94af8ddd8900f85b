/*
 * Wraps a library SSL object so that the library's C callbacks can reach a C++ holder. The
 * constructor stores the holder in the SslIdx ex-data slot, and the verify and server-name shims
 * look it up there before forwarding to VerifyThunk or the context's ServerNameThunk. Most other
 * methods pass straight through to the library. When the server-name shim meets an SSL object with
 * no holder, it creates one and stores it in a second slot whose free function deletes it when the
 * library frees that object.
 */
#include "tls/ssl.h"

#include <cstdio>
#include <exception>

#include "tls/errors.h"
#include "tls/library.h"

namespace gxr::tls {
namespace {

Ssl* SslHolderOf(SSL* ssl) { return static_cast<Ssl*>(SSL_get_ex_data(ssl, internal::SslIdx())); }

int ShimSslVerifyCb(int ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // With no SSL object behind the store, returning 0 fails the verification.
  if (ssl == nullptr) return 0;
  Ssl* holder = SslHolderOf(ssl);
  if (holder == nullptr) {
    internal::CallbackFailed("verify callback", "no connection behind the handle");
  }
  return holder->VerifyThunk(ok, store);
}

}  // namespace

// Holders made by the server-name callback live in a slot of their own and
// are deleted when the library frees their SSL object.
void FreeOwnedSsl(void* /*parent*/, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  auto* holder = static_cast<Ssl*>(ptr);
  if (holder == nullptr) return;
  // Setting detached_ makes ~Ssl skip clearing the slot and callbacks on an SSL object the library
  // is already freeing.
  holder->detached_ = true;
  delete holder;
}

namespace {
int OwnedSslIdx() {
  // The static is initialised once, so a single index is shared; the last argument makes the
  // library call FreeOwnedSsl on this slot's value when an SSL object is freed.
  static const int idx =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, FreeOwnedSsl);
  return idx;
}
}  // namespace

Ssl::Ssl(SSL* ssl) : ssl_(ssl) {
  Init();
  SSL_set_ex_data(ssl_, internal::SslIdx(), this);
}

Ssl::~Ssl() {
  if (ssl_ != nullptr && !detached_) {
    // The slot is cleared only while it still points at this holder, so a holder registered later
    // on the same SSL object stays reachable.
    if (SslHolderOf(ssl_) == this) SSL_set_ex_data(ssl_, internal::SslIdx(), nullptr);
    if (trace_bio_ != nullptr) {
      SSL_set_msg_callback(ssl_, nullptr);
      SSL_set_msg_callback_arg(ssl_, nullptr);
    }
  }
  BIO_free(trace_bio_);
}

std::string Ssl::GetServername() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

uint64_t Ssl::GetOptions() const { return SSL_get_options(ssl_); }
uint64_t Ssl::SetOptions(uint64_t options) { return SSL_set_options(ssl_, options); }
uint64_t Ssl::ClearOptions(uint64_t options) { return SSL_clear_options(ssl_, options); }

void Ssl::EnableTracing(bool to_stderr) {
  // Any earlier trace BIO is released first; if BIO_new_fp then fails, tracing simply stays off.
  DisableTracing();
  trace_bio_ = BIO_new_fp(to_stderr ? stderr : stdout, BIO_NOCLOSE);
  if (trace_bio_ == nullptr) return;
  SSL_set_msg_callback(ssl_, SSL_trace);
  SSL_set_msg_callback_arg(ssl_, trace_bio_);
}

void Ssl::DisableTracing() {
  SSL_set_msg_callback(ssl_, nullptr);
  SSL_set_msg_callback_arg(ssl_, nullptr);
  BIO_free(trace_bio_);
  trace_bio_ = nullptr;
}

void Ssl::SetVerify(int mode, VerifyCallback cb) {
  verify_cb_ = std::move(cb);
  // The shim is installed only when a callback is set; with an empty one the library uses its own
  // verification result.
  SSL_set_verify(ssl_, mode, verify_cb_ ? ShimSslVerifyCb : nullptr);
}

// Passing the stored callback back in changes only the mode.
void Ssl::SetVerifyMode(int mode) { SetVerify(mode, verify_cb_); }
void Ssl::SetVerifyCallback(VerifyCallback cb) { SetVerify(VerifyMode(), std::move(cb)); }
int Ssl::VerifyMode() const { return SSL_get_verify_mode(ssl_); }
void Ssl::SetVerifyDepth(int depth) { SSL_set_verify_depth(ssl_, depth); }
int Ssl::GetVerifyDepth() const { return SSL_get_verify_depth(ssl_); }

void Ssl::SetSSLCtx(std::shared_ptr<Ctx> ctx) {
  (void)SSL_set_SSL_CTX(ssl_, ctx->native());
  // The SSL object now refers to this context, so the holder keeps it alive.
  switched_ctx_ = std::move(ctx);
}

std::string Ssl::GetVersion() const { return SSL_get_version(ssl_); }

Status Ssl::DaneEnable(std::string_view base_domain) {
  // The copy gives the library a NUL-terminated string, which a string_view does not promise.
  std::string copy(base_domain);
  // Clearing the queue first means the error read after a failure comes from this call.
  ClearErrorQueue();
  if (SSL_dane_enable(ssl_, copy.c_str()) <= 0) return ErrorFromErrorQueue();
  return OkStatus();
}

Result<bool> Ssl::DaneTlsaAdd(uint8_t usage, uint8_t selector, uint8_t matching_type,
                              std::string_view data) {
  std::string copy(data);
  ClearErrorQueue();
  int rc = SSL_dane_tlsa_add(ssl_, usage, selector, matching_type,
                             reinterpret_cast<const unsigned char*>(copy.data()), copy.size());
  // A negative answer is an error; 0 yields false (record not usable) and a positive answer yields
  // true.
  if (rc < 0) return ErrorFromErrorQueue();
  return rc != 0;
}

int Ssl::DaneGet0DaneAuthority() const {
  return SSL_get0_dane_authority(ssl_, nullptr, nullptr);
}
unsigned long Ssl::DaneSetFlags(unsigned long flags) { return SSL_dane_set_flags(ssl_, flags); }
unsigned long Ssl::DaneClearFlags(unsigned long flags) { return SSL_dane_clear_flags(ssl_, flags); }

int Ssl::VerifyThunk(int ok, X509_STORE_CTX* store) {
  return internal::RunVerifyCallback(verify_cb_, ok, store);
}

namespace internal {

int ShimServernameCb(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  try {
    auto* ctx = static_cast<Ctx*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SslCtxIdx()));
    if (ctx == nullptr) CallbackFailed("verify callback sni", "no context behind the handle");
    Ssl* holder = SslHolderOf(ssl);
    if (holder == nullptr) {
      // A server-side SSL object made by the library user: give it a holder
      // that lives exactly as long as the object.
      holder = new Ssl(ssl);
      // This slot owns the new holder; FreeOwnedSsl deletes it together with the SSL object.
      SSL_set_ex_data(ssl, OwnedSslIdx(), holder);
    }
    return ctx->ServerNameThunk(*holder);
  } catch (const std::exception& e) {
    CallbackFailed("verify callback sni", e.what());
  } catch (...) {
    CallbackFailed("verify callback sni", "unknown failure");
  }
}

}  // namespace internal
}  // namespace gxr::tls
