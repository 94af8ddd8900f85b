// The gRPC listener in front of a real gRPC server: within the test's own
// descriptor budget, silent connections that fill the budget are closed, so
// a call is served again while their clients still hold them; a connection
// is handed to gRPC only once its client has acknowledged the settings, and
// one whose client ends its side first is closed at once.

#include "src/internal/gateway/listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/raw_http2.h"

namespace gxr::gateway {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;
constexpr rlim_t kBudget = 256;

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own
}

// Lowers the soft descriptor limit for the test's life.
struct SmallBudget {
  rlimit old{};
  bool ok = false;
  SmallBudget() {
    if (::getrlimit(RLIMIT_NOFILE, &old) != 0 || old.rlim_max < kBudget) return;
    rlimit small = old;
    small.rlim_cur = kBudget;
    ok = ::setrlimit(RLIMIT_NOFILE, &small) == 0;
  }
  ~SmallBudget() {
    if (ok) ::setrlimit(RLIMIT_NOFILE, &old);
  }
};

// Reads `fd` until the peer closes it (true) or `deadline` passes (false).
bool ReadsToEnd(int fd, std::chrono::steady_clock::time_point deadline) {
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

// A listener in front of a gRPC server that answers every call
// UNIMPLEMENTED; the listener is stopped and the server shut down at the
// end, also when an assertion ends the test early.
class ServedListener {
 public:
  // `idle`: how long gRPC keeps an idle connection (BoundConnections).
  explicit ServedListener(std::chrono::milliseconds idle = Listener::kMaxConnectionIdle) {
    auto listener = Listener::Listen("127.0.0.1", "0");
    EXPECT_TRUE(listener.ok()) << listener.error().ToString();
    if (!listener.ok()) return;
    listener_ = std::move(listener).value();
    grpc::ServerBuilder builder;
    Listener::BoundConnections(builder, idle);
    builder.RegisterCallbackGenericService(&any_);
    server_ = builder.BuildAndStart();
    EXPECT_NE(server_, nullptr);
  }
  ~ServedListener() {
    if (listener_ != nullptr) listener_->Stop();
    if (server_ != nullptr) {
      server_->Shutdown(std::chrono::system_clock::now() + 1s);
      server_->Wait();
    }
  }
  bool ok() const { return listener_ != nullptr && server_ != nullptr; }
  // Hands the listener's connections to the server from now on.
  void Serve(std::chrono::milliseconds handshake) { listener_->Serve(*server_, handshake); }
  int port() const { return listener_->port(); }

 private:
  grpc::CallbackGenericService any_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<grpc::Server> server_;
};

TEST(ListenerTest, SilentConnectionsGiveTheirDescriptorsBack) {
  ServedListener served(/*idle=*/1s);
  ASSERT_TRUE(served.ok());
  SmallBudget budget;
  ASSERT_TRUE(budget.ok);
  served.Serve(/*handshake=*/1s);

  // Each accepted connection takes two of the process's descriptors (the
  // test's and the server's): enough of them to reach the listener's
  // bound, and a few more that it refuses.
  const size_t limit = kBudget - Listener::Reserve(kBudget);
  const size_t silent = (limit - OpenDescriptors()) / 2 + 8;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(served.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> held;
  for (size_t i = 0; i < silent; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << i;
  }

  // Served although the silent connections are still held by the test.
  grpc::ChannelArguments quick;
  quick.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  quick.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  quick.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  grpc::GenericStub stub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(served.port()),
                                                   grpc::InsecureChannelCredentials(), quick));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  ctx.set_wait_for_ready(true);
  grpc::Slice empty("");
  grpc::ByteBuffer req(&empty, 1);
  grpc::ByteBuffer resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/gxr.Test/Call", grpc::StubOptions(), &req, &resp,
                 [&done](grpc::Status st) { done.set_value(std::move(st)); });
  std::future<grpc::Status> status = done.get_future();
  ASSERT_EQ(status.wait_for(2 * kWait), std::future_status::ready);
  const grpc::Status st = status.get();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
  // Every silent connection was closed by the server: refused, or silent
  // through its handshake.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  size_t open = 0;
  for (int fd : held) open += !ReadsToEnd(fd, deadline);
  EXPECT_EQ(open, 0u);

  for (int fd : held) ::close(fd);
}

// What a client sends first decides whether its connection goes to gRPC.
TEST(ListenerTest, HandsOverOnlyConnectionsThatAcknowledgeTheSettings) {
  using testsupport::RawHttp2;
  ServedListener served;
  ASSERT_TRUE(served.ok());
  served.Serve(/*handshake=*/1s);

  std::string streams;  // more than the bytes a client may send first
  for (uint32_t id = 1; streams.size() <= Listener::kHandshakeBytes; id += 2) {
    streams += RawHttp2::Headers(id, "/gxr.Test/Call");
  }
  const std::string call = RawHttp2::Headers(1, "/gxr.Test/Call") + RawHttp2::Message(1, "");
  const std::string hello = RawHttp2::Preface() + RawHttp2::Settings(false);
  const std::string ack = RawHttp2::Settings(true);
  struct Case {
    const char* name;
    std::string first;  // what the client sends
    bool served;        // its call is answered; otherwise the connection is closed
  };
  const std::vector<Case> cases = {
      {"acknowledges", hello + ack + call, true},
      {"acknowledges after its first call", hello + call + ack, true},
      {"acknowledges in pieces", "", true},
      {"sends nothing", "", false},
      {"stops within the preface", hello.substr(0, 10), false},
      {"never acknowledges", hello + call, false},
      {"sends too much before acknowledging", hello + streams + ack, false},
      {"speaks HTTP/1.1", "GET / HTTP/1.1\r\nHost: gateway\r\n\r\n", false},
      {"sends a frame larger than the largest", hello + std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x01", 9) + ack,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp2 client(served.port());
    ASSERT_TRUE(client.connected());
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    if (std::string(c.name) == "acknowledges in pieces") {
      // Each piece wakes the listener, which waits for the rest.
      const std::string all = hello + ack + call;
      for (size_t at = 0; at < all.size(); at += 7) {
        ASSERT_TRUE(client.Send(all.substr(at, 7)));
      }
    } else {
      ASSERT_TRUE(client.Send(c.first));
    }
    if (c.served) {
      EXPECT_EQ(client.WaitCall(1, deadline), RawHttp2::Outcome::kEnded);
    } else {
      EXPECT_TRUE(client.WaitClosed(deadline));
    }
  }

}

// The CPU time the accepting thread has spent so far, in clock ticks; -1
// when it is not found.
long AcceptThreadTicks() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != kAcceptThreadName) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // After the name in parentheses: state, then fields 4 to 13, then the
    // user and system times.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i) rest >> field;
    long user = 0, system = 0;
    rest >> user >> system;
    return user + system;
  }
  return -1;
}

// A client that ends its side during the handshake can never acknowledge:
// its connection is closed at once, not at the handshake's deadline, and
// the wait spent no CPU on it (its queued bytes keep its socket readable).
TEST(ListenerTest, HalfClosedHandshakeIsClosedAtOnce) {
  using testsupport::RawHttp2;
  ServedListener served;
  ASSERT_TRUE(served.ok());
  // Far beyond the test's safety net: a connection closed within it was
  // closed for its client's end.
  served.Serve(/*handshake=*/std::chrono::hours(1));

  const std::string hello = RawHttp2::Preface() + RawHttp2::Settings(false);
  // A client that waits meanwhile, with part of the preface sent, is kept.
  RawHttp2 waiting(served.port());
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.Send(hello.substr(0, 10)));
  struct Case {
    const char* name;
    std::string first;  // what the client sends before it ends its side
  };
  for (const Case& c : std::vector<Case>{{"nothing", ""},
                                         {"part of the preface", hello.substr(0, 10)},
                                         {"preface and settings", hello},
                                         {"a call", hello + RawHttp2::Headers(1, "/gxr.Test/Call")}}) {
    SCOPED_TRACE(c.name);
    RawHttp2 client(served.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.first));
    ASSERT_TRUE(client.EndSending());
    EXPECT_TRUE(client.WaitClosed(std::chrono::steady_clock::now() + kWait));
  }
  // Polling the readable sockets over and over would have spent the whole
  // wait; a few scheduler ticks (10 ms each) are the poll calls themselves.
  const long ticks = AcceptThreadTicks();
  EXPECT_GE(ticks, 0);
  EXPECT_LT(ticks, 50);
  // The waiting client still waits: its handshake has not failed.
  ASSERT_TRUE(waiting.Send(hello.substr(10) + RawHttp2::Settings(true) + RawHttp2::Headers(1, "/gxr.Test/Call") +
                           RawHttp2::Message(1, "")));
  EXPECT_EQ(waiting.WaitCall(1, std::chrono::steady_clock::now() + kWait), RawHttp2::Outcome::kEnded);

}

}  // namespace
}  // namespace gxr::gateway
