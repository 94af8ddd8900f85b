// Connection: multiplexing, futures, timeouts, reconnects, graceful close,
// watchers, rate limits and the schema load, against the scripted server.
#include "connector/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "connector/internal/conn_buf.h"
#include "connector/errors.h"
#include "connector/extensions.h"
#include "connector/requests.h"
#include "tests/support/bxp_test_server.h"
#include "tests/support/patient_dialer.h"

namespace gxr::korvel {
namespace {

// The last frame of a request code that the server received. The connection
// sends requests of its own (watch acknowledgements, pings), so the very last
// frame may be one of those.
testsupport::Frame LastReceived(const testsupport::BxpTestServer& server, int32_t code) {
  auto frames = server.Received();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->code == static_cast<uint32_t>(code)) return *it;
  }
  ADD_FAILURE() << "no frame of code " << code << " received";
  return testsupport::Frame{};
}

using testsupport::BxpTestServer;
using testsupport::ServerOptions;
namespace answers = testsupport::answers;
using namespace std::chrono_literals;

constexpr Nanos kMs = 1'000'000;
constexpr char kPassword[] = "test-secret";

// Keeps every report and the line the default logger would write.
class RecordingLogger final : public Logger {
 public:
  void Report(ConnLogKind kind, const Connection& conn, const ConnLogValues& values) override {
    std::lock_guard lock(mu_);
    kinds_.push_back(kind);
    lines_.push_back(DefaultLogger::Line(kind, conn, values));
    cv_.notify_all();
  }
  std::vector<ConnLogKind> kinds() {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitKind(ConnLogKind k, size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::count(kinds_.begin(), kinds_.end(), k) >= static_cast<long>(n); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ConnLogKind> kinds_;
  std::vector<std::string> lines_;
};

// Polls `done` until it holds or a generous safety net runs out: for states
// that the connection reaches on threads of its own, announced by no event.
template <class F>
bool Eventually(F done) {
  const auto until = Clock::now() + 30s;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

uint32_t ClientCode(const Status& st) {
  if (st.ok()) return 0;
  const ClientError* ce = st.error().As<ClientError>();
  return ce ? ce->code : 1;
}

std::string EvalString(const std::shared_ptr<Future>& f) {
  auto r = f->Get();
  if (!r.ok()) return "error: " + r.error().ToString();
  if ((*r)->data.empty() || !(*r)->data[0].IsStr()) return "no data";
  return (*r)->data[0].GetString();
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterExtensions(); }
  void TearDown() override {
    conn_.reset();
    server_.reset();
    for (const auto& line : logger_->lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }

  void StartServer(ServerOptions so = {}) {
    server_ = std::make_unique<BxpTestServer>(std::move(so));
    ASSERT_TRUE(server_->Start().ok());
  }

  Opts BaseOpts() {
    Opts o;
    o.User = "test";
    o.Pass = kPassword;
    o.SkipSchema = true;
    o.Logger = logger_;
    o.Notify = &events_;
    o.Concurrency = 4;
    o.Dialer = std::make_shared<testsupport::PatientDialer>();
    return o;
  }

  void Connect(Opts o) {
    auto c = Connection::Connect(server_->Address(), std::move(o));
    ASSERT_TRUE(c.ok()) << c.error().ToString();
    conn_ = std::move(*c);
  }

  std::vector<ConnEventKind> DrainEvents() {
    std::vector<ConnEventKind> out;
    while (auto e = events_.TryPop()) out.push_back(e->Kind);
    return out;
  }

  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  ClosableQueue<ConnEvent> events_{1024};
  std::unique_ptr<BxpTestServer> server_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, PingEvalIdsAndStreams) {
  ServerOptions so;
  so.features = {0, 1, 2};  // no watchers: no shutdown watcher takes an id first
  StartServer(so);
  Connect(BaseOpts());
  auto ping = conn_->Do(NewPingRequest());
  EXPECT_EQ(ping->RequestId(), 2u);
  EXPECT_TRUE(ping->Err().ok());
  CancelSource ctx;
  auto with_ctx = conn_->Do(NewPingRequest().Context(ctx.ctx()));
  EXPECT_EQ(with_ctx->RequestId(), 3u);
  EXPECT_TRUE(with_ctx->Err().ok());
  auto stream = conn_->NewStream();
  EXPECT_EQ(stream->Id, 1u);
  auto eval = conn_->Do(NewEvalRequest("return ...").Args({msgpack::Value("hello")}), *stream);
  EXPECT_EQ(EvalString(eval), "hello");
  auto log = server_->Received();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log.back().code, 8u);
  EXPECT_EQ(log.back().stream_id, 1u);
  EXPECT_EQ(conn_->RequestCountForTest(), 0);
  EXPECT_EQ(DrainEvents(), (std::vector<ConnEventKind>{ConnEventKind::kConnected}));
}

// Many callers, answers in another order than the requests: each future
// gets its own answer; several threads may Get one future.
TEST_F(ConnectionTest, ConcurrentCallersOutOfOrder) {
  ServerOptions so;
  so.reorder_replies = true;
  so.log_frames = false;
  StartServer(so);
  Opts o = BaseOpts();
  o.Concurrency = 0;  // the default: 4 shards per processor
  Connect(o);
  constexpr int kThreads = 64;
  constexpr int kPerThread = 1000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string want = std::to_string(t) + "/" + std::to_string(i);
        if (EvalString(conn_->Do(NewEvalRequest("return ...").Args({msgpack::Value(want)}))) != want) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  auto shared = conn_->Do(NewEvalRequest("return ...").Args({msgpack::Value("shared")}));
  std::vector<std::thread> getters;
  for (int i = 0; i < 8; ++i) {
    getters.emplace_back([&] {
      if (EvalString(shared) != "shared") ++wrong;
      std::string typed;
      Status st = shared->GetTyped([&](msgpack::Decoder& dec) -> Status {
        GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
        if (n != 1) return gxr::Error(Code::kInternal, "bad data");
        GXR_ASSIGN_OR_RETURN(typed, dec.ReadStr());
        return OkStatus();
      });
      if (!st.ok() || typed != "shared") ++wrong;
    });
  }
  for (auto& t : getters) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ConnectionTest, TimeoutsAndPushes) {
  StartServer();
  Opts o = BaseOpts();
  o.Timeout = 1500 * kMs;
  Connect(o);
  // Pushes every 250 ms keep the request alive past its 1.5 s timeout (the
  // timeout is six gaps long, so a loaded machine that delays a push does
  // not end the request).
  server_->Script(8, answers::PushesEvery(8, 250ms, answers::Data(testsupport::Pack([](auto& pk) {
                                             pk.pack_array(1);
                                             pk.pack("final");
                                           }))));
  auto pushed = conn_->Do(NewEvalRequest("pushes"));
  EXPECT_EQ(EvalString(pushed), "final");
  auto it = pushed->GetIterator();
  int pushes = 0;
  while (it.Next()) {
    if (it.Value()->code == kCodePush) ++pushes;
  }
  EXPECT_EQ(pushes, 8);
  EXPECT_TRUE(it.Err().ok());

  // No answer at all: the request fails with 0x4003 and its id.
  server_->Script(8, answers::NoReply());
  auto silent = conn_->Do(NewEvalRequest("silent"));
  const auto start = Clock::now();
  Status st = silent->Err();
  EXPECT_EQ(ClientCode(st), kErrTimeouted);
  EXPECT_NE(st.error().ToString().find("client timeout for request " + std::to_string(silent->RequestId())),
            std::string::npos);
  EXPECT_GE(Clock::now() - start, 1s);
  // An iterator without timeout never waits.
  server_->Script(8, answers::Held(answers::Ok()));
  auto held = conn_->Do(NewEvalRequest("held"));
  auto it2 = held->GetIterator();
  EXPECT_FALSE(it2.Next());
  server_->ReleaseHeld();
}

TEST_F(ConnectionTest, UnexpectedReplyIdIsLoggedAndHarmless) {
  StartServer();
  Connect(BaseOpts());
  server_->Script(64, answers::UnknownSyncFirst(answers::Ok()));
  EXPECT_TRUE(conn_->Do(NewPingRequest())->Err().ok());
  EXPECT_TRUE(logger_->WaitKind(ConnLogKind::kUnexpectedResultId, 1, 30s));
  EXPECT_TRUE(conn_->Do(NewPingRequest())->Err().ok());
  EXPECT_NE(logger_->lines()[0].find("got unexpected resultId"), std::string::npos);
}

TEST_F(ConnectionTest, MalformedWatchEventIsLogged) {
  StartServer();
  Connect(BaseOpts());
  server_->Script(64, [](testsupport::Session& s, const testsupport::Frame& f) {
    s.SendFrame(testsupport::ReplyHeader(76, 0), testsupport::PackEmptyMap());
    s.ReplyOk(f.sync);
  });
  EXPECT_TRUE(conn_->Do(NewPingRequest())->Err().ok());
  EXPECT_TRUE(logger_->WaitKind(ConnLogKind::kWatchEventReadFailed, 1, 30s));
  EXPECT_TRUE(conn_->Do(NewPingRequest())->Err().ok());
}

// A cut stream fails pending requests; with Reconnect the connection comes
// back by itself.
TEST_F(ConnectionTest, CutStreamFailsPendingAndReconnects) {
  for (auto cut : {answers::CloseConnection(), answers::CloseMidFrame(), answers::MalformedFrame()}) {
    StartServer();
    Opts o = BaseOpts();
    o.Reconnect = 400 * kMs;  // also the connect timeout's basis
    Connect(o);
    server_->Script(8, answers::Held(answers::Ok()));
    auto pending = conn_->Do(NewEvalRequest("pending"));
    ASSERT_TRUE(server_->WaitHeld(1, 30s));
    server_->Script(64, cut);
    auto killer = conn_->Do(NewPingRequest());
    EXPECT_FALSE(pending->Err().ok());
    EXPECT_FALSE(killer->Err().ok());
    ASSERT_TRUE(server_->WaitAccepted(2, 30s));
    // Eventually connected again.
    EXPECT_TRUE(Eventually([&] {
      Status st = conn_->Do(NewPingRequest())->Err();
      if (!st.ok()) {
        EXPECT_EQ(ClientCode(st), kErrConnectionNotReady);
      }
      return st.ok();
    }));
    EXPECT_TRUE(Eventually([&] { return conn_->RequestCountForTest() == 0; }));
    conn_.reset();
    server_.reset();
  }
}

TEST_F(ConnectionTest, BoundedReconnectAttempts) {
  StartServer();
  Opts o = BaseOpts();
  o.Reconnect = 20 * kMs;
  o.MaxReconnects = 5;
  Connect(o);
  server_->StopListening();
  server_->CloseAllConnections();
  ASSERT_TRUE(logger_->WaitKind(ConnLogKind::kLastReconnectFailed, 1, 30s));
  auto kinds = logger_->kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ConnLogKind::kReconnectFailed), 6);
  auto lines = logger_->lines();
  EXPECT_NE(lines[0].find("korvel: reconnect (0/5) to "), std::string::npos) << lines[0];
  EXPECT_NE(lines[5].find("korvel: reconnect (5/5) to "), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find("giving it up"), std::string::npos);
  // Closed for good.
  EXPECT_TRUE(Eventually([&] { return conn_->ClosedNow(); }));
  EXPECT_EQ(ClientCode(conn_->Do(NewPingRequest())->Err()), kErrConnectionClosed);
}

TEST_F(ConnectionTest, ConnectFailures) {
  // Wrong password: error 47 at once, no background attempts.
  {
    StartServer();
    Opts o = BaseOpts();
    o.Pass = "wrong";
    o.Reconnect = 2000 * kMs;
    auto c = Connection::Connect(server_->Address(), o);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().ToString().substr(0, 24), "failed to authenticate: ");
    ASSERT_NE(c.error().As<korvel::Error>(), nullptr);
    EXPECT_EQ(c.error().As<korvel::Error>()->code, 47u);
    EXPECT_EQ(server_->Accepted(), 1u);
  }
  // Reconnect 0 and nobody listening: the dial's error, no connection.
  {
    server_->Stop();
    Opts o = BaseOpts();
    auto c = Connection::Connect(server_->Address(), o);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().ToString().substr(0, 16), "failed to dial: ");
  }
  // A server that accepts and stays silent fails the dial within the
  // connect timeout, although Timeout is 0.
  {
    ServerOptions so;
    so.greeting = ServerOptions::GreetingMode::kNever;
    StartServer(so);
    Opts o = BaseOpts();
    o.Dialer = nullptr;  // the connection's own timeout, 500 ms
    const auto start = Clock::now();
    auto c = Connection::Connect(server_->Address(), o);
    ASSERT_FALSE(c.ok());
    EXPECT_LT(Clock::now() - start, 20s);  // a safety net: the timeout is 0.5 s
  }
  // Schema load with the server down and Reconnect > 0: the load's error.
  {
    server_->Stop();
    Opts o = BaseOpts();
    o.SkipSchema = false;
    o.Reconnect = 20 * kMs;
    auto c = Connection::Connect(server_->Address(), o);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(ClientCode(c.error()), kErrConnectionNotReady);
  }
  // Bad rate-limit action.
  {
    Opts o = BaseOpts();
    o.RateLimit = 10;
    auto c = Connection::Connect("127.0.0.1:1", o);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().ToString(), "RLimitAction should be specified to RLimitDone nor RLimitWait");
  }
}

TEST_F(ConnectionTest, CloseGracefulWaitsForRequestsInFlight) {
  StartServer();
  Connect(BaseOpts());
  for (int i = 0; i < 3; ++i) server_->Script(8, answers::Held(answers::Ok()));
  std::vector<std::shared_ptr<Future>> inflight;
  for (int i = 0; i < 3; ++i) inflight.push_back(conn_->Do(NewEvalRequest("x")));
  ASSERT_TRUE(server_->WaitHeld(3, 30s));
  Notification closed;
  Status close_status;
  std::thread closer([&] {
    close_status = conn_->CloseGraceful();
    closed.Notify();
  });
  // New requests fail with 0x4005 while the three are in flight.
  uint32_t code = 0;
  EXPECT_TRUE(Eventually([&] {
    code = ClientCode(conn_->Do(NewPingRequest())->Err());
    return code == kErrConnectionShutdown;
  })) << code;
  EXPECT_FALSE(closed.HasBeenNotified());
  server_->ReleaseHeld();
  closer.join();
  EXPECT_TRUE(close_status.ok());
  for (auto& f : inflight) EXPECT_TRUE(f->Err().ok());
  EXPECT_EQ(ClientCode(conn_->Do(NewPingRequest())->Err()), kErrConnectionClosed);
  auto events = DrainEvents();
  EXPECT_EQ(events.back(), ConnEventKind::kClosed);
  EXPECT_NE(std::find(events.begin(), events.end(), ConnEventKind::kShutdown), events.end());
}

TEST_F(ConnectionTest, ServerShutdownAnnouncement) {
  for (Nanos reconnect : {Nanos{0}, 400 * kMs}) {
    SCOPED_TRACE(reconnect);
    StartServer();
    Opts o = BaseOpts();
    o.Reconnect = reconnect;
    Connect(o);
    server_->Script(8, answers::Held(answers::Ok()));
    auto inflight = conn_->Do(NewEvalRequest("x"));
    ASSERT_TRUE(server_->WaitHeld(1, 30s));
    server_->SetWatchValue("box.shutdown", testsupport::PackBool(true));
    EXPECT_TRUE(Eventually([&] { return !conn_->ConnectedNow(); }));
    server_->ReleaseHeld();
    EXPECT_TRUE(inflight->Err().ok());
    if (reconnect == 0) {
      EXPECT_TRUE(Eventually([&] { return conn_->ClosedNow(); }));
      Status st = conn_->Do(NewPingRequest())->Err();
      EXPECT_EQ(ClientCode(st), kErrConnectionClosed);
    } else {
      ASSERT_TRUE(server_->WaitAccepted(2, 30s));
      EXPECT_TRUE(Eventually([&] { return conn_->Do(NewPingRequest())->Err().ok(); }));
    }
    conn_.reset();
    server_.reset();
  }
}

TEST_F(ConnectionTest, WatchersRegistrationAndReRegistration) {
  StartServer();
  Opts o = BaseOpts();
  o.RequiredProtocolInfo.features = {ProtocolFeature::kWatchers};
  o.Reconnect = 1000 * kMs;  // the first attempt after a cut is immediate
  Connect(o);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen1, seen2;
  auto record = [&](std::vector<std::string>& into) {
    return [&](const WatchEvent& ev) {
      std::lock_guard lock(mu);
      into.push_back(ev.Value.IsStr() ? ev.Value.GetString() : "nil");
      cv.notify_all();
    };
  };
  auto wait_for = [&](std::vector<std::string>& v, size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return v.size() >= n; });
  };
  server_->SetWatchValue("key", testsupport::PackStr("v1"));
  auto w1 = conn_->NewWatcher("key", record(seen1));
  ASSERT_TRUE(w1.ok()) << w1.error().ToString();
  auto w2 = conn_->NewWatcher("key", record(seen2));
  ASSERT_TRUE(w2.ok());
  ASSERT_TRUE(wait_for(seen1, 1));
  ASSERT_TRUE(wait_for(seen2, 1));
  server_->SetWatchValue("key", testsupport::PackStr("v2"));
  ASSERT_TRUE(wait_for(seen1, 2));
  ASSERT_TRUE(wait_for(seen2, 2));
  EXPECT_EQ(seen1, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(seen2, (std::vector<std::string>{"v1", "v2"}));

  auto watches_in = [](const std::vector<testsupport::Frame>& log, const std::string& key) {
    size_t n = 0;
    for (const auto& f : log) {
      if (f.code == 74 && f.BodyStr(0x57) == key) ++n;
    }
    return n;
  };
  // One registration plus one acknowledgement per version.
  ASSERT_TRUE(server_->WaitReceived([&](const auto& log) { return watches_in(log, "key") >= 3; }, 30s));
  EXPECT_EQ(watches_in(server_->Received(), "key"), 3u);

  // A new stream registers the key before anything else is sent on it. The
  // connection's own box.shutdown watch is acknowledged first (registration
  // plus one acknowledgement), so no frame of the old stream is still to come.
  ASSERT_TRUE(server_->WaitReceived([&](const auto& log) { return watches_in(log, "box.shutdown") >= 2; }, 30s));
  (void)DrainEvents();
  server_->ClearReceived();
  server_->CloseAllConnections();
  ASSERT_TRUE(server_->WaitAccepted(2, 30s));
  ASSERT_TRUE(server_->WaitReceived([&](const auto& log) { return watches_in(log, "key") >= 1; }, 30s));
  // The keys are registered before the connection is ready again, and a
  // request in between is refused: unregister only once it is ready.
  {
    CancelSource deadline = CancelSource::WithTimeout(Context::Background(), 30s);
    bool ready = false;
    while (!ready) {
      PopResult<ConnEvent> e = events_.Pop(deadline.ctx());
      ASSERT_TRUE(e.ok()) << "no kConnected after the cut";
      ready = e.item->Kind == ConnEventKind::kConnected;
    }
  }
  // Pings of the old stream may still land in between: only the order of
  // the other frames is checked.
  auto codes = server_->ReceivedCodes();
  std::erase(codes, 64u);
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes[0], 73u);
  EXPECT_EQ(codes[1], 7u);
  EXPECT_EQ(codes[2], 74u);

  (*w1)->Unregister();
  (*w2)->Unregister();
  (*w2)->Unregister();
  ASSERT_TRUE(server_->WaitCount(75, 1, 30s));
  EXPECT_EQ(server_->CountReceived(75), 1u);

  // Unregister from inside the callback returns at once.
  Notification unregistered;
  std::shared_ptr<Watcher> self;
  std::mutex self_mu;
  auto w3 = conn_->NewWatcher("other", [&](const WatchEvent&) {
    std::lock_guard lock(self_mu);
    if (self) self->Unregister();
    unregistered.Notify();
  });
  ASSERT_TRUE(w3.ok());
  {
    std::lock_guard lock(self_mu);
    self = *w3;
  }
  server_->SetWatchValue("other", testsupport::PackStr("x"));
  EXPECT_TRUE(unregistered.WaitForNotificationWithTimeout(30s));
  (*w3)->Unregister();
}

TEST_F(ConnectionTest, NewWatcherNeedsTheFeature) {
  StartServer();
  Connect(BaseOpts());
  auto w = conn_->NewWatcher("k", [](const WatchEvent&) {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().ToString(),
            "the feature WatchersFeature must be required by connection options to create a watcher");
}

TEST_F(ConnectionTest, RateLimits) {
  // Without the watchers feature the connection sends no "box.shutdown"
  // watch requests of its own, which would take the single token.
  ServerOptions so;
  so.features = {0, 1, 2, 4};
  StartServer(so);
  {
    Opts o = BaseOpts();
    o.RateLimit = 1;
    o.RLimitAction = kRLimitDrop;
    Connect(o);
    server_->Script(8, answers::Held(answers::Ok()));
    auto first = conn_->Do(NewEvalRequest("x"));
    ASSERT_TRUE(server_->WaitHeld(1, 30s));
    EXPECT_EQ(ClientCode(conn_->Do(NewPingRequest())->Err()), kErrRateLimited);
    server_->ReleaseHeld();
    EXPECT_TRUE(first->Err().ok());
    EXPECT_TRUE(conn_->Do(NewPingRequest())->Err().ok());
    conn_.reset();
  }
  {
    Opts o = BaseOpts();
    o.RateLimit = 1;
    o.RLimitAction = kRLimitWait;
    Connect(o);
    server_->Script(8, answers::Held(answers::Ok()));
    auto first = conn_->Do(NewEvalRequest("x"));
    ASSERT_TRUE(server_->WaitHeld(1, 30s));
    std::shared_ptr<Future> second;
    std::thread t([&] { second = conn_->Do(NewPingRequest()); });
    // The second is written only after the first completes; a close in
    // between fails both and blocks nobody.
    (void)conn_->Close();
    t.join();
    EXPECT_EQ(ClientCode(first->Err()), kErrConnectionClosed);
    EXPECT_FALSE(second->Err().ok());
    conn_.reset();
  }
}

TEST_F(ConnectionTest, CloseTwiceAndDuringReconnectPause) {
  StartServer();
  Opts o = BaseOpts();
  o.Reconnect = 120'000 * kMs;
  Connect(o);
  EXPECT_TRUE(conn_->Close().ok());
  EXPECT_TRUE(conn_->Close().ok());
  auto events = DrainEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), ConnEventKind::kClosed), 1);
  conn_.reset();

  Connect(o);
  server_->StopListening();
  server_->CloseAllConnections();
  ASSERT_TRUE(logger_->WaitKind(ConnLogKind::kReconnectFailed, 1, 30s));
  const auto start = Clock::now();
  EXPECT_TRUE(conn_->Close().ok());
  EXPECT_LT(Clock::now() - start, 60s);  // far less than the pause
  EXPECT_TRUE(conn_->ClosedNow());
}

// Close while a background reconnect dials a server that accepts and stays
// silent: Close cuts the dial (its context ends and the stream is shut),
// instead of waiting until the dial's own timeout ends it.
TEST_F(ConnectionTest, CloseInterruptsABackgroundDial) {
  // Refuses the first dial, so that Connect returns and the next dial runs
  // in the background; keeps what that dial answered.
  class SecondDialWaits final : public Dialer {
   public:
    Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view address,
                                       const DialOpts& opts) override {
      if (calls_.fetch_add(1) == 0) return gxr::Error(Code::kUnavailable, "first dial refused");
      auto conn = KlDialer().Dial(ctx, address, opts);
      {
        std::lock_guard lock(mu_);
        result_ = conn.ok() ? OkStatus() : Status(conn.error());
      }
      dialed.Notify();
      return conn;
    }
    Status result() {
      std::lock_guard lock(mu_);
      return result_;
    }
    Notification dialed;

   private:
    std::atomic<int> calls_{0};
    std::mutex mu_;
    Status result_;  // guarded by mu_
  };
  ServerOptions so;
  so.greeting = ServerOptions::GreetingMode::kNever;
  StartServer(so);
  auto dialer = std::make_shared<SecondDialWaits>();
  Opts o = BaseOpts();
  o.Reconnect = 60'000 * kMs;  // the dial's own timeout is then its cap, 5 s
  o.Dialer = dialer;
  Connect(o);
  ASSERT_TRUE(server_->WaitAccepted(1, 30s));
  EXPECT_TRUE(conn_->Close().ok());
  // Close joins the background task, so the dial has ended.
  ASSERT_TRUE(dialer->dialed.HasBeenNotified());
  const Status st = dialer->result();
  ASSERT_FALSE(st.ok());
  // Cut by Close: the shut stream (or, before it was read, the ended
  // context), never the dial's timeout.
  EXPECT_TRUE(st.error().Is(ClosedConnError()) || st.error().code() == Code::kCancelled)
      << st.error().ToString();
  EXPECT_NE(st.error().code(), Code::kDeadlineExceeded) << st.error().ToString();
}

TEST_F(ConnectionTest, ContextRequests) {
  StartServer();
  Connect(BaseOpts());
  CancelSource done;
  done.Cancel();
  auto f = conn_->Do(NewPingRequest().Context(done.ctx()));
  EXPECT_EQ(f->Err().error().ToString(), "context is done");
  server_->Script(8, answers::NoReply());
  CancelSource live;
  auto g = conn_->Do(NewEvalRequest("x").Context(live.ctx()));
  live.Cancel();
  EXPECT_EQ(g->Err().error().ToString(), "context is done");
  // The cancelled requests are no longer counted: a graceful close, which
  // waits until no request is in flight, returns. (The count itself is no
  // check: it also holds the connection's own background requests.)
  EXPECT_TRUE(conn_->CloseGraceful().ok());
}

TEST_F(ConnectionTest, WrappedIdsSkipPendingRequests) {
  ServerOptions so;
  so.features = {0, 1, 2};
  StartServer(so);
  Opts o = BaseOpts();
  o.Concurrency = 1;
  Connect(o);
  server_->Script(8, answers::Held(answers::Data(testsupport::Pack([](auto& pk) {
                    pk.pack_array(1);
                    pk.pack("late");
                  }))));
  auto old = conn_->Do(NewEvalRequest("x"));  // id 2
  ASSERT_EQ(old->RequestId(), 2u);
  ASSERT_TRUE(server_->WaitHeld(1, 30s));
  conn_->SetNextRequestIdForTest(UINT32_MAX - 1);  // next: 0 (skipped), 2 (pending), then 4
  auto fresh = conn_->Do(NewEvalRequest("return ...").Args({msgpack::Value("fresh")}));
  EXPECT_EQ(fresh->RequestId(), 4u);
  EXPECT_EQ(EvalString(fresh), "fresh");
  server_->ReleaseHeld();
  EXPECT_EQ(EvalString(old), "late");
}

TEST_F(ConnectionTest, SchemaLoad) {
  std::vector<testsupport::SpaceDef> spaces;
  for (uint32_t id = 512; id < 522; ++id) {
    testsupport::SpaceDef s;
    s.id = id;
    s.name = "space" + std::to_string(id);
    s.field_count = 2;
    s.fields = {{"id", "unsigned"}, {"name", "string"}};
    s.indexes = {{0, "primary", "TREE", true, {{0, "unsigned"}}}, {1, "by_name", "HASH", false, {{1, "string"}}}};
    spaces.push_back(s);
  }
  for (auto format : {testsupport::SchemaFormat::kCurrent, testsupport::SchemaFormat::kArrays, testsupport::SchemaFormat::kOld}) {
    for (uint32_t page : {10000u, 3u}) {
      ServerOptions so;
      so.spaces = spaces;
      so.schema_format = format;
      StartServer(so);
      Connection::SetSchemaPageSizeForTest(page);
      Opts o = BaseOpts();
      o.SkipSchema = false;
      Connect(o);
      Connection::SetSchemaPageSizeForTest(10000);
      auto schema = conn_->GetSchema();
      ASSERT_NE(schema, nullptr);
      EXPECT_EQ(schema->spaces_by_id.size(), 10u);
      const auto& sp = schema->spaces.at("space521");
      EXPECT_EQ(sp->indexes_by_id.size(), 2u);
      EXPECT_TRUE(sp->indexes.at("primary").unique);
      EXPECT_FALSE(sp->indexes.at("by_name").unique);
      EXPECT_EQ(sp->fields.at("name").id, 1u);
      auto sel = conn_->Do(NewSelectRequest("space521").Index("by_name"));
      EXPECT_TRUE(sel->Err().ok());
      conn_.reset();
      server_.reset();
    }
  }
}

TEST_F(ConnectionTest, SchemaLoadRefusesAPageThatDoesNotAdvance) {
  // A server that ignores the select's iterator hands the first page back
  // for every select: the load fails instead of looping for ever.
  StartServer();
  server_->SetHandler(1, [](testsupport::Session& s, const testsupport::Frame& f) {
    s.ReplyData(f.sync, testsupport::Pack([](auto& pk) {
      pk.pack_array(2);
      for (uint32_t id : {512u, 513u}) {
        pk.pack_array(7);
        pk.pack(id);
        pk.pack(1);
        pk.pack("space" + std::to_string(id));
        pk.pack(std::string("memtx"));
        pk.pack(0);
        pk.pack_map(0);
        pk.pack_array(0);
      }
    }));
  });
  Connection::SetSchemaPageSizeForTest(2);
  Opts o = BaseOpts();
  o.SkipSchema = false;
  auto c = Connection::Connect(server_->Address(), o);
  Connection::SetSchemaPageSizeForTest(10000);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code(), Code::kDataLoss);
  EXPECT_NE(c.error().ToString().find("view 281 did not advance past its last row"), std::string::npos)
      << c.error().ToString();
}

TEST_F(ConnectionTest, ConnectorInterface) {
  StartServer();
  Connect(BaseOpts());
  Connector& c = *conn_;
  EXPECT_TRUE(c.Ping().ok());
  auto r = c.Eval("return ...", {msgpack::Value(7)});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ((*r)->data.size(), 1u);
  // GetTyped: no row leaves the result alone, one row is decoded, more fail.
  struct Case {
    std::string rows;
    bool called;
    bool ok;
  };
  auto rows = [](int n) {
    return testsupport::Pack([n](auto& pk) {
      pk.pack_array(n);
      for (int i = 0; i < n; ++i) {
        pk.pack_array(1);
        pk.pack(i);
      }
    });
  };
  for (const Case& tc : {Case{rows(0), false, true}, Case{rows(1), true, true}, Case{rows(2), false, false}}) {
    server_->Script(1, answers::Data(tc.rows));
    bool called = false;
    Status st = c.GetTyped(512, 0, {msgpack::Value(1)}, [&](msgpack::Decoder& dec) {
      called = true;
      return dec.Skip();
    });
    EXPECT_EQ(called, tc.called);
    EXPECT_EQ(st.ok(), tc.ok);
    if (!tc.ok) {
      EXPECT_EQ(st.error().ToString(), "Korvel returns unexpected value for Select(limit=1)");
    }
  }
  auto sel = LastReceived(*server_, kCodeSelect);
  EXPECT_EQ(sel.BodyUint(0x12), 1u);
  EXPECT_EQ(sel.BodyUint(0x14), 0u);
}

using Packer = ::msgpack::packer<::msgpack::sbuffer>;

// Packs one column metadata map {0: name, 1: type}.
void PackColumn(Packer& pk, const std::string& name, const std::string& type) {
  pk.pack_map(2);
  pk.pack_uint8(0);
  pk.pack(name);
  pk.pack_uint8(1);
  pk.pack(type);
}

TEST_F(ConnectionTest, NewPrepared) {
  StartServer();
  // A statement answer: id, parameter count and metadata, data left out.
  server_->Script(kCodePrepare, [](testsupport::Session& s, const testsupport::Frame& f) {
    s.Reply(f.sync, 0, testsupport::Pack([](Packer& pk) {
              pk.pack_map(3);
              pk.pack_uint8(0x43);
              pk.pack_uint64(0x1234567890ull);
              pk.pack_uint8(0x34);
              pk.pack_uint8(2);
              pk.pack_uint8(0x32);
              pk.pack_array(2);
              PackColumn(pk, "ID", "integer");
              PackColumn(pk, "NAME", "string");
            }));
  });
  Connect(BaseOpts());
  auto p = conn_->NewPrepared("SELECT id, name FROM t WHERE id = ? AND name = ?");
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  EXPECT_EQ(p->StatementID, 0x1234567890ull);
  EXPECT_EQ(p->ParamCount, 2u);
  ASSERT_EQ(p->MetaData.size(), 2u);
  EXPECT_EQ(p->MetaData[0].field_name, "ID");
  EXPECT_EQ(p->MetaData[1].field_type, "string");
  EXPECT_EQ(p->Conn, conn_.get());
  const testsupport::Frame sent = LastReceived(*server_, kCodePrepare);
  EXPECT_EQ(sent.code, static_cast<uint32_t>(kCodePrepare));
  EXPECT_EQ(sent.BodyStr(0x40), "SELECT id, name FROM t WHERE id = ? AND name = ?");

  // Answers that hold no statement, and a refused prepare.
  struct Case {
    const char* name;
    testsupport::Handler answer;
    std::string want;
  } cases[] = {
      {"empty body", answers::Ok(), "response Data is nil"},
      {"rows instead of a statement", answers::Data(testsupport::Pack([](auto& pk) {
         pk.pack_array(1);
         pk.pack(5);
       })),
       "response Data format is wrong"},
      {"server error", answers::Error(42, "Syntax error", false), "Syntax error (0x2a)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_->Script(kCodePrepare, tc.answer);
    auto bad = conn_->NewPrepared("SELEKT");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().ToString(), tc.want);
  }
  auto nil = NewPreparedFromResponse(conn_.get(), nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().ToString(), "passed nil response");

  // Without a connection the request's own error comes back.
  ASSERT_TRUE(conn_->Close().ok());
  auto closed = conn_->NewPrepared("SELECT 1");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(ClientCode(Status(closed.error())), kErrConnectionClosed);
}

TEST_F(ConnectionTest, ExecuteTyped) {
  StartServer();
  // Metadata before the rows and SQL information after them: both must come
  // back whatever their place around the rows.
  server_->SetHandler(kCodeExecute, [](testsupport::Session& s, const testsupport::Frame& f) {
    s.Reply(f.sync, 0, testsupport::Pack([](Packer& pk) {
              pk.pack_map(3);
              pk.pack_uint8(0x32);
              pk.pack_array(1);
              PackColumn(pk, "ID", "integer");
              pk.pack_uint8(0x30);
              pk.pack_array(2);
              for (int i : {7, 8}) {
                pk.pack_array(1);
                pk.pack(i);
              }
              pk.pack_uint8(0x42);
              pk.pack_map(2);
              pk.pack_uint8(0);
              pk.pack_uint8(2);
              pk.pack_uint8(1);
              pk.pack_array(2);
              pk.pack_uint8(7);
              pk.pack_uint8(8);
            }));
  });
  Connect(BaseOpts());
  Connector& c = *conn_;
  std::vector<int64_t> ids;
  auto rows = [&](msgpack::Decoder& dec) -> Status {
    GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
    for (uint32_t i = 0; i < n; ++i) {
      GXR_ASSIGN_OR_RETURN(uint32_t m, dec.ReadArrayHeader());
      if (m != 1) return gxr::Error(Code::kInvalidArgument, "row of " + std::to_string(m));
      GXR_ASSIGN_OR_RETURN(int64_t id, dec.ReadInt());
      ids.push_back(id);
    }
    return OkStatus();
  };
  auto [info, meta, st] = c.ExecuteTyped("SELECT id FROM t WHERE id > ?", {msgpack::Value(6)}, rows);
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  EXPECT_EQ(ids, (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(info.affected_count, 2u);
  EXPECT_EQ(info.info_autoincrement_ids, (std::vector<uint64_t>{7, 8}));
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].field_name, "ID");
  EXPECT_EQ(LastReceived(*server_, kCodeExecute).BodyStr(0x40), "SELECT id FROM t WHERE id > ?");

  // A failed decoding of the rows still returns what the answer said.
  auto failing = c.ExecuteTyped("SELECT 1", {}, [](msgpack::Decoder&) -> Status {
    return gxr::Error(Code::kInvalidArgument, "cannot decode rows");
  });
  EXPECT_FALSE(failing.status.ok());
  EXPECT_EQ(failing.meta_data.size(), 1u);

  // A server error: the error, nothing decoded.
  server_->Script(kCodeExecute, answers::Error(42, "Syntax error", false));
  auto refused = c.ExecuteTyped("SELEKT", {}, rows);
  ASSERT_FALSE(refused.status.ok());
  EXPECT_EQ(refused.status.error().ToString(), "Syntax error (0x2a)");
  EXPECT_TRUE(refused.meta_data.empty());

  // No answer at all: empty information and metadata beside the error.
  ASSERT_TRUE(conn_->Close().ok());
  auto closed = c.ExecuteTyped("SELECT 1", {}, rows);
  EXPECT_EQ(ClientCode(closed.status), kErrConnectionClosed);
  EXPECT_EQ(closed.sql_info, SQLInfo());
  EXPECT_TRUE(closed.meta_data.empty());
}

TEST(SmallWBufTest, ShrinkRule) {
  SmallWBuf big;
  big.Reserve(4096);
  for (int i = 0; i < 16; ++i) {
    big.bytes().assign(100, 'x');
    big.Reset();
  }
  EXPECT_LT(big.Cap(), 1024u);
  SmallWBuf small;
  small.Reserve(1024);
  const size_t cap = small.Cap();
  for (int i = 0; i < 16; ++i) {
    small.bytes().assign(10, 'x');
    small.Reset();
  }
  EXPECT_EQ(small.Cap(), cap);
}

}  // namespace
}  // namespace gxr::korvel
