// Dialer: addresses, transports, greeting, ID negotiation, protocol checks
// and authentication against the scripted test server.
#include "connector/dialer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "connector/errors.h"
#include "connector/extensions.h"
#include "tests/support/bxp_test_server.h"

namespace gxr::korvel {
namespace {

using testsupport::BxpTestServer;
using testsupport::ServerOptions;
using namespace std::chrono_literals;

// Nanos counts nanoseconds, so this is one second.
constexpr Nanos kSecond = 1'000'000'000;

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterExtensions(); }

  // A failed Start is recorded as a test failure, but the server is still returned, so the case
  // goes on to fail at Dial.
  std::unique_ptr<BxpTestServer> StartServer(ServerOptions opts = {}) {
    auto s = std::make_unique<BxpTestServer>(std::move(opts));
    EXPECT_TRUE(s->Start().ok());
    return s;
  }

  // A timeout far longer than any answer takes, even on a loaded machine:
  // only the silent servers' cases, which set their own, may reach it.
  static DialOpts Opts() {
    DialOpts o;
    o.DialTimeout = 30 * kSecond;
    return o;
  }
};

// A leading . or /, or a unix: prefix in any of its forms, selects the unix network. Everything
// else defaults to tcp, including the bare word unix and the empty string.
TEST(ParseAddressTest, Forms) {
  struct Case {
    std::string in, network, address;
  };
  const Case cases[] = {
      {"./db.sock", "unix", "./db.sock"},
      {"/var/run/db.sock", "unix", "/var/run/db.sock"},
      {"unix:/run/db.sock", "unix", "/run/db.sock"},
      {"unix:///run/db.sock", "unix", "/run/db.sock"},
      {"unix/:/run/db.sock", "unix", "/run/db.sock"},
      {"tcp://host:3301", "tcp", "host:3301"},
      {"tcp:host:3301", "tcp", "host:3301"},
      {"host:3301", "tcp", "host:3301"},
      {"unix", "tcp", "unix"},
      {"unix:", "unix", ""},
      {"", "tcp", ""},
  };
  for (const auto& c : cases) {
    NetworkAddress na = ParseAddress(c.in);
    EXPECT_EQ(na.network, c.network) << c.in;
    EXPECT_EQ(na.address, c.address) << c.in;
  }
}

TEST_F(DialerTest, DialsTcpAndUnixAndLearnsTheServer) {
  for (auto listen : {ServerOptions::Listen::kTcp, ServerOptions::Listen::kUnix}) {
    ServerOptions so;
    so.listen = listen;
    auto server = StartServer(so);
    std::string addr = server->Address();
    // The unix listener's address is a path, so the unix: prefix is added to select that network.
    if (listen == ServerOptions::Listen::kUnix) addr = "unix:" + addr;
    DialOpts o = Opts();
    o.User = "test";
    o.Password = "test-secret";
    KlDialer dialer;
    auto conn = dialer.Dial(Context(), addr, o);
    ASSERT_TRUE(conn.ok()) << conn.error().ToString();
    // The greeting's version field is 64 bytes long and begins with the server name.
    EXPECT_EQ((*conn)->Greeting().Version.size(), 64u);
    EXPECT_EQ((*conn)->Greeting().Version.substr(0, 6), "Korvel");
    EXPECT_EQ((*conn)->ProtocolInfo().version, 4u);
    EXPECT_EQ((*conn)->ProtocolInfo().auth, Auth::kChapSha1);
    EXPECT_EQ((*conn)->ProtocolInfo().features.size(), 5u);
    // 73 is the ID request, answered with protocol version 4 and five features. 7 is the
    // authentication frame, sent because a user is set.
    EXPECT_EQ(server->ReceivedCodes(), (std::vector<uint32_t>{73, 7}));
    // The test waits on the server side before reading LastSession, so that the session read next
    // reflects the finished handshake.
    ASSERT_TRUE(server->WaitReceived([](auto&) { return true; }, 30s));
    EXPECT_EQ(server->LastSession()->user(), "test");
    EXPECT_TRUE((*conn)->Close().ok());
    // A second Close on an already closed connection also succeeds.
    EXPECT_TRUE((*conn)->Close().ok());
  }
}

// Every failing step is wrapped with its text and keeps its cause.
TEST_F(DialerTest, HandshakeErrors) {
  struct Case {
    std::string name;
    ServerOptions server;
    std::function<void(DialOpts&)> opts;
    std::string prefix;             // text the error starts with
    std::string contains;           // and contains
    uint32_t server_error = 0;      // a korvel::Error in the chain with this number
    std::vector<uint32_t> codes;    // frames the server received
  };
  ServerOptions cut;
  cut.greeting = ServerOptions::GreetingMode::kCutShort;
  cut.greeting_cut_at = 100;
  ServerOptions silent;
  silent.greeting = ServerOptions::GreetingMode::kNever;
  ServerOptions no_id;
  no_id.id = ServerOptions::IdMode::kError48;
  ServerOptions bad_id;
  bad_id.id = ServerOptions::IdMode::kMalformed;
  ServerOptions empty_id;
  empty_id.id = ServerOptions::IdMode::kEmpty;
  ServerOptions old_features;
  old_features.features = {0, 1, 2};
  ServerOptions pap;
  pap.auth_method = "pap-sha256";
  ServerOptions short_salt;
  short_salt.salt_base64 = "AAAAAAAAAAAAAAAA";  // 12 bytes
  ServerOptions silent_id;
  silent_id.id = ServerOptions::IdMode::kNoReply;

  // Each case sets up one failure point, and codes lists the frames the server saw, showing where
  // the dial stopped. An unsupported transport sends nothing, a missing feature stops after ID
  // (73), and a wrong password gets through both ID and AUTH (73, 7).
  const Case cases[] = {
      {"unsupported transport", {}, [](DialOpts& o) { o.Transport = "tls"; },
       "failed to dial: unsupported transport type: tls", "", 0, {}},
      {"greeting cut short", cut, [](DialOpts&) {}, "failed to read greeting: ", "unexpected EOF", 0, {}},
      {"silent server, no io timeout", silent, [](DialOpts& o) { o.DialTimeout = kSecond; },
       "failed to read greeting: ", "i/o timeout", 0, {}},
      {"silent after ID", silent_id, [](DialOpts& o) { o.DialTimeout = kSecond; },
       "failed to identify: read error: ", "i/o timeout", 0, {73}},
      {"no ID and version required", no_id, [](DialOpts& o) { o.RequiredProtocol.version = 1; },
       "invalid server protocol: protocol version 1 is not supported", "", 0, {73}},
      {"malformed ID answer", bad_id, [](DialOpts&) {}, "failed to identify: ", "", 0, {73}},
      {"empty ID answer", empty_id, [](DialOpts&) {}, "failed to identify: unexpected response: no data", "", 0, {73}},
      {"two features missing", old_features,
       [](DialOpts& o) { o.RequiredProtocol.features = {ProtocolFeature::kWatchers, ProtocolFeature::kPagination}; },
       "invalid server protocol: protocol features WatchersFeature, PaginationFeature are not supported", "", 0,
       {73}},
      {"one feature missing", old_features,
       [](DialOpts& o) { o.RequiredProtocol.features = {ProtocolFeature::kWatchers}; },
       "invalid server protocol: protocol feature WatchersFeature is not supported", "", 0, {73}},
      {"wrong password", {}, [](DialOpts& o) { o.User = "test"; o.Password = "wrong"; },
       "failed to authenticate: ", "Incorrect password", 47, {73, 7}},
      {"unknown user", {}, [](DialOpts& o) { o.User = "nobody"; o.Password = "x"; },
       "failed to authenticate: ", "not found", 45, {73, 7}},
      {"pap-sha256 over plain tcp", pap, [](DialOpts& o) { o.User = "test"; o.Password = "test-secret"; },
       "failed to authenticate: forbidden to use pap-sha256 unless SSL is enabled for the connection", "", 0, {73}},
      {"short salt", short_salt, [](DialOpts& o) { o.User = "test"; o.Password = "test-secret"; },
       "failed to authenticate: scrambling failure: salt is too short", "", 0, {73}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.server);
    DialOpts o = Opts();
    c.opts(o);
    KlDialer dialer;
    const auto start = Clock::now();
    auto conn = dialer.Dial(Context(), server->Address(), o);
    ASSERT_FALSE(conn.ok());
    const std::string text = conn.error().ToString();
    // Only the prefix is compared exactly, because the wrapped cause after it, such as an EOF or
    // timeout text, is checked separately with contains.
    EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix) << text;
    if (!c.contains.empty()) {
      EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    }
    // The test checks that the password does not appear in any error text.
    EXPECT_EQ(text.find("test-secret"), std::string::npos) << text;
    if (c.server_error != 0) {
      // For server refusals, the error chain must still hold the server's own error with its
      // number and extended info.
      const korvel::Error* se = conn.error().As<korvel::Error>();
      ASSERT_NE(se, nullptr) << text;
      EXPECT_EQ(se->code, c.server_error);
      EXPECT_NE(se->extended_info, nullptr);
    }
    EXPECT_LT(Clock::now() - start, 15s);  // no case but the silent ones waits for the timeout
    EXPECT_EQ(server->ReceivedCodes(), c.codes);
  }
}

TEST_F(DialerTest, AuthMethodChoice) {
  // No ID at all: chap-sha1 is used.
  {
    ServerOptions so;
    so.id = ServerOptions::IdMode::kError48;
    auto server = StartServer(so);
    DialOpts o = Opts();
    o.User = "test";
    o.Password = "test-secret";
    KlDialer dialer;
    auto conn = dialer.Dial(Context(), server->Address(), o);
    ASSERT_TRUE(conn.ok()) << conn.error().ToString();
    // When the ID request is answered with error 48, the connection keeps a default ProtocolInfo
    // and still authenticates.
    EXPECT_EQ((*conn)->ProtocolInfo(), ProtocolInfo{});
    auto log = server->Received();
    ASSERT_EQ(log.size(), 2u);
    // Key 0x21 in the AUTH body holds a tuple of method name and scramble. A chap-sha1 scramble is
    // 20 bytes, the size of a SHA-1 digest.
    const ::msgpack::object* tuple = log[1].BodyKey(0x21);
    ASSERT_NE(tuple, nullptr);
    EXPECT_EQ(tuple->via.array.ptr[0].as<std::string>(), "chap-sha1");
    EXPECT_EQ(tuple->via.array.ptr[1].as<std::string>().size(), 20u);
  }
  // An empty user sends no AUTH even with a password.
  {
    auto server = StartServer();
    DialOpts o = Opts();
    o.Password = "test-secret";
    KlDialer dialer;
    auto conn = dialer.Dial(Context(), server->Address(), o);
    ASSERT_TRUE(conn.ok()) << conn.error().ToString();
    // With no user, only the ID frame is sent, even though a password is set.
    EXPECT_EQ(server->ReceivedCodes(), (std::vector<uint32_t>{73}));
  }
}

// TimeoutDialer bounds the dial with its own timeout, whatever the caller
// passes: a login slower than the caller's timeout succeeds under a longer
// one, and a silent server fails under a shorter one.
TEST_F(DialerTest, TimeoutDialerReplacesTheCallersTimeout) {
  auto slow = StartServer();
  namespace answers = testsupport::answers;
  // The ID reply is delayed 1.5 s, longer than the caller's 0.5 s DialTimeout, so success shows
  // the 30 s TimeoutDialer value was used instead.
  slow->Script(kCodeId, answers::Delayed(1500ms, answers::Error(48, "Unknown request type 73", false)));
  DialOpts o = Opts();
  o.DialTimeout = kSecond / 2;
  auto conn = TimeoutDialer(30 * kSecond).Dial(Context(), slow->Address(), o);
  ASSERT_TRUE(conn.ok()) << conn.error().ToString();
  (void)(*conn)->Close();

  ServerOptions silent;
  silent.greeting = ServerOptions::GreetingMode::kNever;
  auto quiet = StartServer(silent);
  o.DialTimeout = 30 * kSecond;
  const auto start = Clock::now();
  // Here it is the other way round: the caller allows 30 s, TimeoutDialer allows 0.1 s, and the
  // silent server makes the dial time out quickly.
  conn = TimeoutDialer(kSecond / 10).Dial(Context(), quiet->Address(), o);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().ToString().find("i/o timeout"), std::string::npos) << conn.error().ToString();
  EXPECT_LT(Clock::now() - start, 15s);
}

TEST_F(DialerTest, CancelInterruptsHandshake) {
  ServerOptions so;
  so.greeting = ServerOptions::GreetingMode::kNever;
  auto server = StartServer(so);
  DialOpts o = Opts();
  o.DialTimeout = 30 * kSecond;
  CancelSource cancel;
  // Cancellation fires only after the server has accepted the connection, so the dial is already
  // waiting for the greeting when it arrives.
  std::thread t([&] {
    ASSERT_TRUE(server->WaitAccepted(1, 30s));
    cancel.Cancel();
  });
  KlDialer dialer;
  const auto start = Clock::now();
  auto conn = dialer.Dial(cancel.ctx(), server->Address(), o);
  // The thread is joined before the checks so that the captured server and cancel source outlive
  // it.
  t.join();
  EXPECT_FALSE(conn.ok());
  // Ending well under the 30 s DialTimeout shows that cancellation, not the timeout, ended the
  // dial.
  EXPECT_LT(Clock::now() - start, 15s);
}

}  // namespace
}  // namespace gxr::korvel
