#include "src/internal/api_server/api_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "log/logger.h"

namespace gxr::api_server {
namespace {

using std::chrono::milliseconds;

// A raw TCP client, for what an HTTP client library would hide.
class RawClient {
 public:
  // Connects to 127.0.0.1:`port` from `from` (another loopback address
  // is another peer to the server), with a receive buffer of
  // `receive_buffer` bytes when not 0 (fixed: no autotuning).
  explicit RawClient(int port, const char* from = nullptr, int receive_buffer = 0) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // The Host header line that names the server.
  std::string HostLine() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  void Send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  // As Send, for a client that goes on when the server has ended the
  // connection: false then.
  bool TrySend(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // One read of at most `max` bytes, waiting up to `timeout`: the count,
  // 0 at the end of the stream (or a reset), -1 when nothing came.
  ssize_t ReadSome(size_t max, milliseconds timeout) {
    if (!Readable(timeout)) return -1;
    std::string buf(max, '\0');
    ssize_t n = ::recv(fd_, buf.data(), max, 0);
    return n < 0 ? 0 : n;
  }
  // Reads what arrives until `until` is part of the text or `timeout`.
  std::string ReadUntil(std::string_view until, milliseconds timeout) {
    std::string out;
    auto deadline = Clock::now() + timeout;
    while (out.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !Readable(left)) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the server closes the connection within `timeout` (all data
  // before the end is skipped).
  bool WaitClosed(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !Readable(left)) return false;
      char buf[4096];
      if (::recv(fd_, buf, sizeof(buf), 0) <= 0) return true;
    }
  }
  // True when the server ends the connection within `timeout`, seen without
  // reading what it sent before (a client that does not read).
  bool WaitEnded(milliseconds timeout) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }
  // True when nothing (not even an end of stream) arrives within `d`.
  bool QuietFor(milliseconds d) { return !Readable(d); }
  // Sends `GET path` and reads its answer until `body` (the route's text).
  std::string Fetch(const std::string& path, std::string_view body) {
    Send("GET " + path + " HTTP/1.1\r\n" + HostLine() + "\r\n");
    return ReadUntil(body, milliseconds(30000));
  }

 private:
  bool Readable(milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }
  int port_;
  int fd_;
  bool connected_ = false;
};

std::string Get(int port, const std::string& path, int* status = nullptr) {
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get(path);
  if (!res) return "<no response>";
  if (status) *status = res->status;
  return res->body;
}

Handler Text(std::string body) {
  return [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); };
}

// Text(body) that counts the requests it answers.
Handler Counted(std::atomic<int>& reached, std::string body) {
  return [&reached, body](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content(body, "text/plain");
  };
}

// Counts events and waits for a number of them.
class Arrivals {
 public:
  void Arrive() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // True once `n` have arrived; false after the safety net's time.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// A route that marks its entry, then holds its request (its connection
// busy) until `release`, and answers "held|".
Handler Held(Arrivals& entered, Notification& release) {
  return [&entered, &release](const httplib::Request&, httplib::Response& res) {
    entered.Arrive();
    release.WaitForNotification();
    res.set_content("held|", "text/plain");
  };
}

// Routes the process logger into memory for the test's lifetime.
class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Settings settings;
    settings.sampling = false;
    auto logger = log::BuildWithSinks(settings, {sink_});
    ASSERT_TRUE(logger.ok());
    previous_ = log::ReplaceGlobals(*logger);
  }
  void TearDown() override { log::ReplaceGlobals(previous_); }

  // Starts `s` on a free loopback port with `limits`, "/" answering "root".
  static void ServeRoot(APIServer& s, const Limits& limits = {}) {
    s.SetLimits(limits);
    s.AddRoute("/", Text("root"));
    ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  }

  // The logged entries with message `msg`.
  std::vector<nlohmann::json> Entries(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : sink_->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger previous_;
};

TEST_F(ApiServerTest, RestartWithNewRoutesAndAddress) {
  APIServer s;
  s.AddRoute("/api/", Text("first"));
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  ASSERT_TRUE(s.started());
  int port1 = s.port();
  ASSERT_NE(port1, 0);
  EXPECT_EQ(Get(port1, "/api/v1/status"), "first");
  int status = 0;
  Get(port1, "/metrics", &status);
  EXPECT_EQ(status, 404);

  // A configuration reload: stop, replace the routes, start again.
  s.Stop();
  EXPECT_FALSE(s.started());
  EXPECT_EQ(s.port(), 0);
  EXPECT_EQ(Entries("HTTP API server closed").size(), 1u);
  s.ClearRoutes();
  s.AddRoute("/api/", Text("second"));
  s.AddRoute("/metrics", Text("m"));
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  int port2 = s.port();
  ASSERT_NE(port2, 0);
  EXPECT_EQ(Get(port2, "/api/x"), "second");
  EXPECT_EQ(Get(port2, "/metrics"), "m");
  if (port2 != port1) {
    EXPECT_FALSE(RawClient(port1).connected());
  }

  // The same address again after a stop.
  s.Stop();
  ASSERT_TRUE(s.Start("127.0.0.1:" + std::to_string(port2)).ok());
  EXPECT_EQ(s.port(), port2);
  EXPECT_EQ(Get(port2, "/api/x"), "second");
  s.Stop();
  EXPECT_EQ(Entries("HTTP API server closed").size(), 3u);
  EXPECT_TRUE(Entries("HTTP API server error").empty());
}

TEST_F(ApiServerTest, StopBeforeStartAndStartTwice) {
  APIServer s;
  s.Stop();  // nothing
  EXPECT_FALSE(s.started());
  s.AddRoute("/api/", Text("ok"));
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  int port = s.port();
  EXPECT_TRUE(s.Start("127.0.0.1:1").ok());  // ignored: already started
  EXPECT_EQ(s.port(), port);
  EXPECT_EQ(Get(port, "/api/"), "ok");
  s.Stop();
  s.Stop();
  EXPECT_EQ(Entries("HTTP API server closed").size(), 1u);
}

// A listening failure is the caller's to report (the programs end on it):
// Start returns it, naming the address, and the server stays stopped.
TEST_F(ApiServerTest, ListenFailuresAreReturnedNamingTheAddress) {
  // Another listener holds the port.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  APIServer s;
  s.AddRoute("/", Text("root"));
  struct Case {
    std::string address;
    std::string error;
  };
  const std::vector<Case> cases = {
      {address, "listen tcp " + address + ": bind: Address already in use"},
      {"no-port", "listen tcp: address no-port: missing port in address"},
      {"host.invalid:8080", "listen tcp host.invalid:8080: lookup host.invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Status st = s.Start(c.address);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().ToString().rfind(c.error, 0), 0u) << st.error().ToString();
    EXPECT_FALSE(s.started());
    EXPECT_EQ(s.port(), 0);
  }
  ::close(other);
  EXPECT_TRUE(Entries("HTTP API server error").empty());
  // Not started: the next Start serves.
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  EXPECT_EQ(Get(s.port(), "/"), "root");
  s.Stop();
}

TEST_F(ApiServerTest, SilentClientIsClosedAfterThreeSeconds) {
  APIServer s;
  ServeRoot(s);
  // Timed from before the connection exists, so the server's own count
  // cannot start earlier; the upper bound leaves room for a loaded machine.
  auto start = Clock::now();
  RawClient silent(s.port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.WaitClosed(milliseconds(30000)));
  auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(2800));
  EXPECT_LT(took, milliseconds(15000));
  // The server itself goes on.
  EXPECT_EQ(Get(s.port(), "/"), "root");
  s.Stop();
}

TEST_F(ApiServerTest, HeaderLimitCountsFromTheAcceptOrTheFirstByte) {
  APIServer s;
  s.SetLimits({.read_header_timeout = milliseconds(300)});
  s.AddRoute("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + req.body, "text/plain");
  });
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  int port = s.port();

  {  // Headers that stop half-way: closed after the limit (timed from
     // before the connection, which the server's count cannot precede).
    auto start = Clock::now();
    RawClient c(port);
    c.Send("GET /echo HTTP/1.1\r\n" + c.HostLine());
    EXPECT_TRUE(c.WaitClosed(milliseconds(30000)));
    EXPECT_GE(Clock::now() - start, milliseconds(250));
  }
  {  // Complete headers, then a body later than the header limit (but
     // within its own): served.
    RawClient c(port);
    c.Send("POST /echo HTTP/1.1\r\n" + c.HostLine() + "Content-Length: 5\r\n\r\n");
    EXPECT_TRUE(c.QuietFor(milliseconds(700)));
    c.Send("hello");
    EXPECT_NE(c.ReadUntil("got hello", milliseconds(30000)).find("got hello"), std::string::npos);

    // An idle keep-alive connection is not closed by the limit...
    EXPECT_TRUE(c.QuietFor(milliseconds(700)));
    // ...and its next request (counted from its first byte) is served.
    c.Send("POST /echo HTTP/1.1\r\n" + c.HostLine() + "Content-Length: 2\r\n\r\nhi");
    EXPECT_NE(c.ReadUntil("got hi", milliseconds(30000)).find("got hi"), std::string::npos);
  }
  s.Stop();
}

TEST_F(ApiServerTest, IdleKeepAliveConnectionIsClosed) {
  APIServer s;
  ServeRoot(s, {.idle_timeout = milliseconds(50)});
  RawClient c(s.port());
  ASSERT_TRUE(c.connected());
  ASSERT_NE(c.Fetch("/", "root").find("root"), std::string::npos);
  // Kept alive, then closed by the server for waiting too long (without the
  // idle limit it would stay open for ever: the wait below is only a guard).
  EXPECT_TRUE(c.WaitClosed(milliseconds(30000)));
  s.Stop();
}

// Connections whose requests are being handled hold their slots: with
// every slot so held, a new connection is answered 503 and closed at once,
// and the busy ones are answered in full.
TEST_F(ApiServerTest, ConnectionsBeyondTheCapAreRefused) {
  APIServer s;
  Arrivals entered;
  Notification release;
  s.SetLimits({.max_connections = 2});
  s.AddRoute("/hold", Held(entered, release));
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  RawClient a(s.port());
  RawClient b(s.port());
  for (RawClient* c : {&a, &b}) c->Send("GET /hold HTTP/1.1\r\n" + c->HostLine() + "\r\n");
  ASSERT_TRUE(entered.WaitFor(2));
  RawClient third(s.port());
  ASSERT_TRUE(third.connected());
  std::string answer = third.ReadUntil("connections\n", milliseconds(30000));
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\n503 too many connections\n"), std::string::npos) << answer;
  EXPECT_TRUE(third.WaitClosed(milliseconds(30000)));
  release.Notify();
  for (RawClient* c : {&a, &b}) EXPECT_NE(c->ReadUntil("held|", milliseconds(30000)).find("held|"), std::string::npos);
  s.Stop();
}

// Keep-alive connections that wait for their next request hold no slot
// against a new client: at the cap one of them (the one that waited
// longest) is closed.
TEST_F(ApiServerTest, IdleConnectionsGiveTheirSlotsToNewOnes) {
  APIServer s;
  ServeRoot(s, {.idle_timeout = milliseconds(120000), .max_connections = 2});
  RawClient a(s.port());
  RawClient b(s.port());
  for (RawClient* c : {&a, &b}) ASSERT_NE(c->Fetch("/", "root").find("root"), std::string::npos);
  // Both idle for the whole (long) idle limit: a third client is served all
  // the same, and one of the idle ones is closed for it. (A connection
  // counts as idle once the server has sent its answer and waits again: a
  // third client that comes before that may still get 503, and tries again.)
  const auto deadline = Clock::now() + milliseconds(30000);
  bool served = false;
  while (!served && Clock::now() < deadline) {
    RawClient third(s.port());
    const std::string answer = third.Fetch("/", "root");
    served = answer.find("root") != std::string::npos;
    ASSERT_TRUE(served || answer.rfind("HTTP/1.1 503 ", 0) == 0) << answer;
  }
  EXPECT_TRUE(served);
  bool closed = false;
  while (!closed && Clock::now() < deadline) {
    closed = a.WaitClosed(milliseconds(50)) || b.WaitClosed(milliseconds(50));
  }
  EXPECT_TRUE(closed);
  s.Stop();
}

TEST_F(ApiServerTest, StopClosesConnectionsAtOnceWithoutWaitingForHandlers) {
  Notification entered, release;
  auto s = std::make_unique<APIServer>();
  s->AddRoute("/api/slow", [&](const httplib::Request&, httplib::Response& res) {
    entered.Notify();
    release.WaitForNotification();
    res.set_content("late", "text/plain");
  });
  s->AddRoute("/api/fast", Text("fast"));
  ASSERT_TRUE(s->Start("127.0.0.1:0").ok());
  int port = s->port();

  RawClient idle(port);  // an idle keep-alive connection after one request
  idle.Send("GET /api/fast HTTP/1.1\r\n" + idle.HostLine() + "\r\n");
  ASSERT_NE(idle.ReadUntil("fast", milliseconds(30000)).find("fast"), std::string::npos);
  RawClient busy(port);  // a request in progress
  busy.Send("GET /api/slow HTTP/1.1\r\n" + busy.HostLine() + "\r\n");
  ASSERT_TRUE(entered.WaitForNotificationWithTimeout(std::chrono::seconds(10)));
  RawClient quiet(port);  // connected, nothing sent yet

  s->Stop();  // returns although the slow handler still runs
  EXPECT_FALSE(release.HasBeenNotified());
  EXPECT_TRUE(idle.WaitClosed(milliseconds(30000)));
  EXPECT_TRUE(busy.WaitClosed(milliseconds(30000)));
  EXPECT_TRUE(quiet.WaitClosed(milliseconds(30000)));
  EXPECT_FALSE(RawClient(port).connected());

  // Restarting while the old handler still runs is fine.
  ASSERT_TRUE(s->Start("127.0.0.1:0").ok());
  EXPECT_EQ(Get(s->port(), "/api/fast"), "fast");
  s->Stop();

  release.Notify();
  s.reset();  // joins the slow request's thread
}

// HTTP/1.1: a request with neither Content-Length nor Transfer-Encoding has
// an empty body, so it is answered at once (a bare `curl -X POST`). The
// connection stays open: were the server reading a body until the client
// closes, no answer would come (the wait only bounds that failure).
TEST_F(ApiServerTest, RequestWithoutLengthIsAnsweredAtOnce) {
  APIServer s;
  s.AddRoute("/api/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " body=" + std::to_string(req.body.size()) + "|", "text/plain");
  });
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  RawClient c(s.port());
  ASSERT_TRUE(c.connected());
  // One connection for all: each answer also shows that nothing of the
  // next request was taken for a body.
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    c.Send(method + " /api/v1/stop HTTP/1.1\r\n" + c.HostLine() + "\r\n");
    std::string answer = c.ReadUntil("|", milliseconds(30000));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_NE(answer.find(method + " body=0|"), std::string::npos) << answer;
  }
  // A chunked body is still read as such.
  c.Send("POST /api/x HTTP/1.1\r\n" + c.HostLine() +
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(c.ReadUntil("|", milliseconds(30000)).find("POST body=3|"), std::string::npos);
  s.Stop();
}

// Every route refuses a Host that does not name the server (DNS rebinding:
// a page of evil.example whose name resolves to 127.0.0.1) and a change
// asked by a page of another origin; the port compared is the bound one.
TEST_F(ApiServerTest, HostAndOriginAreCheckedOnEveryRoute) {
  APIServer s;
  std::atomic<int> reached = 0;
  s.AddRoute("/api/", Counted(reached, "api|"));
  s.AddRoute("/metrics", Text("metrics|"));
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  const std::string port = std::to_string(s.port());
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 403},
      {"POST /api/v1/stop HTTP/1.1\r\nHost: evil.example:" + port + "\r\nOrigin: http://evil.example:" +
           port + "\r\nContent-Length: 0\r\n\r\n",
       403},
      {"POST /api/v1/stop HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
       403},
      {"GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403},
      {"GET /api/v1/status HTTP/1.1\r\n\r\n", 403},
      // Two Host headers, or two Origin headers (on any method), whichever
      // comes first: which one counts would be in doubt.
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil.example:" + port + "\r\n\r\n", 403},
      {"POST /api/v1/stop HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
           "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
       403},
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
           "\r\nOrigin: http://127.0.0.1:" + port + "\r\n\r\n",
       403},
      {"GET /metrics HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200},
      {"POST /api/v1/stop HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
           "\r\nContent-Length: 0\r\n\r\n",
       200},
  };
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(s.port());
    client.Send(c.request);
    std::string answer = client.ReadUntil(c.status == 200 ? "|" : "\r\n\r\n", milliseconds(30000));
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer;
    if (c.status == 200) ++served;
  }
  EXPECT_EQ(reached, 1);  // of the two served requests, one was on /metrics
  EXPECT_EQ(served, 2);
  EXPECT_EQ(Entries("HTTP API request refused").size(), 8u);
  s.Stop();
}

// A request refused by its headers is answered before its body would be
// read, and its connection closed: a refused Host announcing a huge body, a
// cross-origin chunked POST that never ends. Waiting for those bodies would
// end only with the safety net (the body limit is longer), or with a 400.
// With one connection slot, the next request shows each gave its slot back.
TEST_F(ApiServerTest, RefusedBeforeTheBodyIsRead) {
  APIServer s;
  s.SetLimits({.read_body_timeout = milliseconds(120000), .max_connections = 1});
  std::atomic<int> reached = 0;
  s.AddRoute("/", Counted(reached, "root|"));
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  const std::string port = std::to_string(s.port());
  for (const std::string& request : std::vector<std::string>{
           "POST /api/v1/stop HTTP/1.1\r\nHost: " + std::string(8000, 'e') + ".example:" + port +
               "\r\nContent-Length: 1073741824\r\n\r\n",
        "POST /api/v1/stop HTTP/1.1\r\nHost: 127.0.0.1:" + port +
            "\r\nOrigin: http://evil.example\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"}) {
    SCOPED_TRACE(request);
    RawClient c(s.port());
    c.Send(request);
    std::string answer = c.ReadUntil("\r\n\r\n", milliseconds(10000));
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << answer;
    EXPECT_TRUE(c.WaitClosed(milliseconds(10000)));
    // Served in the one slot (and closed, so that the slot is free for the
    // next case once the end is seen).
    RawClient next(s.port());
    next.Send("GET / HTTP/1.1\r\n" + next.HostLine() + "Connection: close\r\n\r\n");
    EXPECT_NE(next.ReadUntil("root|", milliseconds(10000)).find("root|"), std::string::npos);
    EXPECT_TRUE(next.WaitClosed(milliseconds(10000)));
  }
  EXPECT_EQ(reached, 2);  // the two requests after the refusals
  // The peer's Host went into the log cut.
  for (const nlohmann::json& e : Entries("HTTP API request refused")) EXPECT_LT(e.dump().size(), 1024u) << e.dump();
  s.Stop();
}

// Clients that stall after their headers (a body announced and never sent;
// answers pipelined and never read) hold their connections only for the
// body and write limits: with every slot taken by them, a normal request is
// served once they are gone.
TEST_F(ApiServerTest, StalledClientsGiveTheirSlotsBack) {
  APIServer s;
  s.SetLimits({.read_body_timeout = milliseconds(200), .write_timeout = milliseconds(200), .max_connections = 2});
  s.AddRoute("/big", Text(std::string(size_t{4} << 20, 'x')));
  s.AddRoute("/", Text("root|"));
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());

  RawClient silent(s.port());
  silent.Send("POST /api/v1/stop HTTP/1.1\r\n" + silent.HostLine() + "Content-Length: 10\r\n\r\n");
  RawClient deaf(s.port());
  std::string pipelined;
  for (int i = 0; i < 8; ++i) pipelined += "GET /big HTTP/1.1\r\n" + deaf.HostLine() + "\r\n";
  deaf.Send(pipelined);

  // The body never came: 400, then the end.
  std::string answer = silent.ReadUntil("\r\n\r\n", milliseconds(10000));
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_TRUE(silent.WaitClosed(milliseconds(10000)));
  // The answers were never read: the connection is reset.
  EXPECT_TRUE(deaf.WaitEnded(milliseconds(10000)));
  // Both slots are free again.
  RawClient a(s.port());
  RawClient b(s.port());
  for (RawClient* c : {&a, &b}) EXPECT_NE(c->Fetch("/", "root|").find("root|"), std::string::npos);
  s.Stop();
}

// Framing the server cannot trust, and sizes past the limits: each answered
// at once with its status, without a route, and the connection closed.
TEST_F(ApiServerTest, FramingAndSizeRefusals) {
  APIServer s;
  std::atomic<int> reached = 0;
  s.AddRoute("/", Counted(reached, "root|"));
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  const std::string head = "POST /api/v1/stop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  std::string many_headers;
  for (int i = 0; i <= 100; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {head + "Content-Length: abc\r\n\r\n", 400},
      {head + "Content-Length: -1\r\n\r\n", 400},
      {head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {head + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {head + "Content-Encoding: br\r\nContent-Length: 2\r\n\r\nab", 415},
      {head + many_headers + "\r\n", 431},
      {head + "X-Big: " + std::string(16 * 1024, 'b') + "\r\n\r\n", 431},
      {head + "Content-Length: 4097\r\n\r\n", 413},
      {head + "Transfer-Encoding: chunked\r\n\r\n1400\r\n" + std::string(5 * 1024, 'c') + "\r\n0\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 200));
    RawClient client(s.port());
    client.Send(c.request);
    std::string answer = client.ReadUntil("\r\n\r\n", milliseconds(10000));
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer;
    EXPECT_TRUE(client.WaitClosed(milliseconds(10000)));
  }
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(Entries("HTTP API request refused").size(), cases.size());

  // A body on a method whose body httplib never reads is not taken for the
  // next request: the answer ends the connection.
  RawClient client(s.port());
  const std::string inner = "GET / HTTP/1.1\r\n" + client.HostLine() + "\r\n";
  client.Send("GET / HTTP/1.1\r\n" + client.HostLine() + "Content-Length: " + std::to_string(inner.size()) +
              "\r\n\r\n" + inner);
  std::string answers = client.ReadUntil("<never>", milliseconds(10000));  // until closed
  EXPECT_EQ(answers.find("root|"), answers.rfind("root|")) << answers;
  EXPECT_EQ(reached, 1);
  s.Stop();
}

// At the cap, a new connection takes the slot of the one that has waited
// longest for a request, and its client is never left without an answer to
// a request it had begun: a head sent in part is answered 503; a
// connection idle between requests is closed without a byte (nothing of it
// is lost).
TEST_F(ApiServerTest, TakeoverAnswersARequestThatHadBegun) {
  APIServer s;
  ServeRoot(s, {.read_header_timeout = milliseconds(120000),
                .idle_timeout = milliseconds(120000),
                .max_connections = 1});
  RawClient begun(s.port());
  begun.Send("GET / HTTP/1.1\r\n");
  // Accepted after `begun` (connections are accepted in order), so it
  // finds the one slot held by a head in part.
  RawClient next(s.port());
  ASSERT_NE(next.Fetch("/", "root").find("root"), std::string::npos);
  const std::string answer = begun.ReadUntil("connections\n", milliseconds(30000));
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(begun.WaitClosed(milliseconds(30000)));

  // `next` now waits for its next request. (It counts as waiting once the
  // server has sent its answer and waits again: a client that comes before
  // that gets 503, and tries again.)
  const auto deadline = Clock::now() + milliseconds(30000);
  bool served = false;
  while (!served && Clock::now() < deadline) {
    RawClient third(s.port());
    const std::string got = third.Fetch("/", "root");
    served = got.find("root") != std::string::npos;
    ASSERT_TRUE(served || got.rfind("HTTP/1.1 503 ", 0) == 0) << got;
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(next.ReadUntil("<never>", milliseconds(30000)), "");  // until closed
  EXPECT_TRUE(next.WaitClosed(milliseconds(30000)));
  s.Stop();
}

// A kept-alive connection serves a bounded number of requests, and no more
// than one past its age: the answer at either bound says "Connection:
// close" and the connection ends, so its client competes for a slot again.
TEST_F(ApiServerTest, KeepAliveEndsAfterItsRequestsOrItsAge) {
  {
    SCOPED_TRACE("by count");
    APIServer s;
    ServeRoot(s, {.max_requests_per_connection = 3});
    RawClient c(s.port());
    for (int i = 1; i <= 3; ++i) {
      const std::string answer = c.Fetch("/", "root");
      ASSERT_NE(answer.find("root"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("Connection: close\r\n") != std::string::npos, i == 3) << answer;
    }
    EXPECT_TRUE(c.WaitClosed(milliseconds(30000)));
    s.Stop();
  }
  {
    SCOPED_TRACE("by age");
    APIServer s;
    ServeRoot(s, {.max_connection_age = milliseconds(200)});
    RawClient c(s.port());
    bool closing = false;
    const auto deadline = Clock::now() + milliseconds(30000);
    while (!closing && Clock::now() < deadline) {
      const std::string answer = c.Fetch("/", "root");
      ASSERT_NE(answer.find("root"), std::string::npos) << answer;
      closing = answer.find("Connection: close\r\n") != std::string::npos;
    }
    EXPECT_TRUE(closing);
    EXPECT_TRUE(c.WaitClosed(milliseconds(30000)));
    s.Stop();
  }
}

// Connections from one peer address hold at most its share of the slots:
// beyond it, with none of its own waiting for a request, a connection is
// refused at once (503 with the reason) while another address is served.
TEST_F(ApiServerTest, OnePeerHoldsAtMostItsShare) {
  APIServer s;
  Arrivals entered;
  Notification release;
  s.SetLimits({.max_connections = 4, .max_connections_per_peer = 2});
  s.AddRoute("/hold", Held(entered, release));
  s.AddRoute("/", Text("root|"));
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  RawClient a(s.port(), "127.0.0.1");
  RawClient b(s.port(), "127.0.0.1");
  for (RawClient* c : {&a, &b}) c->Send("GET /hold HTTP/1.1\r\n" + c->HostLine() + "\r\n");
  ASSERT_TRUE(entered.WaitFor(2));

  RawClient third(s.port(), "127.0.0.1");
  ASSERT_TRUE(third.connected());
  const std::string answer = third.ReadUntil("address\n", milliseconds(30000));
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\n503 too many connections from this address\n"), std::string::npos) << answer;
  EXPECT_TRUE(third.WaitClosed(milliseconds(30000)));

  RawClient other(s.port(), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  EXPECT_NE(other.Fetch("/", "root|").find("root|"), std::string::npos);

  release.Notify();
  for (RawClient* c : {&a, &b}) EXPECT_NE(c->ReadUntil("held|", milliseconds(30000)).find("held|"), std::string::npos);
  s.Stop();
}

// Clients that take large answers slowly: kReadChunk bytes per kReadPace,
// through a receive buffer of kReadChunk bytes.
constexpr size_t kBigAnswer = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
constexpr milliseconds kReadPace{10};  // about 1.6 MB/s

// `requests` requests for a large answer, to send at once.
std::string Pipelined(const RawClient& c, int requests) {
  std::string out;
  for (int i = 0; i < requests; ++i) out += "GET /big HTTP/1.1\r\n" + c.HostLine() + "\r\n";
  return out;
}

// A client that pipelines requests and takes its answers slowly, each one
// well within the write limit but never all that was written, is cut once
// the write limit has passed since it last kept up: the limit counts per
// connection, not per answer.
TEST_F(ApiServerTest, WriteLimitCountsPerConnection) {
  APIServer s;
  s.SetLimits({.write_timeout = milliseconds(3000),
               .max_requests_per_connection = 1000,
               .max_connection_age = milliseconds(600000)});
  s.AddRoute("/big", Text(std::string(kBigAnswer, 'x')));
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  RawClient c(s.port(), nullptr, kReadChunk);
  constexpr int kRequests = 200;  // 12.8 MB of answers: 8 s at the client's pace
  c.Send(Pipelined(c, kRequests));
  size_t taken = 0;
  bool ended = false;
  const auto deadline = Clock::now() + milliseconds(60000);
  while (!ended && taken < kRequests * kBigAnswer && Clock::now() < deadline) {
    const ssize_t n = c.ReadSome(kReadChunk, milliseconds(30000));
    ended = n == 0;
    if (n > 0) taken += static_cast<size_t>(n);
    std::this_thread::sleep_for(kReadPace);  // the client's reading pace, not a synchronisation
  }
  EXPECT_TRUE(ended) << "taken " << taken;
  EXPECT_LT(taken, kRequests * kBigAnswer);
  s.Stop();
}

// Clients that try to hold every slot of the server: keep-alive clients
// that send each request's head a byte at a time (within the header limit)
// with the next request's first byte right behind it, so that they never
// wait idle between requests; and clients that pipeline requests and take
// their answers slowly. Each reconnects whenever the server ends its
// connection, until `stop`. `holding` counts each client's first answer.
void SlowHeads(int port, const Notification& stop, Arrivals& holding) {
  bool first = true;
  while (!stop.HasBeenNotified()) {
    RawClient c(port);
    const std::string head = "GET / HTTP/1.1\r\n" + c.HostLine() + "\r\n";
    bool alive = c.TrySend(head.substr(0, 1));
    while (alive && !stop.HasBeenNotified()) {
      for (size_t i = 1; alive && i < head.size(); ++i) {
        alive = c.TrySend(i + 1 < head.size() ? head.substr(i, 1) : head.substr(i) + head.substr(0, 1));
        stop.WaitForNotificationWithTimeout(milliseconds(10));  // the client's pace
      }
      alive = alive && c.ReadUntil("root", milliseconds(30000)).find("root") != std::string::npos;
      if (alive && first) {
        first = false;
        holding.Arrive();
      }
    }
  }
}
void SlowReader(int port, const Notification& stop, Arrivals& holding) {
  bool first = true;
  while (!stop.HasBeenNotified()) {
    RawClient c(port, nullptr, kReadChunk);
    if (!c.TrySend(Pipelined(c, 1000))) continue;
    while (!stop.HasBeenNotified() && c.ReadSome(kReadChunk, milliseconds(30000)) > 0) {
      if (first) {
        first = false;
        holding.Arrive();
      }
      stop.WaitForNotificationWithTimeout(kReadPace);  // the client's pace
    }
  }
}

// With every slot held by such clients, an ordinary client is still served
// (its connection takes the slot of one waiting for the rest of a head).
TEST_F(ApiServerTest, ClientsThatHoldSlotsGiveWayToAnOrdinaryOne) {
  APIServer s;
  s.SetLimits({.write_timeout = milliseconds(3000), .max_connections = 4, .max_connections_per_peer = 4});
  s.AddRoute("/big", Text(std::string(kBigAnswer, 'x')));
  s.AddRoute("/", Text("root"));
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  Notification stop;
  Arrivals holding;
  std::vector<std::jthread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] { SlowHeads(s.port(), stop, holding); });
    clients.emplace_back([&] { SlowReader(s.port(), stop, holding); });
  }
  ASSERT_TRUE(holding.WaitFor(4));
  const auto deadline = Clock::now() + milliseconds(30000);
  bool served = false;
  int tries = 0;
  while (!served && Clock::now() < deadline) {
    ++tries;
    RawClient c(s.port());
    const std::string answer = c.Fetch("/", "root");
    served = answer.find("root") != std::string::npos;
  }
  EXPECT_TRUE(served) << tries << " tries";
  stop.Notify();
  s.Stop();  // ends the clients' connections; they see `stop` and return
}

TEST_F(ApiServerTest, ProcessWideInstance) {
  EXPECT_EQ(&S(), &S());
  EXPECT_FALSE(S().started());
}

}  // namespace
}  // namespace gxr::api_server
