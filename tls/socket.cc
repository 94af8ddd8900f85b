/*
 * Implements SocketConn, a stream connection over a non-blocking socket with separate read and
 * write deadlines, and DialStream, which opens one by address. Read and Write each run under their
 * own mutex and try the call without blocking. On EAGAIN they poll both the socket and a
 * per-direction eventfd. Close, SetDeadline and the per-direction setters bump those eventfds, so
 * a waiting call wakes, rechecks closed_ and its deadline, and returns. The descriptor is closed
 * only in the destructor.
 */
#include "tls/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tls/errors.h"

namespace gxr::tls {
namespace {

std::string SockAddrText(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {0};
  switch (sa->sa_family) {
    case AF_INET: {
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      std::string out = host;
      out.append(":");
      out.append(std::to_string(ntohs(in->sin_port)));
      return out;
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      std::string out = "[";
      out.append(host);
      out.append("]:");
      out.append(std::to_string(ntohs(in6->sin6_port)));
      return out;
    }
    case AF_UNIX: {
      auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      return std::string(un->sun_path, strnlen(un->sun_path, max));
    }
    default:
      return "";
  }
}

// No deadline gives -1, which waits forever. Rounding up keeps, say, 0.4 ms left from becoming 0
// and busy-looping, and an overdue deadline polls without waiting.
int PollTimeoutMs(const std::optional<TimePoint>& deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

bool Passed(const std::optional<TimePoint>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

void Wake(int fd) {
  uint64_t one = 1;
  // A full counter already wakes the waiter; nothing else can fail here.
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

const Error& ClosedConnError() {
  static const Error e(Code::kFailedPrecondition, "use of closed network connection");
  return e;
}

Result<std::unique_ptr<SocketConn>> SocketConn::FromFd(int fd) {
  // On any failure here fd is closed, so the caller gives up fd as soon as it calls.
  int rw = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (rw < 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("eventfd", err);
  }
  int ww = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ww < 0) {
    int err = errno;
    ::close(rw);
    ::close(fd);
    return ErrnoError("eventfd", err);
  }
  int flags = fcntl(fd, F_GETFL);
  // A failing fcntl is ignored; Read and Write pass MSG_DONTWAIT anyway.
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<SocketConn>(new SocketConn(fd, rw, ww));
}

SocketConn::SocketConn(int fd, int read_wake, int write_wake)
    : fd_(fd), read_wake_(read_wake), write_wake_(write_wake) {
  // An address that cannot be read leaves local_ or remote_ empty. len is reset between the two
  // calls, since each call overwrites it.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    local_ = SockAddrText(reinterpret_cast<sockaddr*>(&ss), len);
  }
  len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    remote_ = SockAddrText(reinterpret_cast<sockaddr*>(&ss), len);
  }
}

SocketConn::~SocketConn() {
  // Shuts the socket down only if Close did not, then closes all three descriptors.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  ::close(read_wake_);
  ::close(write_wake_);
}

std::optional<TimePoint> SocketConn::ReadDeadline() const {
  std::lock_guard lk(deadline_mu_);
  return read_deadline_;
}

std::optional<TimePoint> SocketConn::WriteDeadline() const {
  std::lock_guard lk(deadline_mu_);
  return write_deadline_;
}

// Waits once, for socket readiness, a wake-up or the deadline, and answers OK in all three cases,
// as well as on EINTR; the caller's loop decides what happened. A wake-up is drained so the next
// wait blocks again.
Status SocketConn::WaitFor(short events, int wake_fd, const std::optional<TimePoint>& deadline) {
  if (Passed(deadline)) return TimeoutError();
  pollfd fds[2] = {{fd_, events, 0}, {wake_fd, POLLIN, 0}};
  int rc = ::poll(fds, 2, PollTimeoutMs(deadline));
  if (rc < 0 && errno != EINTR) return ErrnoError("poll", errno);
  if (rc > 0 && (fds[1].revents & POLLIN) != 0) {
    uint64_t count;
    (void)!::read(wake_fd, &count, sizeof count);
  }
  return OkStatus();
}

IoResult SocketConn::Read(std::span<char> buf) {
  std::lock_guard lk(read_mu_);
  for (;;) {
    // closed_ and the deadline are rechecked on each pass, so a wake from Close or a deadline
    // setter ends the loop here.
    if (closed_.load()) return {0, ClosedConnError()};
    auto deadline = ReadDeadline();
    if (Passed(deadline)) return {0, TimeoutError()};
    // An empty buffer answers 0 bytes and OK without touching the socket, but only after the
    // closed and deadline checks.
    if (buf.empty()) return {};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<size_t>(n), OkStatus()};
    // A zero-byte recv is end of stream, reported as a closed connection if Close caused it.
    if (n == 0) return {0, closed_.load() ? ClosedConnError() : EofError()};
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (closed_.load()) return {0, ClosedConnError()};
      return {0, ErrnoError("read", err)};
    }
    Status w = WaitFor(POLLIN, read_wake_, deadline);
    if (!w.ok()) return {0, w};
  }
}

IoResult SocketConn::Write(std::string_view data) {
  std::lock_guard lk(write_mu_);
  size_t done = 0;
  while (done < data.size()) {
    // `done` counts the bytes already sent, so every return, error or not, tells how much of
    // `data` went out.
    if (closed_.load()) return {done, ClosedConnError()};
    auto deadline = WriteDeadline();
    if (Passed(deadline)) return {done, TimeoutError()};
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a signal.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (closed_.load()) return {done, ClosedConnError()};
      return {done, ErrnoError("write", err)};
    }
    Status w = WaitFor(POLLOUT, write_wake_, deadline);
    if (!w.ok()) return {done, w};
  }
  return {done, OkStatus()};
}

Status SocketConn::Close() {
  // Only the first Close does the work; later calls answer ClosedConnError.
  if (closed_.exchange(true)) return ClosedConnError();
  // shutdown() wakes every thread blocked on the socket; the descriptor
  // stays open until the destructor so that none of them sees a reused one.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return ErrnoError("close", errno);
  Wake(read_wake_);
  Wake(write_wake_);
  return OkStatus();
}

// Setting a deadline wakes waiting calls so they pick up the new value; nullopt removes the
// deadline.
Status SocketConn::SetDeadline(std::optional<TimePoint> t) {
  {
    std::lock_guard lk(deadline_mu_);
    read_deadline_ = t;
    write_deadline_ = t;
  }
  Wake(read_wake_);
  Wake(write_wake_);
  return OkStatus();
}

Status SocketConn::SetReadDeadline(std::optional<TimePoint> t) {
  {
    std::lock_guard lk(deadline_mu_);
    read_deadline_ = t;
  }
  Wake(read_wake_);
  return OkStatus();
}

Status SocketConn::SetWriteDeadline(std::optional<TimePoint> t) {
  {
    std::lock_guard lk(deadline_mu_);
    write_deadline_ = t;
  }
  Wake(write_wake_);
  return OkStatus();
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* why) {
    return Error(Code::kInvalidArgument, "address " + std::string(address) + ": " + why);
  };
  // The port is everything after the last colon. Examples: "[::1]:80" gives "::1" and "80".
  // "a:b:80" is refused for too many colons. "[a]:b:80" has its last colon past the bracket, so it
  // is refused for too many colons too. "host:" gives an empty port.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return address[end + 1] == ':' ? fail("too many colons in address")
                                     : fail("missing port in address");
    }
    host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k skip the one allowed bracket pair, so any other '[' or ']' is refused.
  if (address.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(address.substr(colon + 1)));
}

namespace {

// Connects `fd` to `sa`, waiting at most until `deadline`.
Status ConnectWithin(int fd, const sockaddr* sa, socklen_t len,
                     const std::optional<TimePoint>& deadline) {
  // A non-blocking connect answers EINPROGRESS; EINTR is treated the same, since the attempt
  // continues. Completion shows as writability, and SO_ERROR then tells success from failure. A
  // poll timeout loops back to Passed, which ends with TimeoutError.
  if (::connect(fd, sa, len) == 0) return OkStatus();
  if (errno != EINPROGRESS && errno != EINTR) return ErrnoError("connect", errno);
  for (;;) {
    if (Passed(deadline)) return TimeoutError();
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, PollTimeoutMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return ErrnoError("poll", errno);
    if (rc == 0) continue;
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
    if (err != 0) return ErrnoError("connect", err);
    return OkStatus();
  }
}

}  // namespace

Result<std::unique_ptr<SocketConn>> DialStream(std::string_view network, std::string_view address,
                                               Duration timeout) {
  std::string step = "dial " + std::string(network) + " " + std::string(address);
  std::optional<TimePoint> deadline;
  // A zero or negative timeout means no deadline at all.
  if (timeout > Duration::zero()) deadline = Clock::now() + timeout;

  if (network == "unix") {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero in the zeroed sun_path.
    if (address.size() >= sizeof un.sun_path) {
      return Error::Wrap(step, Error(Code::kInvalidArgument, "socket path too long"));
    }
    std::memcpy(un.sun_path, address.data(), address.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::Wrap(step, ErrnoError("socket", errno));
    Status st = ConnectWithin(fd, reinterpret_cast<sockaddr*>(&un), sizeof un, deadline);
    if (!st.ok()) {
      ::close(fd);
      return Error::Wrap(step, st.error());
    }
    return SocketConn::FromFd(fd);
  }

  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return Error::Wrap(step, Error(Code::kInvalidArgument, "unknown network " + std::string(network)));
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Error::Wrap(step, hp.error());
  auto [host, port] = std::move(hp).value();

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty host is passed as null, which getaddrinfo resolves to the loopback address since no
  // AI_PASSIVE flag is set.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return Error::Wrap(step, Error(Code::kUnavailable, std::string("lookup ") + host + ": " +
                                                           gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
  std::optional<Error> last;
  // Each address is tried in order under the one shared deadline, and the last error is reported
  // if all fail. A timeout stops the loop, since later tries would time out too.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoError("socket", errno);
      continue;
    }
    Status st = ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, deadline);
    if (!st.ok()) {
      ::close(fd);
      last = st.error();
      if (st.error().SameAs(TimeoutError())) break;
      continue;
    }
    int one = 1;
    // Disables Nagle's algorithm on the TCP connection; the result of setsockopt is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return SocketConn::FromFd(fd);
  }
  // A lookup that returned no addresses and no error still gets an error.
  if (!last) last = Error(Code::kUnavailable, "no address found");
  return Error::Wrap(step, *last);
}

}  // namespace gxr::tls
