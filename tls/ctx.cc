/*
 * Wraps an OpenSSL SSL_CTX in Ctx, which stores itself in the context's ex-data slot so that the
 * file-local shims can route library verify and ticket-key callbacks back to its members. Setters
 * clear the thread's error queue, make one library call and turn a failure answer into an error
 * read from that queue, through LibStatus or ErrorFromErrorQueue. Certificate, chain and key
 * holders are kept in Ctx fields next to the library's own references. Cipher lists are checked
 * element by element on a throwaway context before the real one is touched, and session-ticket
 * keys come from a mutex-guarded TicketStore that the ticket thunk reads.
 */
#include "tls/ctx.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "tls/errors.h"
#include "tls/library.h"
#include "tls/ssl.h"

namespace gxr::tls {
namespace {

// Failures found apart from a library call; they carry the same kUnknown code that
// ErrorFromErrorQueue uses.
Error Plain(std::string text) { return Error(Code::kUnknown, std::move(text)); }

// Library setters report success with exactly 1; any other value, including 0 and negatives,
// becomes the queued library errors, so the caller must clear the queue right before its call.
Status LibStatus(int rc) {
  if (rc == 1) return OkStatus();
  return ErrorFromErrorQueue();
}

// A null SSL_CTX gives null without touching a slot; otherwise the slot holds the Ctx set by its
// constructor, or null once the destructor has cleared it.
Ctx* CtxOf(SSL_CTX* ctx) {
  return ctx == nullptr ? nullptr
                        : static_cast<Ctx*>(SSL_CTX_get_ex_data(ctx, internal::SslCtxIdx()));
}

// The library files the SSL under verification in the store context at its own index; a store
// context built outside a handshake has none, and this answers null.
SSL* SslOfStore(X509_STORE_CTX* store) {
  return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

// Library bridges: find the Ctx through the context's slot.
int ShimCtxVerifyCb(int ok, X509_STORE_CTX* store) {
  SSL* ssl = SslOfStore(store);
  // With no connection behind the store, the certificate is rejected (0) before any callback is
  // reached.
  if (ssl == nullptr) return 0;
  Ctx* ctx = CtxOf(SSL_get_SSL_CTX(ssl));
  if (ctx == nullptr) internal::CallbackFailed("verify callback", "no context behind the handle");
  return ctx->VerifyThunk(ok, store);
}

int ShimTicketKeyCb(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cctx,
                    EVP_MAC_CTX* hctx, int enc) {
  // Arguments pass through unchanged, and the thunk's answer goes straight back to the library
  // with its 0, 1, 2 or -1 meaning.
  Ctx* ctx = CtxOf(SSL_get_SSL_CTX(ssl));
  if (ctx == nullptr) internal::CallbackFailed("ticket key callback", "no context behind the handle");
  return ctx->TicketKeyThunk(ssl, key_name, iv, cctx, hctx, enc);
}

// Separators of a cipher list: colon, comma and blank.
std::vector<std::string> CipherListElements(std::string_view list) {
  // Example: "A:B, C" gives "A", "B", "C"; runs of separators yield no empty elements because an
  // element is pushed only when it is non-empty.
  std::vector<std::string> out;
  std::string cur;
  for (char c : list) {
    if (c == ':' || c == ',' || c == ' ') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before it is reused.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// --- CertificateStoreCtx ----------------------------------------------

int CertificateStoreCtx::VerifyResult() const { return X509_STORE_CTX_get_error(store_); }

Status CertificateStoreCtx::Err() const {
  int code = VerifyResult();
  if (code == X509_V_OK) return OkStatus();
  // Example: an expired certificate gives "openssl: certificate has expired".
  return Plain(std::string("openssl: ") + X509_verify_cert_error_string(code));
}

int CertificateStoreCtx::Depth() const { return X509_STORE_CTX_get_error_depth(store_); }

Certificate CertificateStoreCtx::GetCurrentCert() const {
  X509* x = X509_STORE_CTX_get_current_cert(store_);
  // The holder takes a reference of its own so that it stays valid after the store context ends; a
  // failed up_ref gives an empty holder.
  if (x == nullptr || X509_up_ref(x) != 1) return Certificate();
  return Certificate(x);
}

// --- DH / CertificateStore ---------------------------------------------

Result<DH> LoadDHParametersFromPEM(std::string_view pem) {
  Init();
  if (pem.empty()) return Plain("empty pem block");
  // The BIO reads the view's bytes in place, without a copy, and unique_ptr frees it on every
  // return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Plain("failed creating bio");
  ClearErrorQueue();
  EVP_PKEY* params = PEM_read_bio_Parameters(bio.get(), nullptr);
  // A text that does not parse leaves entries in the queue, and those become the error; on success
  // the EVP_PKEY's reference moves into the PublicKey holder.
  if (params == nullptr) return ErrorFromErrorQueue();
  return DH(PublicKey(params));
}

CertificateStore::CertificateStore(std::shared_ptr<Ctx> ctx)
    : ctx_(std::move(ctx)), store_(SSL_CTX_get_cert_store(ctx_->native())) {}

Status CertificateStore::AddCertificate(const Certificate& cert) {
  // The holder is appended before the library call, so it stays in certs_ even when the add fails.
  certs_.push_back(cert);
  ClearErrorQueue();
  return LibStatus(X509_STORE_add_cert(store_, cert.native()));
}

Status CertificateStore::LoadCertificatesFromPEM(std::string_view pem) {
  // Certificates from blocks before a failing one stay in the store; the first failure is returned
  // as it is.
  for (std::string_view block : SplitPEM(pem)) {
    GXR_ASSIGN_OR_RETURN(Certificate cert, LoadCertificateFromPEM(block));
    GXR_RETURN_IF_ERROR(AddCertificate(cert));
  }
  return OkStatus();
}

// --- Ctx: creation ----------------------------------------------------

Ctx::Ctx(SSL_CTX* ctx) : ctx_(ctx) {
  // Library callbacks find this object through the slot; it is cleared
  // before the context is released.
  SSL_CTX_set_ex_data(ctx_, internal::SslCtxIdx(), this);
}

Ctx::~Ctx() {
  SSL_CTX_set_ex_data(ctx_, internal::SslCtxIdx(), nullptr);
  SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<Ctx>> Ctx::NewCtxWithVersion(int method_id) {
  Init();
  // Fixed-version methods are deprecated; the flexible method pinned to
  // one version has the same effect.
  long version = 0;
  // method_id is an SslVersion value as int; kSSLv3 and unknown ids reach the default case and
  // fail before any context is made.
  switch (method_id) {
    case static_cast<int>(SslVersion::kTLSv1): version = TLS1_VERSION; break;
    case static_cast<int>(SslVersion::kTLSv1_1): version = TLS1_1_VERSION; break;
    case static_cast<int>(SslVersion::kTLSv1_2): version = TLS1_2_VERSION; break;
    case static_cast<int>(SslVersion::kAnyVersion): break;
    default: return Plain("unknown ssl/tls version");
  }
  ClearErrorQueue();
  // TLS_method negotiates any version; version 0 (kAnyVersion) leaves both bounds at the library
  // default.
  SSL_CTX* raw = SSL_CTX_new(TLS_method());
  if (raw == nullptr) return ErrorFromErrorQueue();
  // The constructor is private, so make_shared cannot reach it; if pinning fails, the returned
  // error drops this shared_ptr, which destroys the Ctx and releases the SSL_CTX.
  std::shared_ptr<Ctx> ctx(new Ctx(raw));
  // Example: kTLSv1_2 maps to TLS1_2_VERSION (0x303) for both the minimum and the maximum.
  if (version != 0) GXR_RETURN_IF_ERROR(ctx->PinProtoVersion(version));
  return ctx;
}

Result<std::shared_ptr<Ctx>> Ctx::NewCtx() {
  GXR_ASSIGN_OR_RETURN(auto ctx, NewCtxWithVersion(static_cast<int>(SslVersion::kAnyVersion)));
  // Adds the bit on top of the library's default options; the answer, the resulting option mask,
  // is ignored.
  ctx->SetOptions(kNoSSLv3);
  return ctx;
}

// --- Ctx: what the dial uses -------------------------------------------

bool Ctx::SetMaxProtoVersion(long version) {
  return SSL_CTX_set_max_proto_version(ctx_, version) == 1;
}

bool Ctx::SetMinProtoVersion(long version) {
  return SSL_CTX_set_min_proto_version(ctx_, version) == 1;
}

Status Ctx::PinProtoVersion(long version) {
  // The minimum is set first, so it stays changed when only the maximum fails.
  if (SetMinProtoVersion(version) && SetMaxProtoVersion(version)) return OkStatus();
  // The queue is cleared rather than read, and the answer is a kInternal text naming the version
  // in hex, e.g. "0x303".
  ClearErrorQueue();
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%lx", version);
  return Error(Code::kInternal, std::string("unable to limit the protocol to version ") + hex);
}

Status Ctx::UseCertificate(const Certificate& cert) {
  // cert_ replaces any earlier holder, even when the library then rejects the certificate.
  cert_ = cert;
  ClearErrorQueue();
  return LibStatus(SSL_CTX_use_certificate(ctx_, cert.native()));
}

Status Ctx::AddChainCertificate(const Certificate& cert) {
  chain_.push_back(cert);
  ClearErrorQueue();
  // The library takes over one reference on success.
  X509_up_ref(cert.native());
  if (SSL_CTX_add_extra_chain_cert(ctx_, cert.native()) != 1) {
    // On failure the library did not take the extra reference, so it is released here to balance
    // the up_ref.
    X509_free(cert.native());
    return ErrorFromErrorQueue();
  }
  return OkStatus();
}

Status Ctx::UsePrivateKey(const PrivateKey& key) {
  key_ = key;
  ClearErrorQueue();
  return LibStatus(SSL_CTX_use_PrivateKey(ctx_, key.native()));
}

Status Ctx::LoadVerifyLocations(std::string_view ca_file, std::string_view ca_dir) {
  // The copies supply the NUL terminators the C API needs; an empty text becomes null, which tells
  // the library that location is not given.
  std::string file(ca_file), dir(ca_dir);
  ClearErrorQueue();
  return LibStatus(SSL_CTX_load_verify_locations(ctx_, file.empty() ? nullptr : file.c_str(),
                                                 dir.empty() ? nullptr : dir.c_str()));
}

Status Ctx::SetDefaultVerifyPaths() {
  ClearErrorQueue();
  return LibStatus(SSL_CTX_set_default_verify_paths(ctx_));
}

void Ctx::SetVerify(int mode, VerifyCallback cb) {
  verify_cb_ = std::move(cb);
  // The callback is stored before the shim is installed; with an empty callback no shim is
  // installed and the library's own verdict alone decides.
  SSL_CTX_set_verify(ctx_, mode, verify_cb_ ? ShimCtxVerifyCb : nullptr);
}

Status Ctx::SetCipherList(std::string_view list) {
  // The list is checked on a scratch context first, so a bad list leaves this context's cipher
  // list unchanged.
  GXR_RETURN_IF_ERROR(CheckCipherList(list));
  std::string copy(list);
  ClearErrorQueue();
  if (SSL_CTX_set_cipher_list(ctx_, copy.c_str()) == 0) return ErrorFromErrorQueue();
  return OkStatus();
}

Status CheckCipherList(std::string_view list) {
  Init();
  ClearErrorQueue();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> scratch(SSL_CTX_new(TLS_method()),
                                                            SSL_CTX_free);
  if (!scratch) return ErrorFromErrorQueue();
  // The library ignores names it does not know as long as one element
  // selects something; check each element on its own so that a typo is
  // reported instead of silently narrowing the list.
  for (std::string element : CipherListElements(list)) {
    if (element[0] == '@') continue;  // @STRENGTH, @SECLEVEL=n
    // Leading operators are stripped, so "!aNULL" is checked as "aNULL" and "-+RC4" as "RC4"; an
    // element made only of operators is skipped.
    while (!element.empty() && (element[0] == '!' || element[0] == '-' || element[0] == '+')) {
      element.erase(0, 1);
    }
    if (element.empty()) continue;
    ClearErrorQueue();
    // An element that selects no cipher on its own makes the library answer 0, which is reported
    // with its queued reason.
    if (SSL_CTX_set_cipher_list(scratch.get(), element.c_str()) == 0) {
      return ErrorFromErrorQueue();
    }
  }
  // The whole list is still applied once, which catches combinations whose elements pass alone but
  // together leave nothing selected.
  std::string copy(list);
  ClearErrorQueue();
  if (SSL_CTX_set_cipher_list(scratch.get(), copy.c_str()) == 0) return ErrorFromErrorQueue();
  return OkStatus();
}

// --- Ctx: the rest -----------------------------------------------------

uint64_t Ctx::SetOptions(uint64_t options) { return SSL_CTX_set_options(ctx_, options); }
uint64_t Ctx::ClearOptions(uint64_t options) { return SSL_CTX_clear_options(ctx_, options); }
uint64_t Ctx::GetOptions() const { return SSL_CTX_get_options(ctx_); }
long Ctx::SetMode(long modes) { return SSL_CTX_set_mode(ctx_, modes); }
long Ctx::GetMode() const { return SSL_CTX_get_mode(ctx_); }
// Both setters go through SetVerify with the other half kept, so the shim is installed or removed
// as a callback appears or goes.
void Ctx::SetVerifyMode(int mode) { SetVerify(mode, verify_cb_); }
void Ctx::SetVerifyCallback(VerifyCallback cb) { SetVerify(VerifyMode(), std::move(cb)); }
int Ctx::VerifyMode() const { return SSL_CTX_get_verify_mode(ctx_); }
void Ctx::SetVerifyDepth(int depth) { SSL_CTX_set_verify_depth(ctx_, depth); }
int Ctx::GetVerifyDepth() const { return SSL_CTX_get_verify_depth(ctx_); }

void Ctx::SetTLSExtServernameCallback(ServerNameCallback cb) {
  sni_cb_ = std::move(cb);
  // The shim is installed even for an empty callback; ServerNameThunk then answers
  // SSL_TLSEXT_ERR_OK, and the handshake goes on.
  SSL_CTX_set_tlsext_servername_callback(ctx_, internal::ShimServernameCb);
}

Status Ctx::SetSessionId(std::string_view id) {
  ClearErrorQueue();
  // An empty id passes null with length 0; the library answers 0 for an id longer than its fixed
  // maximum.
  int rc = SSL_CTX_set_session_id_context(
      ctx_, id.empty() ? nullptr : reinterpret_cast<const unsigned char*>(id.data()),
      static_cast<unsigned>(id.size()));
  if (rc == 0) return ErrorFromErrorQueue();
  return OkStatus();
}

Status Ctx::SetNextProtos(const std::vector<std::string>& protos) {
  // An empty list returns before any library call, leaving any earlier ALPN list in place.
  if (protos.empty()) return OkStatus();
  std::string wire;
  for (const std::string& p : protos) {
    if (p.size() >= 256) {
      return Plain("proto length can't be more than 255. But got a proto " + p +
                   " with length " + std::to_string(p.size()));
    }
    // The wire format is length-prefixed: {"h2", "http/1.1"} becomes \x02h2\x08http/1.1, 12 bytes,
    // and 255 is the most one length byte can hold.
    wire.push_back(static_cast<char>(p.size()));
    wire.append(p);
  }
  // Unlike the other setters, this call answers 0 on success, so any nonzero value is the failure.
  if (SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
    ClearErrorQueue();
    return Plain("error while setting protos to ctx");
  }
  return OkStatus();
}

long Ctx::SetSessionCacheMode(long modes) { return SSL_CTX_set_session_cache_mode(ctx_, modes); }

std::chrono::seconds Ctx::SetTimeout(std::chrono::seconds t) {
  // The library answers the previous timeout, and that is what the caller gets back.
  return std::chrono::seconds(SSL_CTX_set_timeout(ctx_, static_cast<long>(t.count())));
}

std::chrono::seconds Ctx::GetTimeout() const {
  return std::chrono::seconds(SSL_CTX_get_timeout(ctx_));
}

long Ctx::SessSetCacheSize(long n) { return SSL_CTX_sess_set_cache_size(ctx_, n); }
long Ctx::SessGetCacheSize() const { return SSL_CTX_sess_get_cache_size(ctx_); }

Status Ctx::DaneEnable() {
  ClearErrorQueue();
  // The test <= 0 covers both of the library's failure answers, 0 and negative.
  if (SSL_CTX_dane_enable(ctx_) <= 0) return ErrorFromErrorQueue();
  return OkStatus();
}

unsigned long Ctx::DaneSetFlags(unsigned long flags) { return SSL_CTX_dane_set_flags(ctx_, flags); }
unsigned long Ctx::DaneClearFlags(unsigned long flags) {
  return SSL_CTX_dane_clear_flags(ctx_, flags);
}

Status Ctx::SetDHParameters(const DH& dh) {
  ClearErrorQueue();
  // The library takes over one reference on success.
  EVP_PKEY_up_ref(dh.native());
  if (SSL_CTX_set0_tmp_dh_pkey(ctx_, dh.native()) != 1) {
    // On failure the library did not take the extra reference, so it is released here to balance
    // the up_ref.
    EVP_PKEY_free(dh.native());
    return ErrorFromErrorQueue();
  }
  return OkStatus();
}

Status Ctx::SetEllipticCurve(int curve_nid) {
  // The group is built only to check that the NID names a known curve, and it is freed at once.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(curve_nid);
  if (group == nullptr) {
    ClearErrorQueue();
    return Plain("unknown curve");
  }
  EC_GROUP_free(group);
  ClearErrorQueue();
  // A single group is passed, so this replaces the whole group list with that one curve.
  return LibStatus(SSL_CTX_set1_groups(ctx_, &curve_nid, 1));
}

void Ctx::SetTicketStore(std::optional<TicketStore> store) {
  // Taken before the move, because store no longer tells afterwards.
  bool install = store.has_value();
  {
    // The lock keeps a handshake thread in TicketKeyThunk from seeing a half-replaced store.
    std::lock_guard lk(ticket_store_mu_);
    ticket_store_ = std::move(store);
  }
  // The store is set before the callback is installed, so the callback never runs ahead of its
  // keys; after removal, a thunk already under way finds no store and answers 0.
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx_, install ? ShimTicketKeyCb : nullptr);
}

// --- bridges -----------------------------------------------------------

int internal::RunVerifyCallback(const VerifyCallback& cb, int ok, X509_STORE_CTX* store) {
  // Exceptions must not unwind through the library's C frames, so each one is caught and handed to
  // CallbackFailed.
  try {
    // With no callback, the library's preverify verdict passes through unchanged.
    if (!cb) return ok;
    CertificateStoreCtx sctx(store, nullptr);
    // The callback's bool maps back to the library's 1 (accept) or 0 (reject).
    return cb(ok == 1, sctx) ? 1 : 0;
  } catch (const std::exception& e) {
    CallbackFailed("verify callback", e.what());
  } catch (...) {
    CallbackFailed("verify callback", "unknown failure");
  }
}

int Ctx::VerifyThunk(int ok, X509_STORE_CTX* store) {
  return internal::RunVerifyCallback(verify_cb_, ok, store);
}

int Ctx::TicketKeyThunk(SSL* /*ssl*/, unsigned char* key_name, unsigned char* iv,
                        EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx, int enc) {
  try {
    std::lock_guard lk(ticket_store_mu_);
    // No store or no manager answers 0: the library then issues no ticket, or does not use the
    // presented one.
    if (!ticket_store_ || !ticket_store_->keys) return 0;
    TicketStore& ts = *ticket_store_;
    auto init_hmac = [&](const TicketKey& key) {
      if (key.hmac_key.empty() || ts.digest == nullptr) return false;
      // Three entries: the key, the digest name and the end marker the param API needs; a length
      // of 0 for the name lets the library measure the string itself.
      OSSL_PARAM params[3];
      params[0] = OSSL_PARAM_construct_octet_string(
          OSSL_MAC_PARAM_KEY, const_cast<char*>(key.hmac_key.data()), key.hmac_key.size());
      params[1] = OSSL_PARAM_construct_utf8_string(
          OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(ts.digest)), 0);
      params[2] = OSSL_PARAM_construct_end();
      return EVP_MAC_CTX_set_params(hctx, params) == 1;
    };
    // A key shorter than the cipher needs would make the library read past
    // it: refuse such keys.
    auto key_fits = [&](const TicketKey& key) {
      return ts.cipher != nullptr &&
             key.cipher_key.size() >= static_cast<size_t>(EVP_CIPHER_get_key_length(ts.cipher));
    };
    // enc 1: a new ticket is being issued, and this fills its name, its IV and the cipher and MAC
    // contexts.
    if (enc == 1) {
      std::optional<TicketKey> key = ts.keys->Current();
      // With no current key the manager is asked for a new one; with neither, 0 means no ticket is
      // issued.
      if (!key) key = ts.keys->New();
      if (!key) return 0;
      if (!key_fits(*key)) return -1;
      // Copies the 16 bytes of TicketName into the library's key-name field.
      std::memcpy(key_name, key->name.data(), key->name.size());
      int iv_len = EVP_CIPHER_get_iv_length(ts.cipher);
      // A fresh random IV of the cipher's length (16 bytes for AES-256-CBC) goes into the ticket;
      // a failing random source ends with -1.
      if (iv_len > 0 && RAND_bytes(iv, iv_len) != 1) return -1;
      if (EVP_EncryptInit_ex(cctx, ts.cipher, nullptr,
                             reinterpret_cast<const unsigned char*>(key->cipher_key.data()),
                             iv) != 1) {
        return -1;
      }
      return init_hmac(*key) ? 1 : -1;
    }
    // enc 0: a presented ticket is being opened; its name picks the key, and the library supplies
    // the IV from the ticket.
    if (enc == 0) {
      TicketName name;
      std::memcpy(name.data(), key_name, name.size());
      std::optional<TicketKey> key = ts.keys->Lookup(name);
      // Unknown or expired names answer 0, so the ticket is ignored and a full handshake follows.
      if (!key) return 0;
      if (ts.keys->Expired(name)) return 0;
      if (!key_fits(*key)) return -1;
      if (EVP_DecryptInit_ex(cctx, ts.cipher, nullptr,
                             reinterpret_cast<const unsigned char*>(key->cipher_key.data()),
                             iv) != 1) {
        return -1;
      }
      if (!init_hmac(*key)) return -1;
      // 2 tells the library to accept the ticket and issue a fresh one; 1 only accepts it.
      return ts.keys->ShouldRenew(name) ? 2 : 1;
    }
    // Any other enc value is an error.
    return -1;
  } catch (const std::exception& e) {
    internal::CallbackFailed("ticket key callback", e.what());
  } catch (...) {
    internal::CallbackFailed("ticket key callback", "unknown failure");
  }
}

}  // namespace gxr::tls
