// Korvel: the database handle's connection options, connect, reconnect and
// close, against the scripted server.
#include "src/internal/korvel/korvel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/connection.h"
#include "connector/constants.h"
#include "connector/dialer.h"
#include "connector/errors.h"
#include "connector/extensions.h"
#include "src/internal/utils/ssl_opts.h"
#include "tests/support/bxp_test_server.h"
#include "tests/support/tsan_limits.h"

namespace gxr::internal_korvel {
namespace {

using testsupport::BxpTestServer;
using namespace std::chrono_literals;

constexpr uint32_t kPing = 64;
constexpr char kUser[] = "test";
constexpr char kPassword[] = "test-secret";

// Waits (bounded) until `pred` holds; each probe is a request that fails or
// answers at once, so this never sleeps.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

using testsupport::LimitProcessorsUnderThreadSanitizer;

class KorvelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LimitProcessorsUnderThreadSanitizer();
    korvel::RegisterExtensions();
    server_ = std::make_unique<BxpTestServer>();
    ASSERT_TRUE(server_->Start().ok());
  }

  std::unique_ptr<BxpTestServer> server_;
};

TEST_F(KorvelTest, FixedConnectionOptions) {
  Korvel plain("db1:3301", "u", "p");
  korvel::Opts o = plain.ConnectOpts();
  EXPECT_EQ(o.Auth, korvel::Auth::kAuto);
  auto* dialer = dynamic_cast<korvel::TimeoutDialer*>(o.Dialer.get());
  ASSERT_NE(dialer, nullptr);
  EXPECT_EQ(dialer->timeout(), 10'000'000'000);
  EXPECT_EQ(o.Timeout, 0);
  EXPECT_EQ(o.Reconnect, 2'000'000'000);
  EXPECT_EQ(o.MaxReconnects, 5u);
  EXPECT_EQ(o.User, "u");
  EXPECT_EQ(o.Pass, "p");
  EXPECT_EQ(o.RateLimit, 0u);
  EXPECT_EQ(o.RLimitAction, 0u);
  EXPECT_EQ(o.Concurrency, 0u);
  EXPECT_TRUE(o.SkipSchema);
  EXPECT_EQ(o.Notify, nullptr);
  EXPECT_EQ(o.Logger, nullptr);
  EXPECT_EQ(o.Transport, "");
  EXPECT_EQ(o.Ssl.CaFile, "");

  Korvel tls("db1:3301", "u", "p", SslOpts{"k.pem", "c.pem", "ca.pem", "HIGH"});
  o = tls.ConnectOpts();
  EXPECT_EQ(o.Transport, "ssl");
  EXPECT_EQ(o.Ssl.KeyFile, "k.pem");
  EXPECT_EQ(o.Ssl.CertFile, "c.pem");
  EXPECT_EQ(o.Ssl.CaFile, "ca.pem");
  EXPECT_EQ(o.Ssl.Ciphers, "HIGH");
}

// An address that matches no ssl_opts entry connects without TLS (the
// scripted server speaks plain BXP only).
TEST_F(KorvelTest, ConnectsAndAnswersPing) {
  config::SslOpts tls_only;
  tls_only.UriRegexp = "^secure-";
  tls_only.CaFile = "ca.pem";
  auto ssl = utils::FindKorvelSslOpts({tls_only}, server_->Address());
  ASSERT_FALSE(ssl.has_value());

  Korvel k(server_->Address(), kUser, kPassword, ssl);
  EXPECT_FALSE(k.IsConnected());
  EXPECT_EQ(k.Conn(), nullptr);
  ASSERT_TRUE(k.Connect().ok());
  EXPECT_TRUE(k.IsConnected());
  ASSERT_NE(k.Conn(), nullptr);
}

// An instance that takes longer to log in than the second the connection
// would derive from its reconnect pause is connected all the same, not left
// dialling in the background.
TEST_F(KorvelTest, SlowLoginConnects) {
  server_->Script(korvel::kCodeId, testsupport::answers::Delayed(
                                       1500ms, testsupport::answers::Error(48, "Unknown request type 73", false)));
  Korvel k(server_->Address(), kUser, kPassword);
  ASSERT_TRUE(k.Connect().ok());
  EXPECT_TRUE(k.IsConnected());
}

// Connect on a connected handle only checks it with a PING: no new dial and
// no other request.
TEST_F(KorvelTest, ConnectOnConnectedHandleOnlyPings) {
  // A server without watchers, so that the connection's own "box.shutdown"
  // watch requests do not mix with what Connect sends.
  testsupport::ServerOptions so;
  so.features = {0, 1, 2, 4};
  server_ = std::make_unique<BxpTestServer>(so);
  ASSERT_TRUE(server_->Start().ok());
  Korvel k(server_->Address(), kUser, kPassword);
  ASSERT_TRUE(k.Connect().ok());
  auto conn = k.Conn();
  const size_t accepted = server_->Accepted();
  server_->ClearReceived();
  ASSERT_TRUE(k.Connect().ok());
  EXPECT_EQ(k.Conn(), conn);
  EXPECT_EQ(server_->Accepted(), accepted);
  // The connection's own pinger may add pings of its own; nothing else may
  // have been sent.
  std::vector<uint32_t> codes = server_->ReceivedCodes();
  ASSERT_FALSE(codes.empty());
  for (uint32_t code : codes) EXPECT_EQ(code, kPing);
}

TEST_F(KorvelTest, RefusedLoginFailsWithoutPasswordInText) {
  const std::string wrong = "wrong-password-42";
  Korvel k(server_->Address(), kUser, wrong);
  Status st = k.Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString().rfind("failed to authenticate: ", 0), 0u) << st.error().ToString();
  EXPECT_EQ(st.error().ToString().find(wrong), std::string::npos);
  const korvel::Error* se = st.error().As<korvel::Error>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 47u);
  EXPECT_FALSE(k.IsConnected());
  EXPECT_EQ(k.Conn(), nullptr);
}

// A handle whose connection broke is connected anew: the old connection is
// closed and replaced. A failed Connect keeps the closed connection. (The
// first server never listens again, so the old connection cannot come back
// by its own reconnects.)
TEST_F(KorvelTest, ReconnectReplacesBrokenConnection) {
  BxpTestServer other;
  ASSERT_TRUE(other.Start().ok());
  Korvel k(server_->Address(), kUser, kPassword);
  ASSERT_TRUE(k.Connect().ok());
  auto first = k.Conn();

  server_->StopListening();
  server_->CloseAllConnections();
  ASSERT_TRUE(Eventually([&] { return !k.IsConnected(); }));

  // A refused login fails at once; the handle keeps the old connection,
  // closed.
  k.Host = other.Address();
  k.Pass = "not-the-password";
  ASSERT_FALSE(k.Connect().ok());
  EXPECT_EQ(k.Conn(), first);
  EXPECT_FALSE(k.IsConnected());
  auto ping = k.Conn()->Ping();
  ASSERT_FALSE(ping.ok());
  const korvel::ClientError* ce = ping.error().As<korvel::ClientError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->msg, "using closed connection");

  k.Pass = kPassword;
  ASSERT_TRUE(k.Connect().ok());
  EXPECT_TRUE(k.IsConnected());
  EXPECT_NE(k.Conn(), first);
  EXPECT_EQ(other.Accepted(), 2u);
}

TEST_F(KorvelTest, CloseAndDestructionCloseTheConnection) {
  std::shared_ptr<korvel::Connector> kept;
  {
    Korvel k(server_->Address(), kUser, kPassword);
    ASSERT_TRUE(k.Connect().ok());
    kept = k.Conn();
    ASSERT_TRUE(k.Close().ok());
    EXPECT_EQ(k.Conn(), nullptr);
    EXPECT_FALSE(k.IsConnected());
    EXPECT_FALSE(kept->Ping().ok());

    ASSERT_TRUE(k.Connect().ok());
    kept = k.Conn();
    ASSERT_TRUE(kept->Ping().ok());
  }
  // The handle is gone; a reference kept elsewhere sees a closed connection.
  auto ping = kept->Ping();
  ASSERT_FALSE(ping.ok());
  EXPECT_NE(ping.error().As<korvel::ClientError>(), nullptr);
}

// Requests on other threads keep using the connection they took while the
// owner reconnects and closes: they succeed or fail with an error, never
// touch a freed connection.
TEST_F(KorvelTest, UseFromOtherThreadsWhileOwnerReconnects) {
  Korvel k(server_->Address(), kUser, kPassword);
  ASSERT_TRUE(k.Connect().ok());
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> users;
    for (int i = 0; i < 4; ++i) {
      users.emplace_back([&] {
        while (!stop.load()) {
          if (k.IsConnected()) answered.fetch_add(1);
          if (auto c = k.Conn()) (void)c->Ping();
        }
      });
    }
    for (int round = 0; round < 5; ++round) {
      ASSERT_TRUE(k.Close().ok());
      ASSERT_TRUE(k.Connect().ok());
    }
    ASSERT_TRUE(Eventually([&] { return answered.load() > 0; }));
    stop.store(true);
  }
  EXPECT_TRUE(k.IsConnected());
}

}  // namespace
}  // namespace gxr::internal_korvel
