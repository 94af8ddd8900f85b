#include "src/internal/gateway/listener.h"

#include <fmt/format.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "src/internal/api_server/api_server.h"

namespace gxr::gateway {
namespace {

// How long an accept that failed for want of descriptors or memory waits
// before it is tried again.
constexpr int kRetryAcceptMs = 100;

// The reserve holds the control API's connections and as many again for the
// sources' connections and the log.
static_assert(Listener::kReserveFloor >= 2 * api_server::Limits{}.max_connections);

std::string Errno(int err) { return std::strerror(err); }

// HTTP/2 (RFC 9113): what a client sends first, and the frames the
// handshake looks at.
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeader = 9;
constexpr uint8_t kSettingsFrame = 0x4;
constexpr uint8_t kAckFlag = 0x1;
constexpr uint16_t kMaxConcurrentStreams = 0x3;
// The largest frame a client may send before the settings change it.
constexpr size_t kDefaultMaxFrame = 16384;

// The server's first frame: SETTINGS with the stream bound gRPC sends too.
std::string ServerSettings() {
  const uint32_t streams = Listener::kMaxStreamsPerConnection;
  const unsigned char frame[] = {0, 0, 6, kSettingsFrame, 0, 0, 0, 0, 0,
                                 0, kMaxConcurrentStreams,
                                 static_cast<unsigned char>(streams >> 24), static_cast<unsigned char>(streams >> 16),
                                 static_cast<unsigned char>(streams >> 8), static_cast<unsigned char>(streams)};
  return std::string(reinterpret_cast<const char*>(frame), sizeof(frame));
}

enum class Handshake { kWaiting, kAcknowledged, kNotHttp2 };

// Reads a client's first bytes: the preface, then whole frames up to its
// acknowledgement of the server's settings.
Handshake ReadHandshake(std::string_view bytes) {
  if (bytes.substr(0, kClientPreface.size()) != kClientPreface.substr(0, bytes.size())) return Handshake::kNotHttp2;
  size_t at = kClientPreface.size();
  while (bytes.size() >= at + kFrameHeader) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    const size_t length = (size_t{byte(0)} << 16) | (size_t{byte(1)} << 8) | byte(2);
    if (length > kDefaultMaxFrame) return Handshake::kNotHttp2;
    if (byte(3) == kSettingsFrame && (byte(4) & kAckFlag) != 0) {
      return length == 0 ? Handshake::kAcknowledged : Handshake::kNotHttp2;
    }
    at += kFrameHeader + length;
  }
  return Handshake::kWaiting;
}

// A connection in its handshake, owned by the accepting thread.
struct Pending {
  int fd;
  sockaddr_storage addr;
  socklen_t len;
  gxr::PeerAddress peer;  // of addr
  std::chrono::steady_clock::time_point deadline;
};

// Closes a descriptor when it goes out of scope, unless released.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, const std::string& port) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const bool v6 = name.find(':') != std::string::npos;
  const std::string address = (v6 ? "[" + name + "]" : name) + ":" + port;
  auto fail = [&](const std::string& what) {
    return Error(Code::kUnavailable, fmt::format("listen tcp{} {}: {}", v6 ? "6" : "4", address, what));
  };
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
      std::stoi(port) > 65535) {
    return fail("invalid port");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(std::string("lookup: ") + ::gai_strerror(rc));
  }
  // IPv4 first, as the address was always read.
  const addrinfo* ai = found;
  for (const addrinfo* p = found; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      ai = p;
      break;
    }
  }
  Fd sock{::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    const int err = errno;
    ::freeaddrinfo(found);
    return fail("socket: " + Errno(err));
  }
  // Rebinding an address whose old connections linger is fine; sharing it
  // with a listener that is alive is not (no SO_REUSEPORT).
  const int one = 1;
  ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const int bound = ::bind(sock.fd, ai->ai_addr, ai->ai_addrlen);
  const int bind_err = errno;
  ::freeaddrinfo(found);
  if (bound != 0) return fail("bind: " + Errno(bind_err));
  if (::listen(sock.fd, SOMAXCONN) != 0) return fail("listen: " + Errno(errno));

  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return fail("getsockname: " + Errno(errno));
  }
  const int bound_port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                                     : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return fail("eventfd: " + Errno(errno));
  const int fd = sock.Release();
  return std::unique_ptr<Listener>(new Listener(fd, wake.Release(), bound_port));
}

Listener::~Listener() {
  Stop();
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_);
}

size_t Listener::Reserve(size_t budget) {
  return std::min(std::clamp(budget / 8, kReserveFloor, kReserveCap), budget / 2);
}

void Listener::BoundConnections(grpc::ServerBuilder& builder, std::chrono::milliseconds idle) {
  // gRPC applies no handshake deadline to connections handed over by
  // descriptor (the listener's own handshake does), but its idle timer
  // starts with the connection.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(idle.count()));
  // A client that opens more streams than this, once it has acknowledged
  // the settings, loses its connection.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  // The builder keeps a reference, and so does the server.
  grpc::ResourceQuota quota("gxr-gateway");
  quota.Resize(kMemoryQuota);
  builder.SetResourceQuota(quota);
}

gxr::PeerAddress Listener::PeerAddress(std::string_view peer) const {
  std::lock_guard lock(handed_mu_);
  int fd = -1;
  if (const Handed* h = Find(peer, &fd)) return h->peer;
  return gxr::PeerAddress::FromGrpcPeer(peer);
}

bool Listener::CloseConnection(std::string_view peer) const {
  std::lock_guard lock(handed_mu_);
  int fd = -1;
  Handed* h = Find(peer, &fd);
  if (h == nullptr || h->closed) return false;
  // The descriptor is gRPC's while a call on it is in flight; that it still
  // holds the connection accepted from this client is checked all the same,
  // so that a caller that is late never cuts another socket.
  sockaddr_storage now{};
  socklen_t len = sizeof(now);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&now), &len) != 0 || len != h->len ||
      std::memcmp(&now, &h->addr, len) != 0) {
    return false;
  }
  h->closed = ::shutdown(fd, SHUT_RDWR) == 0;
  return h->closed;
}

Listener::Handed* Listener::Find(std::string_view peer, int* fd) const {
  if (!peer.starts_with("fd:")) return nullptr;
  const std::string_view digits = peer.substr(3);
  if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return nullptr;
  *fd = std::stoi(std::string(digits));
  auto it = handed_.find(*fd);
  return it == handed_.end() ? nullptr : &it->second;
}

void Listener::Serve(grpc::Server& server, std::chrono::milliseconds handshake) {
  rlimit lim{};
  size_t budget = INT_MAX;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    budget = std::min<size_t>(lim.rlim_cur, INT_MAX);
  }
  const size_t reserve = Reserve(budget);
  const size_t limit = budget > reserve ? budget - reserve : 0;
  log::L().Info("gRPC connections bounded", log::Uint("descriptor budget", budget), log::Uint("kept free", reserve));
  thread_ = std::jthread([this, &server, limit, handshake] {
    pthread_setname_np(pthread_self(), kAcceptThreadName);
    Accept(server, limit, handshake);
  });
}

void Listener::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof(one));
  thread_.join();
  ::close(fd_);
  fd_ = -1;
}

void Listener::HandOver(grpc::Server& server, int conn, const sockaddr_storage& addr, socklen_t len,
                        const gxr::PeerAddress& peer) {
  // gRPC's reads wake for any byte again.
  const int one = 1;
  ::setsockopt(conn, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof(one));
  ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  {
    std::lock_guard lock(handed_mu_);
    handed_[conn] = Handed{addr, len, peer};
  }
  grpc::AddInsecureChannelFromFd(&server, conn);
}

void Listener::Accept(grpc::Server& server, size_t limit, std::chrono::milliseconds handshake) {
  using std::chrono::steady_clock;
  const std::string settings = ServerSettings();
  // Connections in their handshake, the oldest (the first deadline) first.
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  std::string peek(kHandshakeBytes, '\0');
  // Connections refused since the last one accepted; a stretch of refusals
  // is logged at its start and at its end.
  uint64_t refused = 0;
  bool starved = false;
  // After an accept failed for want of descriptors or memory, none is tried
  // before this.
  steady_clock::time_point paused_until{};
  for (;;) {
    const auto now = steady_clock::now();
    const bool paused = now < paused_until;
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({paused ? -1 : fd_, POLLIN, 0});  // poll skips a negative descriptor
    // A client that ends its side (POLLRDHUP) can send nothing more: with
    // bytes still queued its socket stays readable, so that is looked for
    // apart from the bytes.
    for (const Pending& p : pending) fds.push_back({p.fd, POLLIN | POLLRDHUP, 0});
    auto next = steady_clock::time_point::max();
    if (paused) next = paused_until;
    if (!pending.empty()) next = std::min(next, pending.front().deadline);
    int timeout = -1;
    if (next != steady_clock::time_point::max()) {
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, {})).count());
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR && errno != ENOMEM) break;
    if (fds[0].revents != 0) break;

    // Handshakes: hand over the connections whose clients acknowledged the
    // settings, close the ones that cannot, keep waiting for the others.
    const auto after = steady_clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      std::string refusal;
      if (const short events = fds[2 + i].revents; events != 0) {
        const ssize_t got = ::recv(p.fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
        const int err = got < 0 ? errno : 0;
        const Handshake h =
            got > 0 ? ReadHandshake(std::string_view(peek.data(), static_cast<size_t>(got))) : Handshake::kWaiting;
        if (h == Handshake::kAcknowledged) {
          HandOver(server, p.fd, p.addr, p.len, p.peer);  // gRPC reads the rest, an end included
          continue;
        }
        // The client ended its side, or the connection failed: no more
        // bytes can come.
        const bool ended = (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || got == 0 ||
                           (got < 0 && err != EAGAIN && err != EINTR);
        if (h == Handshake::kNotHttp2) {
          refusal = "it does not speak HTTP/2";
        } else if (ended) {
          log::L().Debug("gRPC connection ended in its handshake",
                         log::String("peer", p.peer.Text()));
          ::close(p.fd);
          continue;
        } else if (static_cast<size_t>(got) == peek.size()) {
          refusal = fmt::format("it sent {} bytes without acknowledging the server's settings", got);
        } else if (got > 0) {
          // The bytes stay queued for gRPC: wake only once more arrive.
          const int more = static_cast<int>(got) + 1;
          ::setsockopt(p.fd, SOL_SOCKET, SO_RCVLOWAT, &more, sizeof(more));
        }
      }
      if (refusal.empty() && after >= p.deadline) {
        refusal = fmt::format("it did not acknowledge the server's settings within {}ms", handshake.count());
      }
      if (!refusal.empty()) {
        log::L().Warn("gRPC connection closed in its handshake", log::String("peer", p.peer.Text()),
                      log::String("reason", refusal));
        ::close(p.fd);
        continue;
      }
      if (kept != i) pending[kept] = std::move(p);
      ++kept;
    }
    pending.resize(kept);

    if (paused || fds[1].revents == 0) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    const int conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (!starved) log::L().Warn("gRPC listener cannot accept, trying again", log::String("error", Errno(err)));
        starved = true;
        paused_until = steady_clock::now() + std::chrono::milliseconds(kRetryAcceptMs);
      }
      // Anything else (the peer gave up, a signal) concerns one connection.
      continue;
    }
    starved = false;
    // Descriptors are handed out lowest first: this one's number is how
    // many the process holds below it.
    if (static_cast<size_t>(conn) >= limit) {
      ::close(conn);
      if (refused++ == 0) {
        log::L().Warn("gRPC connection refused: too many connections for the descriptor limit",
                      log::Uint("descriptors", limit));
      }
      continue;
    }
    if (refused != 0) {
      log::L().Info("gRPC connections accepted again", log::Uint("refused", refused));
      refused = 0;
    }
    // A new connection's send buffer is empty: the frame goes out whole.
    if (::send(conn, settings.data(), settings.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(settings.size())) {
      ::close(conn);
      continue;
    }
    pending.push_back(Pending{conn, addr, len, gxr::PeerAddress::FromSockaddr(addr), steady_clock::now() + handshake});
  }
  for (const Pending& p : pending) ::close(p.fd);
}

}  // namespace gxr::gateway
