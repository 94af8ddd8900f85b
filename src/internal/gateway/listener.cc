#include "src/internal/gateway/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

#include "log/logger.h"

namespace gxr::gateway {
namespace {

// How long an accept that failed for want of descriptors or memory waits
// before it is tried again.
constexpr int kRetryAcceptMs = 100;

std::string Errno(int err) { return std::strerror(err); }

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

size_t Listener::Reserve(size_t budget) { return std::clamp<size_t>(budget / 8, 16, 1024); }

void Listener::BoundConnections(grpc::ServerBuilder& builder, std::chrono::milliseconds idle) {
  // gRPC applies no handshake deadline to connections handed over by
  // descriptor, but its idle timer starts with the connection.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(idle.count()));
}

void Listener::Serve(grpc::Server& server) {
  rlimit lim{};
  size_t budget = INT_MAX;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    budget = std::min<size_t>(lim.rlim_cur, INT_MAX);
  }
  const size_t reserve = Reserve(budget);
  const size_t limit = budget > reserve ? budget - reserve : 0;
  log::L().Info("gRPC connections bounded", log::Uint("descriptor budget", budget), log::Uint("kept free", reserve));
  thread_ = std::jthread([this, &server, limit] { Accept(server, limit); });
}

void Listener::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof(one));
  thread_.join();
  ::close(fd_);
  fd_ = -1;
}

bool Listener::Wait(bool pause) {
  pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, pause ? 1 : 2, pause ? kRetryAcceptMs : -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) return false;
    return true;
  }
}

void Listener::Accept(grpc::Server& server, size_t limit) {
  // Connections refused since the last one accepted; a stretch of refusals
  // is logged at its start and at its end.
  uint64_t refused = 0;
  bool starved = false;
  bool pause = false;
  while (Wait(pause)) {
    pause = false;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (!starved) log::L().Warn("gRPC listener cannot accept, trying again", log::String("error", Errno(err)));
        starved = true;
        pause = true;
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
    const int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    grpc::AddInsecureChannelFromFd(&server, conn);
  }
}

}  // namespace gxr::gateway
