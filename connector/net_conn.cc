/*
 * Gives NetConn a non-blocking socket underneath. DialSocket picks one deadline from the timeout
 * and the context, resolves a Unix path or a TCP host:port, and tries each address with
 * ConnectOne. The first connected descriptor is wrapped in SocketConn. Its Read and Write repeat
 * the system call and, on EAGAIN, wait in poll() until the deadline for that direction, kept as
 * nanoseconds in atomics. Close sets a flag and shuts the socket down so that any wait wakes; the
 * descriptor is closed only by the destructor.
 */
#include "connector/net_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace gxr::korvel {
namespace {

// nullopt becomes INT64_MAX, the "no deadline" value that PollTimeout and the stored deadlines
// share.
int64_t ToNanos(std::optional<TimePoint> t) {
  if (!t) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

// Milliseconds to wait in poll() for a deadline kept as nanoseconds since the
// clock's epoch (INT64_MAX: no deadline). Rounds up so that a wait never ends
// before the deadline; 0 when it has passed.
int PollTimeout(int64_t deadline_ns) {
  if (deadline_ns == INT64_MAX) return -1;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  if (deadline_ns <= now) return 0;
  // Rounding up, e.g. 1.5 ms left gives (1'500'000 + 999'999) / 1'000'000 = 2 ms, and 1 ns left
  // gives 1 ms, so 0 only ever means the deadline has passed.
  const int64_t ms = (deadline_ns - now + 999'999) / 1'000'000;
  // poll() takes an int, so very distant deadlines are clamped and the wait simply repeats.
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Formats an address for LocalAddr and RemoteAddr; a family other than the three handled yields an
// empty string.
std::string SockName(const sockaddr_storage& sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (sa.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&sa);
    // sun_path need not be NUL-terminated, so the length is bounded by the size the kernel
    // reported minus the header; an unnamed socket (len not past the header) gives an empty path.
    const size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(un->sun_path, strnlen(un->sun_path, max));
  }
  return "";
}

class SocketConn final : public NetConn {
 public:
  SocketConn(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  ~SocketConn() override { ::close(fd_); }

  Result<size_t> Read(char* buf, size_t n) override {
    auto& counters = NetCallCountersForTest();
    for (;;) {
      // Checked before every recv so that a stream closed by another thread fails even when data
      // is still queued.
      if (closed_.load(std::memory_order_acquire)) return ClosedConnError();
      counters.reads.fetch_add(1, std::memory_order_relaxed);
      const ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        // Close's shutdown() also makes recv return 0, so the flag is checked again to report a
        // closed stream rather than the end of the peer's stream.
        if (closed_.load(std::memory_order_acquire)) return ClosedConnError();
        return EofError();
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("read", errno);
      // The deadline is loaded when each wait starts; after poll() returns, the loop retries recv.
      GXR_RETURN_IF_ERROR(Wait(POLLIN, read_deadline_.load(std::memory_order_relaxed)));
    }
  }

  Status Write(const char* buf, size_t n) override {
    auto& counters = NetCallCountersForTest();
    size_t off = 0;
    while (off < n) {
      if (closed_.load(std::memory_order_acquire)) return ClosedConnError();
      counters.writes.fetch_add(1, std::memory_order_relaxed);
      // Partial sends advance `off`, e.g. n = 10 and a send of 4 leaves 6 for the next call.
      // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error instead of a SIGPIPE.
      const ssize_t r = ::send(fd_, buf + off, n - off, MSG_NOSIGNAL);
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        GXR_RETURN_IF_ERROR(Wait(POLLOUT, write_deadline_.load(std::memory_order_relaxed)));
        continue;
      }
      return ErrnoError("write", errno);
    }
    return OkStatus();
  }

  Status Close() override {
    // Only the first caller shuts the socket down; the exchange makes later calls return Ok at
    // once.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return OkStatus();
    // shutdown() wakes a thread blocked in poll() on this descriptor; the
    // descriptor is closed by the destructor, when nobody can use it.
    ::shutdown(fd_, SHUT_RDWR);
    return OkStatus();
  }

  void SetReadDeadline(std::optional<TimePoint> d) override {
    read_deadline_.store(ToNanos(d), std::memory_order_relaxed);
  }
  void SetWriteDeadline(std::optional<TimePoint> d) override {
    write_deadline_.store(ToNanos(d), std::memory_order_relaxed);
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  // A timeout of 0 means the deadline has passed, so no poll is made; -1 (no deadline) waits until
  // readiness or Close.
  Status Wait(short events, int64_t deadline_ns) {
    for (;;) {
      const int timeout = PollTimeout(deadline_ns);
      if (timeout == 0) return IoTimeoutError();
      pollfd p{fd_, events, 0};
      NetCallCountersForTest().polls.fetch_add(1, std::memory_order_relaxed);
      const int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ErrnoError("poll", errno);
      if (r == 0) continue;  // re-check the deadline (it may have moved)
      return OkStatus();     // ready, hung up or failed: the next call tells
    }
  }

  const int fd_;
  const std::string local_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  // Nanoseconds since the clock's epoch, with INT64_MAX meaning no deadline; relaxed ordering
  // because each value stands alone.
  std::atomic<int64_t> read_deadline_{INT64_MAX};
  std::atomic<int64_t> write_deadline_{INT64_MAX};
};

// Connects a non-blocking socket to one address, waiting until `deadline`
// (nullopt: no limit) or the end of `ctx`.
Result<int> ConnectOne(const Context& ctx, int family, const sockaddr* sa, socklen_t len,
                       std::optional<TimePoint> deadline) {
  // Non-blocking, so that connect returns EINPROGRESS and the wait can be bounded by poll() and
  // the context.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  // An immediate success returns the descriptor without any wait.
  if (::connect(fd, sa, len) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) {
    const int e = errno;
    ::close(fd);
    return ErrnoError("connect", e);
  }
  {
    // Close() of the connection cancels ctx; shutdown() ends the poll below.
    auto cb = ctx.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
    for (;;) {
      // Checked on each pass, so a context that ends before or during poll() ends the connect with
      // its own error.
      if (ctx.Done()) {
        ::close(fd);
        return ctx.Err().error();
      }
      const int timeout = PollTimeout(ToNanos(deadline));
      if (timeout == 0) {
        ::close(fd);
        return gxr::Error(Code::kDeadlineExceeded, "connect: i/o timeout");
      }
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        const int e = errno;
        ::close(fd);
        return ErrnoError("poll", e);
      }
      // r == 0 loops so that PollTimeout is recomputed and turns a passed deadline into the
      // timeout error.
      if (r > 0) break;
    }
  }
  // The cancellation shutdown also makes poll() report the socket writable, so the context is
  // checked again before success is trusted.
  if (ctx.Done()) {
    ::close(fd);
    return ctx.Err().error();
  }
  // SO_ERROR tells whether the asynchronous connect succeeded; a refusal shows up here, not in
  // poll().
  int err = 0;
  socklen_t elen = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) {
    ::close(fd);
    return ErrnoError("connect", err);
  }
  return fd;
}

// Addresses are read once, at creation; an unknown or unfilled family is formatted as an empty
// string.
Result<std::unique_ptr<NetConn>> Wrap(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t llen = sizeof local, rlen = sizeof remote;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen);
  return std::unique_ptr<NetConn>(new SocketConn(fd, SockName(local, llen), SockName(remote, rlen)));
}

}  // namespace

// Each error is a function-local static returned by reference, so callers can compare by identity.
const gxr::Error& EofError() {
  static const gxr::Error e(Code::kUnavailable, "EOF");
  return e;
}
const gxr::Error& UnexpectedEofError() {
  static const gxr::Error e(Code::kUnavailable, "unexpected EOF");
  return e;
}
const gxr::Error& IoTimeoutError() {
  static const gxr::Error e(Code::kDeadlineExceeded, "i/o timeout");
  return e;
}
const gxr::Error& ClosedConnError() {
  static const gxr::Error e(Code::kUnavailable, "use of closed network connection");
  return e;
}

NetCallCounters& NetCallCountersForTest() {
  static NetCallCounters counters;
  return counters;
}

Result<std::unique_ptr<NetConn>> DialSocket(const Context& ctx, std::string_view network,
                                            std::string_view address, Duration timeout) {
  // The earlier of now + timeout and the context's deadline wins, e.g. a 5 s timeout with a
  // context ending in 2 s gives the 2 s deadline; timeout <= 0 with no context deadline leaves
  // none.
  std::optional<TimePoint> deadline;
  if (timeout > Duration::zero()) deadline = Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = d;

  if (network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Requiring a size below sun_path leaves at least one zero byte from the zeroed struct as
    // terminator.
    if (address.size() >= sizeof(sa.sun_path)) {
      return gxr::Error(Code::kInvalidArgument, "dial unix " + std::string(address) + ": path too long");
    }
    std::memcpy(sa.sun_path, address.data(), address.size());
    auto fd = ConnectOne(ctx, AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline);
    if (!fd.ok()) return gxr::Error::Wrap("dial unix " + std::string(address), fd.error());
    return Wrap(*fd);
  }
  if (network != "tcp") return gxr::Error(Code::kInvalidArgument, "unknown network " + std::string(network));

  // host:port, with [v6]:port for IPv6 literals.
  std::string host, port;
  // The last colon separates the port, so "[::1]:3301" gives host "[::1]", then "::1", and port
  // "3301".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return gxr::Error(Code::kInvalidArgument, "dial tcp " + std::string(address) + ": missing port in address");
  }
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host passes null, which getaddrinfo resolves to the loopback address.
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return gxr::Error(Code::kUnavailable,
                      "dial tcp " + std::string(address) + ": lookup " + host + ": " + gai_strerror(gai));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  std::optional<gxr::Error> last;
  // Addresses are tried in resolver order against the same absolute deadline, so later ones get
  // only the time left; the last failure is reported.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(ctx, ai->ai_family, ai->ai_addr, ai->ai_addrlen, deadline);
    if (!fd.ok()) {
      last = fd.error();
      // A finished context stops the loop: further attempts would fail at once with the same
      // error.
      if (ctx.Done()) break;
      continue;
    }
    int one = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Wrap(*fd);
  }
  if (!last) last = gxr::Error(Code::kUnavailable, "no address");
  return gxr::Error::Wrap("dial tcp " + std::string(address), *last);
}

}  // namespace gxr::korvel
