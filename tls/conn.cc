#include "tls/conn.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "tls/errors.h"
#include "tls/library.h"
#include "tls/socket.h"

namespace gxr::tls {
namespace {

// The largest plaintext handed to one library call.
constexpr int kMaxStep = 1 << 30;
// How long Close may wait for the socket to take the close notification
// (it never waits for another thread's write).
constexpr auto kCloseNotifyTimeout = std::chrono::milliseconds(500);

bool IsRetry(const Status& s) { return !s.ok() && s.error().SameAs(RetryMarker()); }

Error Plain(std::string text) { return Error(Code::kUnknown, std::move(text)); }

const Error& ProtocolViolatingEof() {
  static const Error e(Code::kUnavailable, "protocol-violating EOF");
  return e;
}

// True when `host` is an address literal, also with an IPv6 zone.
bool IsIPLiteral(std::string_view host) {
  std::string_view candidate = HostCandidate(host);
  if (ParseIP(candidate)) return true;
  size_t pct = candidate.find('%');
  return pct != std::string_view::npos && ParseIP(candidate.substr(0, pct)).has_value();
}

}  // namespace

const Error& ConnectionClosedError() {
  static const Error e(Code::kFailedPrecondition, "connection closed");
  return e;
}

// --- Future ------------------------------------------------------------

void Future::Set(Status s) {
  {
    std::lock_guard lk(mu_);
    if (received_) return;
    received_ = true;
    result_ = std::move(s);
  }
  cv_.notify_all();
}

Status Future::Get() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return received_; });
  return result_;
}

bool Future::Fired() const {
  std::lock_guard lk(mu_);
  return received_;
}

// --- Conn: life cycle ----------------------------------------------------

Conn::Conn(SSL* ssl, std::unique_ptr<StreamConn> raw, std::shared_ptr<Ctx> ctx,
           bool release_buffers)
    : Ssl(ssl),
      raw_(std::move(raw)),
      ctx_(std::move(ctx)),
      into_ssl_(release_buffers),
      from_ssl_(release_buffers) {
  flusher_ = std::jthread([this](std::stop_token stop) { FlusherLoop(stop); });
}

Conn::~Conn() {
  bool was_shutdown;
  {
    std::lock_guard lk(mu_);
    was_shutdown = is_shutdown_;
    is_shutdown_ = true;
  }
  // Closing the raw stream first releases a flush blocked on it.
  if (!was_shutdown) (void)raw_->Close();
  flusher_.request_stop();
  flusher_.join();
  into_ssl_.Disconnect(rbio_);
  from_ssl_.Disconnect(wbio_);
  SSL* ssl = ssl_;
  SSL_set_ex_data(ssl, internal::SslIdx(), nullptr);
  DisableTracing();
  ssl_ = nullptr;
  SSL_free(ssl);  // frees both BIOs
}

Result<std::unique_ptr<Conn>> Conn::Client(std::unique_ptr<StreamConn> raw,
                                           std::shared_ptr<Ctx> ctx) {
  Init();
  ClearErrorQueue();
  SSL* ssl = SSL_new(ctx->native());
  if (ssl == nullptr) return ErrorFromErrorQueue();
  bool release = (ctx->GetMode() & kReleaseBuffers) != 0;
  std::unique_ptr<Conn> c(new Conn(ssl, std::move(raw), std::move(ctx), release));
  BIO* rbio = c->into_ssl_.MakeCBIO();
  BIO* wbio = c->from_ssl_.MakeCBIO();
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    ClearErrorQueue();
    return Plain("failed to allocate memory BIO");
  }
  c->rbio_ = rbio;
  c->wbio_ = wbio;
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  return c;
}

// --- Conn: steps ---------------------------------------------------------

Conn::StepResult Conn::Step(StepKind kind, void* buf, int len) {
  std::lock_guard lk(mu_);
  if (kind != StepKind::kShutdown && is_shutdown_) {
    Handler h;
    h.kind = Handler::kFail;
    h.error = kind == StepKind::kHandshake ? UnexpectedEofError()
              : kind == StepKind::kRead    ? EofError()
                                           : ConnectionClosedError();
    return {0, h};
  }
  // Stale entries of an earlier call must not end up in this call's error.
  ClearErrorQueue();
  errno = 0;
  int rv = 0;
  switch (kind) {
    case StepKind::kHandshake: rv = SSL_do_handshake(ssl_); break;
    case StepKind::kRead: rv = SSL_read(ssl_, buf, len); break;
    case StepKind::kWrite: rv = SSL_write(ssl_, buf, len); break;
    case StepKind::kShutdown: rv = SSL_shutdown(ssl_); break;
  }
  int sys = errno;
  // Shutdown: 0 means our notification went out and the peer's has not
  // arrived yet, which is all Close needs.
  bool success = kind == StepKind::kShutdown ? rv >= 0 : rv > 0;
  if (success) return {rv, {}};
  return {rv, GetErrorHandler(rv, sys)};
}

Conn::Handler Conn::GetErrorHandler(int rv, int sys_errno) {
  Handler h;
  switch (SSL_get_error(ssl_, rv)) {
    case SSL_ERROR_WANT_READ:
      RequestFlush();
      if (want_read_future_) {
        h.kind = Handler::kWaitFill;
      } else {
        want_read_future_ = std::make_shared<Future>();
        h.kind = Handler::kFill;
      }
      h.future = want_read_future_;
      return h;
    case SSL_ERROR_WANT_WRITE:
      h.kind = Handler::kWantWrite;
      return h;
    case SSL_ERROR_SYSCALL:
      h.kind = Handler::kFail;
      if (ERR_peek_error() != 0) {
        h.error = ErrorFromErrorQueue();
      } else if (rv == -1) {
        // A failure that left no errno behind still ends the call.
        h.error = sys_errno != 0 ? ErrnoError("ssl", sys_errno) : UnexpectedEofError();
      } else if (rv == 0) {
        h.error = ProtocolViolatingEof();
      } else {
        h.error = ErrorFromErrorQueue();
      }
      return h;
    case SSL_ERROR_ZERO_RETURN:
      h.kind = Handler::kZeroReturn;
      return h;
    default:
      h.kind = Handler::kFail;
      h.error = ErrorFromErrorQueue();
      return h;
  }
}

Status Conn::RunHandler(const Handler& h) {
  switch (h.kind) {
    case Handler::kNone:
      return OkStatus();
    case Handler::kFail:
      return *h.error;
    case Handler::kWaitFill:
      return h.future->Get();
    case Handler::kFill: {
      Status s = FillInputBuffer();
      Status result = s.ok() ? Status(RetryMarker()) : s;
      FinishFill(h.future, result);
      return result;
    }
    case Handler::kWantWrite: {
      Status s = FlushOutputBuffer();
      return s.ok() ? Status(RetryMarker()) : s;
    }
    case Handler::kZeroReturn:
      (void)Close();
      return UnexpectedEofError();
  }
  return OkStatus();
}

Status Conn::FillInputBuffer() {
  for (;;) {
    IoResult r = into_ssl_.ReadFromOnce([this](std::span<char> b) { return raw_->Read(b); });
    if (!r.ok()) {
      if (r.status.error().SameAs(EofError())) {
        into_ssl_.MarkEOF();
        // The stream is over either way; a failed close notification to a
        // peer that already left must not hide the end of stream.
        (void)Close();
        return OkStatus();
      }
      {
        // Closed locally while we waited: the next step answers end of stream.
        std::lock_guard lk(mu_);
        if (is_shutdown_) return OkStatus();
      }
      return r.status;
    }
    if (r.n > 0) return OkStatus();
  }
}

void Conn::FinishFill(const std::shared_ptr<Future>& future, const Status& result) {
  {
    // Removed before the result is published, so a step that starts
    // afterwards begins a fill of its own.
    std::lock_guard lk(mu_);
    if (want_read_future_ == future) want_read_future_.reset();
  }
  future->Set(result);
}

Status Conn::FlushOutputBuffer() {
  return from_ssl_.WriteTo([this](std::string_view b) { return raw_->Write(b); }).status;
}

void Conn::RequestFlush() {
  {
    std::lock_guard lk(flush_mu_);
    flush_requested_ = true;
  }
  flush_cv_.notify_one();
}

void Conn::FlusherLoop(std::stop_token stop) {
  std::unique_lock lk(flush_mu_);
  for (;;) {
    if (!flush_cv_.wait(lk, stop, [&] { return flush_requested_; })) return;
    flush_requested_ = false;
    lk.unlock();
    (void)FlushOutputBuffer();  // errors resurface at the next step
    lk.lock();
  }
}

// --- Conn: loops ---------------------------------------------------------

Status Conn::Handshake() {
  Status s;
  for (;;) {
    StepResult r = Step(StepKind::kHandshake, nullptr, 0);
    s = RunHandler(r.handler);
    if (!IsRetry(s)) break;
  }
  RequestFlush();
  return s;
}

IoResult Conn::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  int len = buf.size() > static_cast<size_t>(kMaxStep) ? kMaxStep : static_cast<int>(buf.size());
  for (;;) {
    StepResult r = Step(StepKind::kRead, buf.data(), len);
    Status s = RunHandler(r.handler);
    if (IsRetry(s)) continue;
    if (s.ok()) {
      RequestFlush();
      return {static_cast<size_t>(r.rv), OkStatus()};
    }
    if (s.error().SameAs(UnexpectedEofError())) return {0, EofError()};
    return {0, s};
  }
}

IoResult Conn::Write(std::string_view data) {
  size_t total = 0;
  while (total < data.size()) {
    size_t left = data.size() - total;
    int len = left > static_cast<size_t>(kMaxStep) ? kMaxStep : static_cast<int>(left);
    StepResult r;
    Status s;
    for (;;) {
      r = Step(StepKind::kWrite, const_cast<char*>(data.data() + total), len);
      s = RunHandler(r.handler);
      if (!IsRetry(s)) break;
    }
    if (!s.ok()) return {total, s};
    total += static_cast<size_t>(r.rv);
    Status w = FlushOutputBuffer();
    if (!w.ok()) return {total, w};
  }
  return {total, OkStatus()};
}

Status Conn::QueueCloseNotify() {
  StepResult r = Step(StepKind::kShutdown, nullptr, 0);
  const Handler& h = r.handler;
  switch (h.kind) {
    case Handler::kNone:
      return OkStatus();
    case Handler::kFail:
      // The peer is gone already: nothing to notify.
      if (h.error->SameAs(UnexpectedEofError())) return OkStatus();
      return *h.error;
    case Handler::kFill:
      // The library wants the peer's notification first. Close does not
      // wait for the network; steps waiting on this fill end as closed.
      FinishFill(h.future, UnexpectedEofError());
      return OkStatus();
    case Handler::kWaitFill:
    case Handler::kWantWrite:
    case Handler::kZeroReturn:
      return OkStatus();
  }
  return OkStatus();
}

Status Conn::TrySendCloseNotify() {
  std::optional<IoResult> r = from_ssl_.TryWriteTo([this](std::string_view b) {
    // Bounded, so that a socket the peer stopped draining cannot hold Close;
    // the deadline is set here, under the pump's op lock, so that no other
    // write of this connection runs under it.
    (void)raw_->SetWriteDeadline(Clock::now() + kCloseNotifyTimeout);
    return raw_->Write(b);
  });
  // Another thread is writing (maybe blocked on a peer that stopped
  // reading): the notification is dropped; closing the raw stream wakes it.
  if (!r) return OkStatus();
  // Giving up at the deadline is no failure of Close (any raw stream's
  // timeout error carries this code).
  if (!r->ok() && r->status.error().code() == Code::kDeadlineExceeded) return OkStatus();
  return r->status;
}

Status Conn::Close() {
  {
    std::lock_guard lk(mu_);
    if (is_shutdown_) return OkStatus();
    is_shutdown_ = true;
  }
  // Queue the notification, hand it to the network only when nobody else
  // writes, then close the raw stream, which wakes any blocked reader or
  // writer. No step of this waits for the peer beyond kCloseNotifyTimeout.
  ErrorGroup group;
  Status queued = QueueCloseNotify();
  group.Add(queued.ok() ? TrySendCloseNotify() : queued);
  group.Add(raw_->Close());
  return group.Finalize();
}

// --- Conn: names, certificates, sessions ---------------------------------

Status Conn::SetTlsExtHostName(std::string_view name) {
  std::string copy(name);
  std::lock_guard lk(mu_);
  ClearErrorQueue();
  if (SSL_set_tlsext_host_name(ssl_, copy.c_str()) == 0) return ErrorFromErrorQueue();
  return OkStatus();
}

Status Conn::SetVerifyHost(std::string_view host) {
  std::lock_guard lk(mu_);
  ClearErrorQueue();
  if (auto ip = ParseIP(HostCandidate(host))) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::string_view bytes = *ip;
    if (bytes.size() == 16 && std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0) {
      bytes.remove_prefix(12);
    }
    if (X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl_),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size()) != 1) {
      return ErrorFromErrorQueue();
    }
    return OkStatus();
  }
  std::string copy(host);
  if (copy.size() != std::strlen(copy.c_str())) {
    return Plain("hostname validation had an internal failure");
  }
  if (SSL_set1_host(ssl_, copy.c_str()) != 1) return ErrorFromErrorQueue();
  return OkStatus();
}

Result<Certificate> Conn::PeerCertificate() {
  std::lock_guard lk(mu_);
  if (is_shutdown_) return ConnectionClosedError();
  X509* x = SSL_get1_peer_certificate(ssl_);
  if (x == nullptr) return Plain("no peer certificate found");
  return Certificate(x);
}

Status Conn::VerifyHostname(std::string_view host) {
  GXR_ASSIGN_OR_RETURN(Certificate cert, PeerCertificate());
  return cert.VerifyHostname(host);
}

Result<std::vector<Certificate>> Conn::PeerCertificateChain() {
  std::lock_guard lk(mu_);
  if (is_shutdown_) return ConnectionClosedError();
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  if (chain == nullptr) return Plain("no peer certificates found");
  std::vector<Certificate> out;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* x = sk_X509_value(chain, i);
    X509_up_ref(x);
    out.emplace_back(x);
  }
  return out;
}

ConnectionState Conn::GetConnectionState() {
  ConnectionState st;
  auto cert = PeerCertificate();
  if (cert.ok()) {
    st.certificate = std::move(cert).value();
  } else {
    st.certificate_error = cert.error();
  }
  auto chain = PeerCertificateChain();
  if (chain.ok()) {
    st.certificate_chain = std::move(chain).value();
  } else {
    st.certificate_chain_error = chain.error();
  }
  st.session_reused = SessionReused();
  return st;
}

long Conn::VerifyResult() const {
  std::lock_guard lk(mu_);
  return SSL_get_verify_result(ssl_);
}

bool Conn::SessionReused() const {
  std::lock_guard lk(mu_);
  return SSL_session_reused(ssl_) == 1;
}

Result<std::string> Conn::GetSession() {
  std::lock_guard lk(mu_);
  ClearErrorQueue();
  SSL_SESSION* session = SSL_get1_session(ssl_);
  if (session == nullptr) return Plain("failed to get session");
  int len = i2d_SSL_SESSION(session, nullptr);
  std::string der(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  int len2 = len > 0 ? i2d_SSL_SESSION(session, &p) : len;
  SSL_SESSION_free(session);
  ClearErrorQueue();
  if (len <= 0 || len2 != len) return Plain("session had different lengths");
  return der;
}

Status Conn::SetSession(std::string_view der) {
  std::lock_guard lk(mu_);
  ClearErrorQueue();
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SSL_SESSION* session = der.empty() ? nullptr : d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der.size()));
  if (session == nullptr) {
    return Plain("unable to load session: " + ErrorFromErrorQueue().ToString());
  }
  int rc = SSL_set_session(ssl_, session);
  SSL_SESSION_free(session);
  if (rc != 1) return Plain("unable to set session: " + ErrorFromErrorQueue().ToString());
  return OkStatus();
}

Result<std::string> Conn::CurrentCipher() const {
  std::lock_guard lk(mu_);
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  if (c == nullptr) return Plain("session not established");
  return std::string(SSL_CIPHER_get_name(c));
}

// --- dialing -------------------------------------------------------------

namespace {

Status RunClientHandshake(Conn& conn, std::string_view host, int flags) {
  if ((flags & kDisableSNI) == 0 && !host.empty() && !IsIPLiteral(host)) {
    GXR_RETURN_IF_ERROR(conn.SetTlsExtHostName(host));
  }
  bool check_host = (flags & kInsecureSkipHostVerify) == 0;
  // Checking the name during the handshake keeps our certificate from
  // being sent to a server of another name.
  if (check_host) GXR_RETURN_IF_ERROR(conn.SetVerifyHost(host));
  Status hs = conn.Handshake();
  if (!hs.ok()) {
    long vr = conn.VerifyResult();
    if (vr == X509_V_ERR_HOSTNAME_MISMATCH || vr == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return HostMismatchError();
    }
    return hs;
  }
  if (check_host) return conn.VerifyHostname(host);
  return OkStatus();
}

}  // namespace

Result<std::unique_ptr<Conn>> CreateSession(std::unique_ptr<StreamConn> raw, int flags,
                                            std::string_view host, std::shared_ptr<Ctx> ctx,
                                            std::optional<std::string_view> session,
                                            std::optional<TimePoint> deadline) {
  if (deadline) {
    if (Status st = raw->SetDeadline(deadline); !st.ok()) {
      (void)raw->Close();
      return st.error();
    }
  }
  GXR_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Conn::Client(std::move(raw), std::move(ctx)));
  if (session) {
    Status st = conn->SetSession(*session);
    if (!st.ok()) {
      (void)conn->Close();
      return st.error();
    }
  }
  Status hs = RunClientHandshake(*conn, host, flags);
  if (!hs.ok()) {
    (void)conn->Close();
    return hs.error();
  }
  if (deadline) {
    // A deadline left behind would fail the connection's later I/O.
    if (Status st = conn->SetDeadline(std::nullopt); !st.ok()) {
      (void)conn->Close();
      return st.error();
    }
  }
  return conn;
}

Result<std::unique_ptr<Conn>> DialTimeout(std::string_view network, std::string_view addr,
                                          Duration timeout, std::shared_ptr<Ctx> ctx, int flags) {
  GXR_ASSIGN_OR_RETURN(auto host_port, SplitHostPort(addr));
  std::optional<TimePoint> deadline;
  if (timeout > Duration::zero()) deadline = Clock::now() + timeout;
  GXR_ASSIGN_OR_RETURN(std::unique_ptr<SocketConn> raw, DialStream(network, addr, timeout));
  if (!ctx) {
    // Without a context of the caller's, still verify the server: against
    // the library's default trust locations.
    GXR_ASSIGN_OR_RETURN(ctx, Ctx::NewCtx());
    GXR_RETURN_IF_ERROR(ctx->SetDefaultVerifyPaths());
    ctx->SetVerify(kVerifyPeer, nullptr);
  }
  return CreateSession(std::move(raw), flags, host_port.first, std::move(ctx), std::nullopt,
                       deadline);
}

}  // namespace gxr::tls
