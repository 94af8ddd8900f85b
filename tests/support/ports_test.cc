// How tests own their ports: a held port stays out of everyone else's reach
// while servers on it come and go, a stopped scripted server keeps its port
// that way, and the port a program reports is read back from its output.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/bxp_test_server.h"
#include "tests/support/child_process.h"
#include "tests/support/held_port.h"

namespace gxr::testsupport {
namespace {

using namespace std::chrono_literals;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A socket with the given options bound to the port: 0, or the errno of
// the failed bind. The socket is closed by the caller when bound.
int Bind(uint16_t port, std::vector<int> options, int* fd_out) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  for (int o : options) ::setsockopt(fd, SOL_SOCKET, o, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  *fd_out = fd;
  return 0;
}

// 0 when a connection to the port is accepted, else the connect's errno.
int Dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

// The listeners of the programs and doubles set SO_REUSEADDR (gRPC's also
// SO_REUSEPORT): each binds the held port, serves, and after it closed the
// port is refused and still nobody else's.
TEST(HeldPort, ServersComeAndGoOnIt) {
  const HeldPort held;
  ASSERT_NE(held.port(), 0);
  EXPECT_EQ(Dial(held.port()), ECONNREFUSED);
  const std::vector<std::vector<int>> listeners = {{SO_REUSEADDR}, {SO_REUSEADDR, SO_REUSEPORT}, {SO_REUSEADDR}};
  for (const std::vector<int>& options : listeners) {
    SCOPED_TRACE(options.size());
    int fd = -1;
    ASSERT_EQ(Bind(held.port(), options, &fd), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    EXPECT_EQ(Dial(held.port()), 0);
    ::close(fd);
    EXPECT_EQ(Dial(held.port()), ECONNREFUSED);
    // A socket that does not ask to share cannot take it.
    int other = -1;
    EXPECT_EQ(Bind(held.port(), {}, &other), EADDRINUSE);
    if (other >= 0) ::close(other);
  }
}

// A scripted server keeps its port while stopped: no other socket can take
// it before the server starts again on the same address.
TEST(HeldPort, StoppedServerKeepsItsPort) {
  testsupport::BxpTestServer server;
  ASSERT_TRUE(server.Start().ok());
  const uint16_t port = server.port();
  const std::string address = server.Address();
  EXPECT_EQ(Dial(port), 0);
  for (int round = 0; round < 2; ++round) {
    server.Stop();
    EXPECT_EQ(Dial(port), ECONNREFUSED);
    int other = -1;
    EXPECT_EQ(Bind(port, {}, &other), EADDRINUSE);
    if (other >= 0) ::close(other);
    ASSERT_TRUE(server.Start().ok());
    EXPECT_EQ(server.Address(), address);
    EXPECT_EQ(Dial(port), 0);
  }
}

TEST(ListenPort, ReadsTheReportedPort) {
  const std::string kText = "listening at ";
  struct Case {
    const char* name;
    std::string output;
    size_t nth;
    int port;  // 0: none (yet)
  };
  const std::vector<Case> cases = {
      {"json entry", R"({"level":"info","msg":"HTTP API server listening at 127.0.0.1:40123","ts":1})" "\n", 1,
       40123},
      {"console line", "2026-01-01T00:00:00Z\tINFO\tlistening at localhost:8080\n", 1, 8080},
      {"bracketed host", "listening at [::1]:9000\n", 1, 9000},
      {"the second report", "listening at 127.0.0.1:1000\nlistening at 127.0.0.1:2000\n", 2, 2000},
      {"a report not made yet", "listening at 127.0.0.1:1000\n", 2, 0},
      {"a line still being written", "listening at 127.0.0.1:400", 1, 0},
      {"no port", "listening at 127.0.0.1\n", 1, 0},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Write("out.log", c.output);
    EXPECT_EQ(ListenPort(file, kText, 0ms, c.nth), c.port);
  }
}

}  // namespace
}  // namespace gxr::testsupport
