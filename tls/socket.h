#pragma once
// SocketConn: a connected TCP or Unix-domain stream socket with deadlines,
// and the dialer that opens one.
//
// The descriptor is non-blocking; Read and Write wait in poll() for the
// socket or for a wake-up (a deadline change) until their deadline. Writes
// use MSG_NOSIGNAL, so a closed peer gives EPIPE instead of SIGPIPE. Close
// shuts the socket down first (which wakes any thread blocked on it) and the
// descriptor itself is closed by the destructor, so no thread ever uses a
// descriptor number that was reused.
//
// Thread-safety: as StreamConn (one reader and one writer at once; Close
// and deadline setters from any thread).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "tls/stream.h"

namespace gxr::tls {

// "use of closed network connection": the socket was closed locally.
const Error& ClosedConnError();

class SocketConn final : public StreamConn {
 public:
  // Takes ownership of a connected stream socket `fd` (made non-blocking
  // here). Fails only when the wake-up descriptors cannot be made; `fd` is
  // closed then.
  static Result<std::unique_ptr<SocketConn>> FromFd(int fd);
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  IoResult Read(std::span<char> buf) override;
  IoResult Write(std::string_view data) override;
  Status Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  Status SetDeadline(std::optional<TimePoint> t) override;
  Status SetReadDeadline(std::optional<TimePoint> t) override;
  Status SetWriteDeadline(std::optional<TimePoint> t) override;

  int fd() const { return fd_; }

 private:
  SocketConn(int fd, int read_wake, int write_wake);
  // Waits until `fd_` has `events` or the wake descriptor fires, bounded by
  // the direction's deadline. Ok to try again; TimeoutError when passed.
  Status WaitFor(short events, int wake_fd, const std::optional<TimePoint>& deadline);
  std::optional<TimePoint> ReadDeadline() const;
  std::optional<TimePoint> WriteDeadline() const;

  const int fd_;
  const int read_wake_;   // eventfd: the read deadline changed
  const int write_wake_;  // eventfd: the write deadline changed
  std::string local_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::mutex read_mu_;   // one reader at a time
  std::mutex write_mu_;  // one writer at a time
  mutable std::mutex deadline_mu_;
  std::optional<TimePoint> read_deadline_;   // guarded by deadline_mu_
  std::optional<TimePoint> write_deadline_;  // guarded by deadline_mu_
};

// Splits "host:port" or "[host]:port" (brackets removed). Errors:
// "address <a>: missing port in address", "address <a>: too many colons in
// address", "address <a>: missing ']' in address", "address <a>: unexpected
// '[' in address", "address <a>: unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Connects over `network` ("tcp", "tcp4", "tcp6" or "unix") to `address`
// (host:port, or a socket path for "unix"). `timeout` > 0 bounds the
// connect attempts together (name resolution keeps the system resolver's own
// limits); 0 means no bound. Errors read
// "dial <network> <address>: <reason>".
Result<std::unique_ptr<SocketConn>> DialStream(std::string_view network, std::string_view address,
                                               Duration timeout);

}  // namespace gxr::tls
