#pragma once
// Conn: a TLS client connection over any StreamConn, itself a StreamConn.
//
// The library never blocks and never touches the network: every library
// call is one short step under the connection's lock `mu_`, made on the
// calling thread, which also reads the thread's library error queue before
// it releases the lock. The network traffic a step asks for is done after
// it, outside `mu_`, through the pumps (internal/pump.h). So one thread may read
// while another writes. Only one thread at a time fills the input pump from
// the network; others that need input meanwhile wait for that fill (a
// shared Future) and then run their step again. Writes to the network come
// from Write, the flusher thread, "want write" handlers and Close, one at a
// time (the output pump's op lock), in the order the library produced them.
//
// The flusher: a thread owned by the Conn that writes the output pump out
// whenever asked (after each successful read, after the handshake and when
// a step waits for input, so that the peer sees what the library queued);
// its errors are dropped, the next step meets the broken connection again.
//
// Locks: `mu_` is never held across network I/O and never together with a
// pump's op lock; the library callbacks take a pump's data lock inside
// `mu_`.
//
// Ownership: a Conn owns its raw stream (closed by Close or the destructor)
// and shares its Ctx. The destructor closes the raw stream (without a close
// notification: call Close for that) and joins the flusher.
//
// Thread-safety: one reader and one writer at a time, plus Close and the
// deadline setters from any thread. The Ssl accessors take no lock.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "tls/certificate.h"
#include "tls/ctx.h"
#include "tls/internal/pump.h"
#include "tls/ssl.h"
#include "tls/stream.h"

namespace gxr::tls {

// Bits of DialTimeout's `flags`.
enum DialOptionBits : int {
  kInsecureSkipHostVerify = 1,  // no host-name check
  kDisableSNI = 2,              // no server name indication
};

// "connection closed".
const Error& ConnectionClosedError();

// A one-shot result slot: the first Set wins and wakes every waiter.
class Future {
 public:
  void Set(Status s);
  // Waits for the result.
  Status Get();
  bool Fired() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool received_ = false;  // guarded by mu_
  Status result_;          // guarded by mu_
};

struct ConnectionState {
  Certificate certificate;
  Status certificate_error;
  std::vector<Certificate> certificate_chain;
  Status certificate_chain_error;
  bool session_reused = false;
};

class Conn final : public StreamConn, public Ssl {
 public:
  // A client-mode connection over `raw` (not yet handshaken).
  static Result<std::unique_ptr<Conn>> Client(std::unique_ptr<StreamConn> raw,
                                              std::shared_ptr<Ctx> ctx);
  ~Conn() override;

  // Runs the handshake to its end.
  Status Handshake();
  // Plaintext. Read answers EofError() at the end of the stream (a close
  // notification or a TCP close from the peer, or after Close).
  IoResult Read(std::span<char> buf) override;
  // Write after Close answers 0 and "connection closed".
  IoResult Write(std::string_view data) override;
  // Sends the close notification when that needs no wait for another
  // thread's write (and the socket takes it within a short deadline), then
  // closes the raw stream, which wakes blocked reads and writes. Returns in
  // bounded time whatever the peer does. Later calls answer no error. A
  // failure to notify (other than giving up on the wait) and a failure to
  // close are joined when both happen.
  Status Close() override;
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  Status SetDeadline(std::optional<TimePoint> t) override { return raw_->SetDeadline(t); }
  Status SetReadDeadline(std::optional<TimePoint> t) override {
    return raw_->SetReadDeadline(t);
  }
  Status SetWriteDeadline(std::optional<TimePoint> t) override {
    return raw_->SetWriteDeadline(t);
  }

  // Server name indication for the next handshake.
  Status SetTlsExtHostName(std::string_view name);
  // Makes the handshake's chain verification also check `host` (an IP
  // address literal as an address, anything else as a DNS name).
  Status SetVerifyHost(std::string_view host);
  Result<Certificate> PeerCertificate();
  Status VerifyHostname(std::string_view host);
  Result<std::vector<Certificate>> PeerCertificateChain();
  ConnectionState GetConnectionState();
  long VerifyResult() const;
  bool SessionReused() const;
  // The current session as DER bytes.
  Result<std::string> GetSession();
  // Restores a session (DER bytes) for the next handshake.
  Status SetSession(std::string_view der);
  // The negotiated cipher's name; "session not established" before.
  Result<std::string> CurrentCipher() const;
  const std::shared_ptr<Ctx>& GetCtx() const { return ctx_; }
  StreamConn& UnderlyingConn() { return *raw_; }

 private:
  enum class StepKind { kHandshake, kRead, kWrite, kShutdown };
  // What the caller must do after a step, outside `mu_`.
  struct Handler {
    enum Kind { kNone, kFail, kWaitFill, kFill, kWantWrite, kZeroReturn } kind = kNone;
    std::optional<Error> error;
    std::shared_ptr<Future> future;
  };
  struct StepResult {
    int rv = 0;
    Handler handler;
  };

  Conn(SSL* ssl, std::unique_ptr<StreamConn> raw, std::shared_ptr<Ctx> ctx, bool release_buffers);

  StepResult Step(StepKind kind, void* buf, int len);
  Handler GetErrorHandler(int rv, int sys_errno);  // requires mu_
  Status RunHandler(const Handler& h);
  Status FillInputBuffer();
  // Ends a fill started by a step: removes `future` and publishes `result`.
  void FinishFill(const std::shared_ptr<Future>& future, const Status& result);
  Status FlushOutputBuffer();
  // Close's two halves: the library queues its close notification into the
  // output pump (no network); the pump is written out only when no other
  // thread is writing, within a short deadline.
  Status QueueCloseNotify();
  Status TrySendCloseNotify();
  void RequestFlush();
  void FlusherLoop(std::stop_token stop);

  std::unique_ptr<StreamConn> raw_;
  std::shared_ptr<Ctx> ctx_;
  internal::ReadPump into_ssl_;
  internal::WritePump from_ssl_;
  BIO* rbio_ = nullptr;  // owned by the SSL object
  BIO* wbio_ = nullptr;  // owned by the SSL object

  mutable std::mutex mu_;
  bool is_shutdown_ = false;                  // guarded by mu_
  std::shared_ptr<Future> want_read_future_;  // guarded by mu_; shared by filler and waiters

  std::mutex flush_mu_;
  std::condition_variable_any flush_cv_;
  bool flush_requested_ = false;  // guarded by flush_mu_
  std::jthread flusher_;          // last: joined before the state it uses goes away
};

// Connects over `network` to `addr` (host:port), then runs the TLS client
// handshake with server name indication and checks the peer certificate
// against the host. `timeout` > 0 bounds the connect and the handshake
// together; after a successful dial no deadline is left set. Without `ctx`
// a context for any version is made that verifies the peer against the
// library's default trust locations. Server name indication is never sent
// for an IP address. On failure the raw connection is closed exactly once.
Result<std::unique_ptr<Conn>> DialTimeout(std::string_view network, std::string_view addr,
                                          Duration timeout, std::shared_ptr<Ctx> ctx, int flags);

// The handshake part of DialTimeout over an established raw stream, with
// an optional session (DER) to resume. `deadline` bounds the handshake.
Result<std::unique_ptr<Conn>> CreateSession(std::unique_ptr<StreamConn> raw, int flags,
                                            std::string_view host, std::shared_ptr<Ctx> ctx,
                                            std::optional<std::string_view> session,
                                            std::optional<TimePoint> deadline = std::nullopt);

}  // namespace gxr::tls
