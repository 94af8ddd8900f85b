#include "src/internal/api_server/internal/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "base/context.h"
#include "log/logger.h"

namespace gxr::api_server::internal {
namespace {

constexpr size_t kReadChunk = 4096;

// A connection as httplib sees it. Reads honour an optional deadline (the
// read-header limit); writes and reads without a deadline block until they
// complete or the socket is shut down.
class ConnStream final : public httplib::Stream {
 public:
  explicit ConnStream(int fd) : fd_(fd) {}

  void SetDeadline(std::optional<TimePoint> d) { deadline_ = d; }
  bool timed_out() const { return timed_out_; }
  bool HasBuffered() const { return off_ < buf_.size(); }

  // Waits until `deadline` for the socket to have data, an end of stream or
  // an error to report; false when the deadline passed first.
  bool WaitReadable(TimePoint deadline) const { return PollFor(POLLIN, deadline); }

  bool is_readable() const override { return HasBuffered() || PollFor(POLLIN, deadline_); }
  bool is_writable() const override { return PollFor(POLLOUT, std::nullopt); }

  ssize_t read(char* ptr, size_t size) override {
    if (!HasBuffered()) {
      if (!PollFor(POLLIN, deadline_)) {
        if (deadline_ && Clock::now() >= *deadline_) timed_out_ = true;
        return -1;
      }
      buf_.resize(kReadChunk);
      ssize_t n;
      do {
        n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        buf_.clear();
        off_ = 0;
        return n;
      }
      buf_.resize(static_cast<size_t>(n));
      off_ = 0;
    }
    size_t n = std::min(size, buf_.size() - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override {
    while (true) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && PollFor(POLLOUT, std::nullopt)) continue;
      return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  static void Describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  // True when `events` (or an error/hang-up) is ready before `deadline`.
  bool PollFor(short events, std::optional<TimePoint> deadline) const {
    while (true) {
      int timeout_ms = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return false;
        timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
      // r == 0: the deadline is re-checked at the top of the loop.
    }
  }

  const int fd_;
  std::string buf_;  // bytes read ahead of httplib
  size_t off_ = 0;   // consumed part of buf_
  std::optional<TimePoint> deadline_;
  bool timed_out_ = false;
};

bool TemporaryAcceptError(int err) {
  switch (err) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<HostPort> ParseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(Code::kInvalidArgument,
                 fmt::format("listen tcp: address {}: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error(Code::kInvalidArgument,
                 fmt::format("listen tcp: address {}: too many colons in address", address));
  }
  int value = 0;
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!digits || value > 65535) {
    return Error(Code::kInvalidArgument, fmt::format("listen tcp: address {}: invalid port", address));
  }
  HostPort hp;
  hp.host = host.empty() ? "0.0.0.0" : std::string(host);
  hp.port = value;
  return hp;
}

HttpServer::HttpServer(Handler dispatch, HttpLimits limits)
    : dispatch_(std::move(dispatch)), limits_(limits) {
  // Every method reaches the dispatcher, which does the routing; httplib
  // only parses requests and writes responses.
  // Requests for another host, and changes asked by a page of another
  // origin, are refused before any route sees them.
  Handler all = [this](const httplib::Request& req, httplib::Response& res) {
    if (std::optional<Refusal> refusal = CheckHostAndOrigin(req, *self_)) {
      log::L().Warn("HTTP API request refused", log::String("reason", refusal->text),
                    log::String("method", req.method), log::String("path", req.path),
                    log::String("host", req.get_header_value("Host")),
                    log::String("origin", req.get_header_value("Origin")));
      res.status = refusal->status;
      res.set_content(refusal->text + "\n", "text/plain; charset=utf-8");
      return;
    }
    dispatch_(req, res);
  };
  Get(".*", all);
  Post(".*", all);
  Put(".*", all);
  Patch(".*", all);
  Delete(".*", all);
  Options(".*", all);
  // An exception escaping a handler answers a plain 500 (httplib's default
  // would copy the exception's text into a response header).
  set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("Internal Server Error\n", "text/plain; charset=utf-8");
  });
}

HttpServer::~HttpServer() {
  Shutdown();
  JoinConnections();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

Status HttpServer::Listen(std::string_view address) {
  address_ = std::string(address);
  GXR_ASSIGN_OR_RETURN(HostPort hp, ParseAddress(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string port_text = std::to_string(hp.port);
  int gai = ::getaddrinfo(hp.host.c_str(), port_text.c_str(), &hints, &list);
  if (gai != 0) {
    return Error(Code::kUnavailable,
                 fmt::format("listen tcp: lookup {}: {}", hp.host, ::gai_strerror(gai)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  std::string last_error = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = fmt::format("socket: {}", std::strerror(errno));
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last_error = fmt::format("bind: {}", std::strerror(errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last_error = fmt::format("listen: {}", std::strerror(errno));
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listen_fd_ = fd;
    self_.emplace(hp.host, port_);
    return OkStatus();
  }
  return Error(Code::kUnavailable, fmt::format("listen tcp {}: {}", address_, last_error));
}

Status HttpServer::Serve() {
  std::chrono::milliseconds backoff{0};
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    int err = errno;
    if (fd >= 0) {
      backoff = std::chrono::milliseconds(0);
      StartConnection(fd);
      continue;
    }
    std::unique_lock lock(mu_);
    if (shutdown_) return OkStatus();
    if (err == EINTR) continue;
    if (!TemporaryAcceptError(err)) {
      return Error::Wrap(fmt::format("accept tcp {}", address_), ErrnoError("accept4", err));
    }
    // Out of descriptors or memory, or an aborted connection: pause and try
    // again rather than giving the server up.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    cv_.wait_for(lock, backoff, [this] { return shutdown_; });
  }
}

void HttpServer::Shutdown() {
  std::lock_guard lock(mu_);
  if (shutdown_) return;
  shutdown_ = true;
  // shutdown() wakes a blocked accept/recv/send at once; the descriptors
  // themselves are closed only by their owners, so a number can never be
  // reused while another thread still acts on it.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  cv_.notify_all();
}

void HttpServer::StartConnection(int fd) {
  std::lock_guard lock(mu_);
  if (shutdown_) {
    ::close(fd);
    return;
  }
  if (conns_.size() >= limits_.max_connections) {
    // Refused without a thread: a short answer that fits the socket buffer
    // (never blocks the accept loop), then the end of the connection.
    static constexpr std::string_view kRefusal =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 21\r\nConnection: close\r\n\r\ntoo many connections\n";
    (void)::send(fd, kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return;
  }
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();  // the thread has left ServeConnection; it ends at once
    threads_.erase(it);
  }
  finished_.clear();
  uint64_t id = next_thread_id_++;
  conns_.insert(fd);
  try {
    threads_.emplace(id, std::thread([this, fd, id] {
                       ServeConnection(fd);
                       std::lock_guard l(mu_);
                       finished_.push_back(id);
                     }));
  } catch (const std::system_error&) {
    // No thread for it: drop the connection rather than the server.
    conns_.erase(fd);
    ::close(fd);
  }
}

bool HttpServer::Idle() {
  std::lock_guard lock(mu_);
  return finished_.size() >= threads_.size();
}

void HttpServer::JoinConnections() {
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    finished_.clear();
  }
  // Joined without mu_: a finishing thread takes it to record its end.
  for (auto& [id, t] : threads) t.join();
}

void HttpServer::ServeConnection(int fd) {
  ConnStream strm(fd);
  // The first request's line and headers are due within the limit counted
  // from the accept; later ones from their first byte, which must come
  // within the idle limit.
  TimePoint deadline = Clock::now() + limits_.read_header_timeout;
  for (bool first = true;; first = false) {
    if (!first) {
      if (!strm.HasBuffered() && !strm.WaitReadable(Clock::now() + limits_.idle_timeout)) break;
      deadline = Clock::now() + limits_.read_header_timeout;
    }
    strm.SetDeadline(deadline);
    bool closing;
    {
      std::lock_guard lock(mu_);
      closing = shutdown_;
    }
    bool connection_closed = false;
    // The hook runs once the headers are parsed: from then on (body,
    // handler, response) no limit applies. A request with neither
    // Content-Length nor Transfer-Encoding has no body (HTTP/1.1 message
    // length rules), but httplib would read one of a POST, PUT, PATCH or
    // DELETE until the client closes the connection: a bare
    // `curl -X POST` would wait for ever. Such a request is given its
    // length, zero, before httplib reads the body.
    bool ok = process_request(strm, closing, connection_closed, [&strm](httplib::Request& req) {
      strm.SetDeadline(std::nullopt);
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        req.set_header("Content-Length", "0");
      }
    });
    if (!ok || connection_closed || closing || strm.timed_out()) break;
  }
  {
    std::lock_guard lock(mu_);
    conns_.erase(fd);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace gxr::api_server::internal
