#include "src/internal/api_server/internal/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/context.h"
#include "log/logger.h"

namespace gxr::api_server::internal {
namespace {

constexpr size_t kReadChunk = 4096;

// A refused request carries its answer to the route handler in this header
// (set by the screening, after any header of that name from the client has
// been dropped): "<status> <text>".
constexpr char kRefusalHeader[] = "Gxr-Refusal";

// A connection as httplib sees it. Its own read of a request's head comes
// first (ReadHead); httplib then parses the head from the buffer. Reads
// honour the deadline and byte budget set for the current part of a request;
// an answer must be written within the write limit, counted from its first
// byte (the first write after a read).
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, std::chrono::milliseconds write_timeout) : fd_(fd), write_timeout_(write_timeout) {}

  enum class Head { kComplete, kTooLarge, kEnded };
  // Buffers the next request's line and headers, which must end (an empty
  // line) within `max_bytes` and before `deadline`. kEnded: the peer closed,
  // an error, or the deadline passed (timed_out()).
  Head ReadHead(size_t max_bytes, TimePoint deadline) {
    write_deadline_.reset();
    deadline_ = deadline;
    budget_.reset();
    while (true) {
      std::string_view pending(buf_.data() + off_, buf_.size() - off_);
      size_t end = pending.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        std::string_view head = pending.substr(0, end + 4);
        // Every line ends in '\n': the request line, the headers, the empty line.
        header_count_ = static_cast<size_t>(std::count(head.begin(), head.end(), '\n')) - 2;
        return head.size() > max_bytes ? Head::kTooLarge : Head::kComplete;
      }
      // An end found later would lie beyond the cap.
      if (pending.size() >= max_bytes) return Head::kTooLarge;
      if (Fill() <= 0) return Head::kEnded;
    }
  }
  // The number of headers in the head ReadHead found.
  size_t HeaderCount() const { return header_count_; }

  // From now on reads end at `deadline` and hand out at most `budget` bytes;
  // asking for more marks the stream over_budget.
  void LimitReads(TimePoint deadline, size_t budget) {
    deadline_ = deadline;
    budget_ = budget;
    limited_read_ = 0;
  }
  // The bytes read since LimitReads.
  size_t limited_read() const { return limited_read_; }
  // A read asked for more than its budget. What httplib writes afterwards
  // (its answer to a broken body) is dropped: the connection answers for
  // itself with Send.
  bool over_budget() const { return over_budget_; }
  bool timed_out() const { return timed_out_; }
  bool write_timed_out() const { return write_timed_out_; }
  bool HasBuffered() const { return off_ < buf_.size(); }

  // Waits until `deadline` for the socket to have data, an end of stream or
  // an error to report; false when the deadline passed first.
  bool WaitReadable(TimePoint deadline) const { return PollFor(POLLIN, deadline); }

  bool is_readable() const override { return HasBuffered() || PollFor(POLLIN, deadline_); }
  bool is_writable() const override { return PollFor(POLLOUT, WriteDeadline()); }

  ssize_t read(char* ptr, size_t size) override {
    write_deadline_.reset();  // an answer that follows counts from its first byte
    if (budget_) {
      if (*budget_ == 0) {
        over_budget_ = true;
        return -1;
      }
      size = std::min(size, *budget_);
    }
    if (!HasBuffered()) {
      ssize_t n = Fill();
      if (n <= 0) return n;
    }
    size_t n = std::min(size, buf_.size() - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    if (budget_) {
      *budget_ -= n;
      limited_read_ += n;
    }
    return static_cast<ssize_t>(n);
  }

  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override {
    if (over_budget_) return static_cast<ssize_t>(size);  // dropped: see over_budget()
    return Send(ptr, size);
  }

  // Writes within the write limit; -1 once it has passed (write_timed_out).
  ssize_t Send(const char* ptr, size_t size) {
    TimePoint deadline = WriteDeadline();
    while (true) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!PollFor(POLLOUT, deadline)) {
        if (Clock::now() >= deadline) timed_out_ = write_timed_out_ = true;
        return -1;
      }
    }
  }
  // Sends all of `data` (within the write limit).
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = Send(data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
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

  // Reads what the socket has (waiting until the read deadline) into the
  // buffer; the count read, 0 at the end of the stream, -1 on an error or
  // the deadline (timed_out).
  ssize_t Fill() {
    if (!PollFor(POLLIN, deadline_)) {
      if (deadline_ && Clock::now() >= *deadline_) timed_out_ = true;
      return -1;
    }
    buf_.erase(0, off_);
    off_ = 0;
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.data() + old, kReadChunk, 0);
    } while (n < 0 && errno == EINTR);
    buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return n;
  }

  TimePoint WriteDeadline() const {
    if (!write_deadline_) write_deadline_ = Clock::now() + write_timeout_;
    return *write_deadline_;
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
  const std::chrono::milliseconds write_timeout_;
  std::string buf_;       // bytes read ahead of httplib
  size_t off_ = 0;        // consumed part of buf_
  size_t header_count_ = 0;  // in the head ReadHead found
  std::optional<TimePoint> deadline_;  // of reads
  std::optional<size_t> budget_;       // bytes reads may still hand out
  size_t limited_read_ = 0;            // bytes read within the budget
  mutable std::optional<TimePoint> write_deadline_;  // of the answer being written
  bool timed_out_ = false;
  bool write_timed_out_ = false;
  bool over_budget_ = false;
};

// A complete answer that closes the connection, for the refusals made
// before or instead of httplib's own answer.
std::string ClosingAnswer(int status, std::string_view reason, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}\n",
      status, reason, text.size() + 1, text);
}

// True when `s` is `lower` without regard to case (as httplib compares
// "chunked").
bool EqualsLower(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// How a request says where its body ends, and how large it says the body
// is, checked before any of it is read: a request whose end is in doubt
// cannot be followed by another on the same connection.
std::optional<Refusal> CheckFraming(const httplib::Request& req, size_t max_body_bytes) {
  if (size_t codings = req.get_header_value_count("Transfer-Encoding"); codings > 0) {
    if (codings > 1 || !EqualsLower(req.get_header_value("Transfer-Encoding"), "chunked")) {
      return Refusal{501, "501 not implemented: unsupported transfer coding"};
    }
    if (req.has_header("Content-Length")) {
      return Refusal{400, "400 bad request: both Content-Length and Transfer-Encoding"};
    }
  }
  std::optional<uint64_t> length;
  for (size_t i = 0, n = req.get_header_value_count("Content-Length"); i < n; ++i) {
    // As httplib gives it (without the spaces around it), so that the
    // length checked is the length httplib reads.
    const std::string digits = req.get_header_value("Content-Length", i);
    // At most 18 digits: the value cannot overflow.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Refusal{400, "400 bad request: invalid Content-Length"};
    }
    uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
    if (length && *length != value) return Refusal{400, "400 bad request: conflicting Content-Length"};
    length = value;
  }
  if (length && *length > max_body_bytes) return Refusal{413, "413 request body too large"};
  if (req.has_header("Content-Encoding") &&
      (req.get_header_value_count("Content-Encoding") > 1 ||
       !EqualsLower(req.get_header_value("Content-Encoding"), "identity"))) {
    return Refusal{415, "415 unsupported content coding"};
  }
  return std::nullopt;
}

void LogRefusal(std::string_view reason, const httplib::Request* req) {
  if (req == nullptr) {
    log::L().Warn("HTTP API request refused", log::String("reason", std::string(reason)));
    return;
  }
  log::L().Warn("HTTP API request refused", log::String("reason", std::string(reason)),
                log::String("method", log::PeerText(req->method)), log::String("path", log::PeerText(req->path)),
                log::String("host", log::PeerText(req->get_header_value("Host"))),
                log::String("origin", log::PeerText(req->get_header_value("Origin"))));
}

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

HttpServer::HttpServer(Handler dispatch, Limits limits)
    : dispatch_(std::move(dispatch)), limits_(limits) {
  // Every method reaches the dispatcher, which does the routing; httplib
  // only parses requests and writes responses. A request refused by the
  // screening (ServeConnection) reaches no route: it is answered here.
  Handler all = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header(kRefusalHeader)) {
      const std::string refusal = req.get_header_value(kRefusalHeader);  // "<status> <text>"
      res.status = std::stoi(refusal.substr(0, 3));
      res.set_content(refusal.substr(4) + "\n", "text/plain; charset=utf-8");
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
  if (conns_.size() >= limits_.max_connections && !idle_.empty()) {
    // A keep-alive connection waiting for its next request gives its slot
    // to the new one: otherwise clients that merely keep their connections
    // open would lock every other client out for the whole idle limit. Its
    // thread sees the end at once and leaves.
    auto oldest = idle_.begin();
    ::shutdown(oldest->second, SHUT_RDWR);
    conns_.erase(oldest->second);
    idle_.erase(oldest);
  }
  if (conns_.size() >= limits_.max_connections) {
    // Refused without a thread: a short answer that fits the socket buffer
    // (never blocks the accept loop), then the end of the connection.
    static const std::string kRefusal = ClosingAnswer(503, "Service Unavailable", "too many connections");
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

bool HttpServer::WaitIdle(int fd, const std::function<bool(TimePoint)>& wait_readable) {
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    if (shutdown_ || conns_.count(fd) == 0) return false;
    ticket = next_idle_++;
    idle_.emplace(ticket, fd);
  }
  const bool readable = wait_readable(Clock::now() + limits_.idle_timeout);
  std::lock_guard lock(mu_);
  // Given away to a new connection while it waited: its socket is shut down.
  if (idle_.erase(ticket) == 0) return false;
  return readable;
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

std::optional<Refusal> HttpServer::Screen(httplib::Request& req) const {
  req.headers.erase(kRefusalHeader);  // never taken from the client
  std::optional<Refusal> refusal = CheckHostAndOrigin(req, *self_);
  if (!refusal) refusal = CheckFraming(req, limits_.max_body_bytes);
  if (!refusal) {
    // A request with neither Content-Length nor Transfer-Encoding has no
    // body (HTTP/1.1 message length rules), but httplib would read one of
    // a POST, PUT, PATCH or DELETE until the client closes the connection:
    // such a request is given its length, zero.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      req.set_header("Content-Length", "0");
    }
    // Without a body there is nothing to continue: no interim answer, whose
    // write would start the answer's time limit before the handler runs.
    if (req.get_header_value("Content-Length") == "0") req.headers.erase("Expect");
    return std::nullopt;
  }
  LogRefusal(refusal->text, &req);
  // Answered without a body read and without a route (see the handler),
  // and the connection closed after the answer.
  for (const char* name : {"Content-Length", "Transfer-Encoding", "Content-Encoding", "Expect", "Connection"}) {
    req.headers.erase(name);
  }
  req.set_header("Content-Length", "0");
  req.set_header("Connection", "close");
  req.set_header(kRefusalHeader, fmt::format("{} {}", refusal->status, refusal->text));
  return refusal;
}

void HttpServer::ServeConnection(int fd) {
  ConnStream strm(fd, limits_.write_timeout);
  // The first request's line and headers are due within the limit counted
  // from the accept; later ones from their first byte, which must come
  // within the idle limit.
  TimePoint deadline = Clock::now() + limits_.read_header_timeout;
  for (bool first = true;; first = false) {
    if (!first) {
      if (!strm.HasBuffered() && !WaitIdle(fd, [&](TimePoint until) { return strm.WaitReadable(until); })) {
        break;
      }
      deadline = Clock::now() + limits_.read_header_timeout;
    }
    ConnStream::Head head = strm.ReadHead(limits_.max_header_bytes, deadline);
    if (head == ConnStream::Head::kEnded) break;
    if (head == ConnStream::Head::kTooLarge || strm.HeaderCount() > limits_.max_header_count) {
      static constexpr std::string_view kText = "431 request header fields too large";
      LogRefusal(kText, nullptr);
      strm.SendAll(ClosingAnswer(431, "Request Header Fields Too Large", kText));
      break;
    }
    bool closing;
    {
      std::lock_guard lock(mu_);
      closing = shutdown_;
    }
    bool connection_closed = false;
    bool refused = false;
    bool has_body = false;
    // The hook runs once httplib has parsed the head, before it reads a
    // body: the request is screened, and an accepted one's body is read
    // within the body limits.
    bool ok = process_request(strm, closing, connection_closed, [&](httplib::Request& req) {
      refused = Screen(req).has_value();
      has_body = req.has_header("Transfer-Encoding") || req.get_header_value("Content-Length") != "0";
      strm.LimitReads(Clock::now() + limits_.read_body_timeout, refused ? 0 : limits_.max_body_bytes);
    });
    if (strm.over_budget()) {  // a chunked body past the cap
      static constexpr std::string_view kText = "413 request body too large";
      LogRefusal(kText, nullptr);
      strm.SendAll(ClosingAnswer(413, "Payload Too Large", kText));
      break;
    }
    if (!ok || connection_closed || closing || refused || strm.timed_out()) break;
    // httplib reads no body for some methods (GET, HEAD, ...): one left
    // unread must not be taken for the next request.
    if (has_body && strm.limited_read() == 0) break;
  }
  {
    std::lock_guard lock(mu_);
    conns_.erase(fd);
  }
  if (strm.write_timed_out()) {
    // The client does not read: what is left of the answer could never be
    // delivered, and a graceful close would keep it in the kernel for
    // minutes. Reset the connection instead.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  } else {
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

}  // namespace gxr::api_server::internal
