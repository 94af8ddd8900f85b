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
#include "base/peer_address.h"
#include "log/logger.h"
#include "src/internal/api_server/internal/conn_stream.h"

namespace gxr::api_server::internal {
namespace {

// A refused request carries its answer to the route handler in this header
// (set by the screening, after any header of that name from the client has
// been dropped): "<status> <text>".
constexpr char kRefusalHeader[] = "Gxr-Refusal";

// Reads and drops what the client sent and the server did not read (at
// most 64 KiB), without waiting: closing a socket with unread input resets
// the connection, which can lose the answer just sent.
void DropPending(int fd) {
  char scratch[4096];
  for (size_t left = 64 * 1024; left > 0;) {
    const ssize_t n = ::recv(fd, scratch, std::min(sizeof(scratch), left), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left -= static_cast<size_t>(n);
  }
}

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
    : dispatch_(std::move(dispatch)),
      limits_(limits),
      slots_(limits.max_connections, limits.max_connections_per_peer) {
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
  // Only what httplib writes into its answers' Keep-Alive header: the
  // connection loop below enforces both.
  set_keep_alive_max_count(limits.max_requests_per_connection);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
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
                 fmt::format("listen tcp {}: lookup {}: {}", address_, hp.host, ::gai_strerror(gai)));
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
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    int err = errno;
    if (fd >= 0) {
      backoff = std::chrono::milliseconds(0);
      StartConnection(fd, peer);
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
  for (const auto& [id, fd] : conns_) ::shutdown(fd, SHUT_RDWR);
  cv_.notify_all();
}

void HttpServer::StartConnection(int fd, const sockaddr_storage& peer) {
  std::lock_guard lock(mu_);
  if (shutdown_) {
    ::close(fd);
    return;
  }
  const ConnectionSlots::Admission admission = slots_.Admit(PeerAddress::FromSockaddr(peer).ShareKey());
  if (admission.verdict != ConnectionSlots::Verdict::kAdmitted) {
    // Refused without a thread: a short answer that fits the socket buffer
    // (never blocks the accept loop), then the end of the connection.
    static const std::string kTooMany = ClosingAnswer(503, "Service Unavailable", "503 too many connections");
    static const std::string kTooManyFromPeer =
        ClosingAnswer(503, "Service Unavailable", "503 too many connections from this address");
    const std::string& answer =
        admission.verdict == ConnectionSlots::Verdict::kTooManyFromPeer ? kTooManyFromPeer : kTooMany;
    (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    DropPending(fd);
    ::close(fd);
    return;
  }
  if (admission.evicted) {
    // The waiting connection whose slot the new one took: its thread wakes
    // (reads see the end of the stream once the bytes already received are
    // read) and ends, answering 503 when a request had begun. Writing stays
    // possible for that answer.
    ::shutdown(conns_.at(*admission.evicted), SHUT_RD);
  }
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();  // the thread has left ServeConnection; it ends at once
    threads_.erase(it);
  }
  finished_.clear();
  const uint64_t id = admission.id;
  conns_.emplace(id, fd);
  try {
    threads_.emplace(id, std::thread([this, fd, id] {
                       ServeConnection(id, fd);
                       std::lock_guard l(mu_);
                       finished_.push_back(id);
                     }));
  } catch (const std::system_error&) {
    // No thread for it: drop the connection rather than the server.
    conns_.erase(id);
    slots_.Release(id);
    ::close(fd);
  }
}

void HttpServer::SetWaiting(uint64_t id) {
  std::lock_guard lock(mu_);
  slots_.SetWaiting(id);
}

bool HttpServer::SetBusy(uint64_t id) {
  std::lock_guard lock(mu_);
  return slots_.SetBusy(id);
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

void HttpServer::ServeConnection(uint64_t id, int fd) {
  ConnStream strm(fd, limits_.write_timeout);
  // From then on the next answer ends the connection.
  const TimePoint retire_at = Clock::now() + limits_.max_connection_age;
  // The first request's line and headers are due within the limit counted
  // from the accept; later ones from their first byte, which must come
  // within the idle limit.
  TimePoint deadline = Clock::now() + limits_.read_header_timeout;
  size_t requests = 0;
  bool evicted = false;
  for (bool first = true;; first = false) {
    if (!first) {
      // Waiting for the next request: the slot may go to a new connection
      // meanwhile (it is admitted waiting for its first one).
      SetWaiting(id);
      // Not cut short by the connection's age: a request the client sends
      // meanwhile is answered (with "Connection: close") rather than lost
      // to a close it could not see coming.
      if (!strm.HasBuffered() && !strm.WaitReadable(Clock::now() + limits_.idle_timeout)) break;
      deadline = Clock::now() + limits_.read_header_timeout;
    }
    ConnStream::Head head = strm.ReadHead(limits_.max_header_bytes, deadline);
    if (!SetBusy(id)) {
      evicted = true;
      break;
    }
    if (head == ConnStream::Head::kEnded) break;
    if (head == ConnStream::Head::kTooLarge || strm.HeaderCount() > limits_.max_header_count) {
      static constexpr std::string_view kText = "431 request header fields too large";
      LogRefusal(kText, nullptr);
      strm.SendAll(ClosingAnswer(431, "Request Header Fields Too Large", kText));
      break;
    }
    // Earlier answers the client has not taken within the write limit: a
    // client that pipelines requests without reading the answers.
    if (strm.AnswersOverdue()) break;
    bool closing;
    {
      std::lock_guard lock(mu_);
      closing = shutdown_;
    }
    // The last request of this connection, by count or age: its answer says
    // "Connection: close", so the client opens a new connection for the
    // next one (competing for a slot like everybody else).
    const bool last = ++requests >= limits_.max_requests_per_connection || Clock::now() >= retire_at;
    bool connection_closed = false;
    bool refused = false;
    bool has_body = false;
    // The hook runs once httplib has parsed the head, before it reads a
    // body: the request is screened, and an accepted one's body is read
    // within the body limits.
    bool ok = process_request(strm, closing || last, connection_closed, [&](httplib::Request& req) {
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
    if (!ok || connection_closed || closing || last || refused || strm.timed_out()) break;
    // httplib reads no body for some methods (GET, HEAD, ...): one left
    // unread must not be taken for the next request.
    if (has_body && strm.limited_read() == 0) break;
  }
  {
    std::lock_guard lock(mu_);
    slots_.Release(id);
    conns_.erase(id);
  }
  if (evicted && strm.HasBuffered()) {
    // A request had begun (its head whole or in part) when the slot was
    // taken: it is answered, never dropped without a word.
    static const std::string kGivenAway = ClosingAnswer(503, "Service Unavailable", "503 too many connections");
    strm.SendNow(kGivenAway);
  }
  if (strm.write_timed_out()) {
    // The client does not read: what is left of the answer could never be
    // delivered, and a graceful close would keep it in the kernel for
    // minutes. Reset the connection instead.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  } else {
    ::shutdown(fd, SHUT_WR);
    DropPending(fd);
  }
  ::close(fd);
}

}  // namespace gxr::api_server::internal
