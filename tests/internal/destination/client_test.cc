// The gateway client against a scripted gateway and a fake destination
// cluster: the snapshot decision, initial load, streaming, reconnects of the
// live stream, whole transactions, push failures and the dial.
#include "src/internal/destination/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "src/internal/reporter/reporter.h"
#include "tests/support/destination/fake_pusher.h"
#include "tests/support/destination/scripted_gateway.h"

namespace gxr::destination {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCluster;
using testsupport::MakeEvent;
using testsupport::ScriptedGateway;
using testsupport::ScriptedStream;

// Bounds every wait of a test so that a fault fails it instead of hanging.
constexpr auto kWaitLimit = 30s;

Event Txn(EventType type, const std::string& rs, std::vector<uint64_t> vclock, int64_t tsn,
          bool commit) {
  Event e = MakeEvent(type, rs, std::move(vclock));
  e.set_hastsn(true);
  e.set_tsn(tsn);
  e.set_iscommit(commit);
  return e;
}

Event SnapRow(const std::string& rs) {
  Event e = MakeEvent(REPLACE, rs, {});
  e.set_issnap(true);
  return e;
}

std::vector<uint64_t> VClockOf(const Receiver& r) { return {r.vclock().begin(), r.vclock().end()}; }

// The entries a logger writes, kept for a test to wait on: the client logs
// what it does on its own threads, and each entry wakes the waiter.
class LogEntries : public log::Sink {
 public:
  gxr::Status Write(std::string_view entry) override {
    {
      std::lock_guard lock(mu_);
      entries_.emplace_back(entry);
    }
    cv_.notify_all();
    return OkStatus();
  }
  gxr::Status Sync() override { return OkStatus(); }
  // Waits until `n` entries hold `text`; false when `ctx` ends first.
  bool WaitFor(const Context& ctx, std::string_view text, size_t n = 1) {
    std::unique_lock lock(mu_);
    return ctx.Wait(cv_, lock, [&] {
      return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const std::string& e) {
               return e.find(text) != std::string::npos;
             })) >= n;
    });
  }
  // The entries that hold `text` so far.
  size_t Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const std::string& e) {
      return e.find(text) != std::string::npos;
    }));
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;     // an entry was added (mu_)
  std::vector<std::string> entries_;   // guarded by mu_
};

log::Settings Unsampled() {
  log::Settings s;
  s.sampling = false;
  s.level = log::Level::kDebug;
  return s;
}

class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { log::ReplaceGlobals(previous_log_); }

  void SetUp() override {
    gateway_.SetReplicasets({"rs-1", "rs-2"});
    ASSERT_TRUE(gateway_.Start().ok());
    cfg_.Gateway = config::Endpoint{gateway_.Port(), gateway_.Host()};
    cfg_.RetryAttempts = 3;
    cfg_.StartRetryDelay = 1;
    cfg_.MaxRetryDelay = 1;
  }

  std::unique_ptr<Client> Connected() {
    ClientOptions opts;
    opts.pusher_factory = cluster_.Factory();
    opts.source_list_interval = list_interval_;
    opts.control_wait = control_wait_;
    opts.retry_window = retry_window_;
    opts.fatal = [this](std::string_view msg, std::vector<log::Field> fields) {
      std::string text(msg);
      for (const log::Field& f : fields) {
        if (auto* s = std::get_if<std::string>(&f.value)) text += " " + f.key + "=" + *s;
      }
      (void)fatals_.Push(Context(), text);
    };
    auto client = std::make_unique<Client>(root_.ctx(), cfg_, std::move(opts));
    gxr::Status s = client->Connect();
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    EXPECT_EQ(client->Status(), kStatusConnected);
    return client;
  }

  // Both source replicasets loaded, at [0, 1].
  void StoreLoaded() {
    cluster_.SetStored("rs-1", std::vector<uint64_t>{0, 1});
    cluster_.SetStored("rs-2", std::vector<uint64_t>{0, 1});
  }
  // Ends a snapshot call of rs-1 and rs-2 with their closing positions.
  static void CloseSnapshots(ScriptedStream& snap, std::vector<uint64_t> rs1, std::vector<uint64_t> rs2) {
    snap.Send(MakeEvent(NOP, "rs-1", std::move(rs1)));
    snap.Send(MakeEvent(NOP, "rs-2", std::move(rs2)));
    snap.End();
  }
  std::shared_ptr<ScriptedStream> NextEvents() { return gateway_.NextEvents(wait_.ctx()); }
  std::shared_ptr<ScriptedStream> NextSnapshots() { return gateway_.NextSnapshots(wait_.ctx()); }
  std::string NextFatal() {
    auto r = fatals_.Pop(wait_.ctx());
    return r.ok() ? *r.item : "<none>";
  }
  bool WaitApplied(size_t n) {
    return cluster_.WaitApplied(wait_.ctx(), n);
  }
  // Waits until the client has logged `n` entries that hold `text`.
  bool WaitLogged(std::string_view text, size_t n = 1) { return log_->WaitFor(wait_.ctx(), text, n); }

  // Every entry of the process logger, none sampled away; the previous
  // logger comes back at the end of the test.
  std::shared_ptr<LogEntries> log_ = std::make_shared<LogEntries>();
  log::Logger previous_log_ = log::ReplaceGlobals(log::BuildWithSinks(Unsampled(), {log_}).value());

  CancelSource wait_ = CancelSource::WithTimeout(Context(), kWaitLimit);
  // Under the safety net: a client that should have stopped ends with it.
  CancelSource root_{wait_.ctx()};
  ScriptedGateway gateway_;
  FakeCluster cluster_;
  config::Destination cfg_;
  // No re-read of the source list while streaming unless a test asks.
  Duration list_interval_ = std::chrono::hours(1);
  Duration control_wait_ = std::chrono::seconds(5);
  // No call outlasts the gateway's retries unless a test asks: failures are
  // in a row.
  Duration retry_window_ = std::chrono::hours(1);
  ClosableQueue<std::string> fatals_{16};
};

// An empty destination is loaded from snapshots, then streamed from the
// snapshots' positions; the status and signatures follow.
TEST_F(ClientTest, InitialLoadThenStreaming) {
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());

  auto snap = NextSnapshots();
  ASSERT_NE(snap, nullptr);
  ASSERT_EQ(snap->request().receivers_size(), 2);
  EXPECT_EQ(snap->request().receivers(0).replicasetuuid(), "rs-1");
  EXPECT_EQ(snap->request().receivers(0).vclock_size(), 0);
  EXPECT_EQ(client->Status(), kStatusInitbootstraping);
  // Marked begun everywhere before any row: a storage that gets none
  // before the load breaks is not taken for loaded.
  EXPECT_TRUE(cluster_.LoadUnfinished("rs-1"));
  EXPECT_TRUE(cluster_.LoadUnfinished("rs-2"));
  snap->Send(SnapRow("rs-1"));
  snap->Send(MakeEvent(NOP, "rs-1", {0, 10}));
  snap->Send(SnapRow("rs-2"));
  snap->Send(MakeEvent(NOP, "rs-2", {0, 3, 4}));
  snap->End();

  auto live = NextEvents();
  ASSERT_NE(live, nullptr);
  ASSERT_EQ(live->request().receivers_size(), 2);
  EXPECT_EQ(VClockOf(live->request().receivers(0)), (std::vector<uint64_t>{0, 10}));
  EXPECT_EQ(VClockOf(live->request().receivers(1)), (std::vector<uint64_t>{0, 3, 4}));
  // Set before the call opens.
  EXPECT_EQ(client->Status(), kStatusStreaming);
  EXPECT_EQ(client->Signature(), (std::map<std::string, uint64_t>{{"rs-1", 10}, {"rs-2", 7}}));

  live->Send(Txn(INSERT, "rs-1", {0, 11}, 11, false));
  live->Send(Txn(UPDATE, "rs-1", {0, 12}, 11, true));
  ASSERT_TRUE(WaitApplied(5));
  auto log = cluster_.AppliedLog();
  EXPECT_EQ(log.back().tsn, 11);
  EXPECT_EQ(log.back().events, 2u);
  EXPECT_EQ(client->Signature().at("rs-1"), 12u);
}

// A snapshot call that ends without a replicaset's closing position (the
// gateway ends it normally when that snapshot broke at the source) is a
// failed load: the next try wipes what it stored and loads again.
TEST_F(ClientTest, SnapshotWithoutAClosingPositionIsLoadedAgain) {
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto first = NextSnapshots();
  ASSERT_NE(first, nullptr);
  first->Send(SnapRow("rs-1"));
  first->Send(MakeEvent(NOP, "rs-1", {0, 10}));
  first->Send(SnapRow("rs-2"));
  first->End();
  auto second = NextSnapshots();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(cluster_.Rebootstraps(), 1u);
  second->Send(MakeEvent(NOP, "rs-1", {0, 10}));
  second->Send(MakeEvent(NOP, "rs-2", {0, 3, 4}));
  second->End();
  auto live = NextEvents();
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(VClockOf(live->request().receivers(1)), (std::vector<uint64_t>{0, 3, 4}));
}

// Which stored states lead to which start.
TEST_F(ClientTest, SnapshotDecision) {
  struct Case {
    const char* name;
    std::optional<std::vector<uint64_t>> rs1, rs2;
    bool unfinished;
    bool rebootstrap;
    const char* error;  // substring of the start's error; null: it streams
    bool snapshots;
  };
  const Case cases[] = {
      {"all loaded", std::vector<uint64_t>{0, 5}, std::vector<uint64_t>{0, 7}, false, false, nullptr,
       false},
      {"some loaded", std::vector<uint64_t>{0, 5}, std::nullopt, false, false,
       "some instances are bootstrapped and some are not", false},
      // A load this program began (its mark) is wiped and done again.
      {"load unfinished", std::vector<uint64_t>{}, std::vector<uint64_t>{0, 7}, true, false, nullptr, true},
      {"rebootstrap asked", std::vector<uint64_t>{0, 5}, std::nullopt, true, true, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCluster cluster;
    cluster.SetStored("rs-1", c.rs1, c.unfinished);
    if (c.rs2) cluster.SetStored("rs-2", c.rs2);
    ClientOptions opts;
    opts.pusher_factory = cluster.Factory();
    // Under the safety net: a start that streams where it should have been
    // refused ends with it.
    Client client(wait_.ctx(), cfg_, std::move(opts));
    ASSERT_TRUE(client.Connect().ok());
    if (c.error != nullptr) {
      gxr::Status s = client.Start(c.rebootstrap);
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().ToString().find(c.error), std::string::npos) << s.error().ToString();
      EXPECT_EQ(s.error().ToString().rfind("Client.fetchSnapshot: ", 0), 0u);
      continue;
    }
    ASSERT_TRUE(client.StartAsync(c.rebootstrap).ok());
    if (c.snapshots) {
      auto snap = NextSnapshots();
      ASSERT_NE(snap, nullptr);
      EXPECT_EQ(cluster.Rebootstraps(), 1u);
      EXPECT_EQ(client.Status(), kStatusRebootstraping);
      if (!c.rebootstrap) {
        EXPECT_TRUE(WaitLogged("A snapshot load begun before did not finish"));
      }
      snap->Send(MakeEvent(NOP, "rs-1", {0, 9}));
      snap->Send(MakeEvent(NOP, "rs-2", {0, 8}));
      snap->End();
    }
    auto live = NextEvents();
    ASSERT_NE(live, nullptr);
    const std::vector<uint64_t> want = c.snapshots ? std::vector<uint64_t>{0, 9} : *c.rs1;
    EXPECT_EQ(VClockOf(live->request().receivers(0)), want);
    client.Stop();
  }
}

// Whatever ends the live stream, the client re-opens it from the stored
// positions; an unfinished transaction of the broken stream never reaches
// the destination, and the resent one is applied once.
TEST_F(ClientTest, LiveStreamEndReconnectsWithWholeTransactions) {
  cluster_.SetStored("rs-1", std::vector<uint64_t>{0, 20});
  cluster_.SetStored("rs-2", std::vector<uint64_t>{0, 0, 5});
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());

  auto first = NextEvents();
  ASSERT_NE(first, nullptr);
  first->Send(Txn(INSERT, "rs-1", {0, 21}, 21, false));
  first->Send(Txn(INSERT, "rs-1", {0, 22}, 21, false));
  first->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "source gone"));

  auto second = NextEvents();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(VClockOf(second->request().receivers(0)), (std::vector<uint64_t>{0, 20}));
  EXPECT_EQ(cluster_.Pushed(), 0u);
  second->Send(Txn(INSERT, "rs-1", {0, 21}, 21, false));
  second->Send(Txn(INSERT, "rs-1", {0, 22}, 21, false));
  second->Send(Txn(DELETE, "rs-1", {0, 23}, 21, true));
  ASSERT_TRUE(WaitApplied(1));
  // A normal end of the live stream reconnects as well.
  second->End();

  auto third = NextEvents();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(VClockOf(third->request().receivers(0)), (std::vector<uint64_t>{0, 23}));
  third->Send(Txn(INSERT, "rs-1", {0, 21}, 21, false));  // resent: already applied
  third->Send(Txn(DELETE, "rs-1", {0, 23}, 21, true));
  third->Send(MakeEvent(NOP, "rs-2", {0, 0, 6}));
  ASSERT_TRUE(WaitApplied(2));
  auto log = cluster_.AppliedLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].tsn, 21);
  EXPECT_EQ(log[0].events, 3u);
  EXPECT_EQ(log[1].replicaset, "rs-2");
  client->Stop();
  EXPECT_EQ(client->Status(), kStatusStreaming);
}

// With a queue of two events, hand-offs end inside transactions: the pusher
// still gets whole transactions only, each once and in stream order, and
// the mark of a new stream drops only the transaction the broken one left
// unfinished, not the whole ones taken with it.
TEST_F(ClientTest, SmallQueueHandsOverWholeTransactionsInOrder) {
  cfg_.BufferSize = 2;
  cluster_.SetStored("rs-1", std::vector<uint64_t>{0, 10});
  cluster_.SetStored("rs-2", std::vector<uint64_t>{0, 0, 10});
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());

  auto first = NextEvents();
  ASSERT_NE(first, nullptr);
  // Held: what the stream sends piles up in the queue and is taken in
  // runs of two.
  cluster_.HoldPushes(true);
  for (uint64_t lsn : {11, 12, 13}) first->Send(Txn(INSERT, "rs-1", {0, lsn}, 11, lsn == 13));
  first->Send(MakeEvent(NOP, "rs-2", {0, 0, 11}));
  first->Send(Txn(INSERT, "rs-2", {0, 0, 12}, 12, false));
  first->Send(Txn(INSERT, "rs-2", {0, 0, 13}, 12, true));
  first->Send(Txn(INSERT, "rs-1", {0, 14}, 14, false));
  first->Send(Txn(INSERT, "rs-1", {0, 15}, 14, false));
  first->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "source gone"));
  cluster_.HoldPushes(false);
  ASSERT_TRUE(WaitApplied(3));

  auto second = NextEvents();
  ASSERT_NE(second, nullptr);
  for (uint64_t lsn : {14, 15, 16}) second->Send(Txn(UPDATE, "rs-1", {0, lsn}, 14, lsn == 16));
  ASSERT_TRUE(WaitApplied(4));
  client->Stop();

  struct Want {
    std::string replicaset;
    int64_t tsn;
    size_t events;
  };
  const std::vector<Want> want = {{"rs-1", 11, 3}, {"rs-2", 0, 1}, {"rs-2", 12, 2}, {"rs-1", 14, 3}};
  const auto log = cluster_.AppliedLog();
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].replicaset, want[i].replicaset);
    EXPECT_EQ(log[i].tsn, want[i].tsn);
    EXPECT_EQ(log[i].events, want[i].events);
  }
  EXPECT_EQ(cluster_.Pushed(), 9u);  // the dropped start of transaction 14 never reached the pusher
  EXPECT_EQ(cluster_.SplitRuns(), 0u);
}

// A live stream that keeps ending without events uses up its retries and
// ends the program; meanwhile the status says so.
TEST_F(ClientTest, LiveStreamRetriesUsedUpIsFatal) {
  cfg_.RetryAttempts = 2;
  StoreLoaded();
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto first = NextEvents();
  ASSERT_NE(first, nullptr);
  first->End(grpc::Status(grpc::StatusCode::NOT_FOUND, "replicaset rs-2: retries used up"));
  auto second = NextEvents();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(client->Status(), kStatusStreaming);
  second->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  const std::string fatal = NextFatal();
  EXPECT_EQ(fatal.rfind("Stream error", 0), 0u) << fatal;
  EXPECT_NE(fatal.find("2 times in a row"), std::string::npos) << fatal;
}

// A push that fails is retried after a recovery with a fresh schema (a busy
// gateway's refusals of its read are waited out, not counted); one that
// keeps failing ends the program naming the event instead of dropping it.
TEST_F(ClientTest, PushFailures) {
  StoreLoaded();
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto live = NextEvents();
  ASSERT_NE(live, nullptr);
  const size_t schema_calls = gateway_.SchemaCalls();
  const uint64_t failed = reporter::R().Get("PushFailed");

  cluster_.FailPushes(1);
  live->Send(MakeEvent(INSERT, "rs-1", {0, 2}));
  ASSERT_TRUE(WaitApplied(1));
  EXPECT_EQ(cluster_.Recovers(), 1u);
  EXPECT_EQ(gateway_.SchemaCalls(), schema_calls + 1);
  EXPECT_EQ(reporter::R().Get("PushFailed"), failed + 1);

  // The recovery's schema read refused by a busy gateway, many more times
  // than the push may fail: waited out, the push goes on.
  const size_t refusals = 10 * cfg_.RetryAttempts;
  cluster_.FailPushes(1);
  gateway_.Refuse(ScriptedGateway::Call::kSchema, static_cast<int>(refusals));
  live->Send(MakeEvent(INSERT, "rs-1", {0, 3}));
  ASSERT_TRUE(WaitApplied(2)) << NextFatal();
  EXPECT_EQ(gateway_.Refused(ScriptedGateway::Call::kSchema), refusals);
  EXPECT_EQ(cluster_.Recovers(), 2u);
  EXPECT_EQ(fatals_.Size(), 0u);

  cluster_.FailPushes(100);
  live->Send(MakeEvent(REPLACE, "rs-1", {0, 4}, "orders"));
  const std::string fatal = NextFatal();
  EXPECT_EQ(fatal.rfind("Failed to push event", 0), 0u) << fatal;
  EXPECT_NE(fatal.find("SpaceName=orders"), std::string::npos) << fatal;
  EXPECT_NE(fatal.find("non existing bucket_id"), std::string::npos) << fatal;
  EXPECT_EQ(cluster_.Recovers(), 2u + cfg_.RetryAttempts);
}

// Start bookkeeping: a second start while one runs is refused and changes nothing;
// Stop ends the stream quietly (counted once) and a new start opens a new one.
TEST_F(ClientTest, StopAndRestart) {
  StoreLoaded();
  auto client = Connected();
  client->Stop();  // nothing recorded: returns at once
  const uint64_t closed = reporter::R().Get("StreamClosed");
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto first = NextEvents();
  ASSERT_NE(first, nullptr);
  gxr::Status again = client->StartAsync(false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), Code::kFailedPrecondition) << again.error().ToString();
  EXPECT_EQ(gateway_.ReplicasetsCalls(), 1u);
  client->Stop();
  EXPECT_TRUE(first->done().WaitForNotification(wait_.ctx()));
  EXPECT_EQ(reporter::R().Get("StreamClosed"), closed + 1);
  EXPECT_EQ(client->Status(), kStatusStreaming);

  ASSERT_TRUE(client->StartAsync(false).ok());
  auto second = NextEvents();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(gateway_.ReplicasetsCalls(), 2u);
  ASSERT_TRUE(client->Close().ok());
  EXPECT_EQ(client->Status(), kStatusDisconnected);
  EXPECT_TRUE(second->done().WaitForNotification(wait_.ctx()));
}

// A start that ended on its own is followed by another start without a
// stop in between, as the control API sends it.
TEST_F(ClientTest, StartAgainAfterAStartThatFailed) {
  cluster_.SetStored("rs-1", std::vector<uint64_t>{0, 5});
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  ASSERT_TRUE(WaitLogged("some instances are bootstrapped and some are not"));
  EXPECT_EQ(client->Status(), kStatusDisconnected);
  cluster_.SetStored("rs-2", std::vector<uint64_t>{0, 7});
  gxr::Status again = client->StartAsync(false);
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  auto live = NextEvents();
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->request().receivers_size(), 2);
}

// A stop that comes while another one stops the writers answers only when
// they have stopped.
TEST_F(ClientTest, SecondStopWaitsForTheFirst) {
  StoreLoaded();
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  ASSERT_NE(NextEvents(), nullptr);
  Notification second_done;
  size_t waiting_at_second = 0;
  std::jthread first, second;
  // Declared after the threads: the stops are released before they are
  // joined, also when the test fails.
  struct Release {
    FakeCluster& cluster;
    ~Release() { cluster.HoldStops(false); }
  } release{cluster_};
  cluster_.HoldStops(true);
  first = std::jthread([&] { client->Stop(); });
  ASSERT_TRUE(cluster_.WaitStopsWaiting(wait_.ctx(), 1)) << "the first stop never stopped the writers";
  second = std::jthread([&] {
    client->Stop();
    waiting_at_second = cluster_.StopsWaiting();
    second_done.Notify();
  });
  ASSERT_TRUE(WaitLogged("Stop start", 2));
  // Not a signal: time for a second stop that does not wait to return.
  EXPECT_FALSE(second_done.WaitForNotificationWithTimeout(200ms));
  cluster_.HoldStops(false);
  ASSERT_TRUE(second_done.WaitForNotification(wait_.ctx()));
  EXPECT_EQ(waiting_at_second, 0u) << "the second stop answered while the writers were stopping";
}

// A rebootstrap (a stop, then a start that wipes) wipes only once the
// running start's event loop and writers are stopped: nothing that start
// still held is applied, before the wipe or after it.
TEST_F(ClientTest, RebootstrapWipesOnlyAfterTheWritersStopped) {
  StoreLoaded();
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto live = NextEvents();
  ASSERT_NE(live, nullptr);
  // A slow destination: the event loop waits in a push.
  cluster_.HoldPushes(true);
  live->Send(Txn(INSERT, "rs-1", {0, 2}, 2, true));
  live->Send(Txn(INSERT, "rs-1", {0, 3}, 3, true));
  // The event loop has taken the first and waits in its push.
  ASSERT_TRUE(cluster_.WaitRunningPushers(wait_.ctx(), 1)) << "the event loop never pushed";
  // Under the safety net: a stop that waits for the held push fails the
  // test instead of hanging it.
  Notification stopped;
  std::jthread stopper([&] {
    client->Stop();
    stopped.Notify();
  });
  if (!stopped.WaitForNotification(wait_.ctx())) {
    cluster_.HoldPushes(false);
    FAIL() << "the stop waited for a push that the destination held";
  }
  // Nothing of the stopped start may commit any more.
  EXPECT_EQ(cluster_.RunningPushers(), 0u);
  cluster_.HoldPushes(false);
  ASSERT_TRUE(client->StartAsync(true).ok());
  auto snap = NextSnapshots();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(cluster_.Rebootstraps(), 1u);
  EXPECT_EQ(cluster_.WipesBesideRunningPushers(), 0u);
  snap->Send(MakeEvent(NOP, "rs-1", {0, 9}));
  snap->Send(MakeEvent(NOP, "rs-2", {0, 8}));
  snap->End();
  auto again = NextEvents();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(VClockOf(again->request().receivers(0)), (std::vector<uint64_t>{0, 9}));
  for (const FakeCluster::Applied& a : cluster_.AppliedLog()) EXPECT_EQ(a.tsn, 0) << "applied after its stop";
}

// A reconnect asks the gateway for the source replicasets again and reads
// the positions again; a failure of either is retried like a broken stream,
// and a source replicaset that appears unloaded is refused, naming how to
// reload.
TEST_F(ClientTest, ReconnectRereadsSourcesAndPositions) {
  gateway_.SetReplicasets({"rs-1"});
  cluster_.SetStored("rs-1", std::vector<uint64_t>{0, 1});
  auto client = Connected();
  gxr::Status ended = OkStatus();
  std::jthread start([&] { ended = client->Start(false); });
  auto first = NextEvents();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->request().receivers_size(), 1);
  // rs-2, loaded earlier, answers the gateway again; a position read fails
  // once.
  gateway_.SetReplicasets({"rs-1", "rs-2"});
  cluster_.SetStored("rs-2", std::vector<uint64_t>{0, 0, 4});
  cluster_.FailStates(1);
  first->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  auto second = NextEvents();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->request().receivers_size(), 2);
  EXPECT_EQ(VClockOf(second->request().receivers(1)), (std::vector<uint64_t>{0, 0, 4}));
  // A stream that delivers earns fresh retries.
  second->Send(MakeEvent(NOP, "rs-2", {0, 0, 5}));
  ASSERT_TRUE(WaitApplied(1));

  gateway_.SetReplicasets({"rs-1", "rs-2", "rs-3"});
  second->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  start.join();
  ASSERT_FALSE(ended.ok());
  EXPECT_NE(ended.error().ToString().find("source replicaset rs-3 has not been loaded"), std::string::npos)
      << ended.error().ToString();
  EXPECT_NE(ended.error().ToString().find("--rebootstrap or send POST /api/v1/rebootstrap"), std::string::npos);
  // It follows the gateway no more, and says so; a rebootstrap (as the
  // control API sends it) loads all three and streams again.
  EXPECT_EQ(client->Status(), kStatusDisconnected);
  client->Stop();
  ASSERT_TRUE(client->StartAsync(true).ok());
  auto snap = NextSnapshots();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->request().receivers_size(), 3);
  for (const char* rs : {"rs-1", "rs-2", "rs-3"}) snap->Send(MakeEvent(NOP, rs, {0, 9}));
  snap->End();
  auto again = NextEvents();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->request().receivers_size(), 3);
  EXPECT_EQ(client->Status(), kStatusStreaming);
}

// A source replicaset missing from the gateway's list at a reconnect is
// followed again, from its stored position, once the list holds it again,
// while the stream is healthy; meanwhile the client says it is missing.
TEST_F(ClientTest, SourceBackInTheListIsFollowedAgain) {
  list_interval_ = 1ms;
  cfg_.RetryAttempts = 2;  // a counted failure more would be fatal
  StoreLoaded();
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto first = NextEvents();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->request().receivers_size(), 2);
  EXPECT_TRUE(client->Missing().empty());
  gateway_.SetReplicasets({"rs-1"});
  first->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "rs-2 gone"));
  auto second = NextEvents();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->request().receivers_size(), 1);
  EXPECT_EQ(client->Missing(), std::vector<std::string>{"rs-2"});
  EXPECT_EQ(client->Status(), kStatusStreaming);
  // The start of a transaction, then rs-2 answers the gateway again.
  second->Send(Txn(INSERT, "rs-1", {0, 2}, 2, false));
  gateway_.SetReplicasets({"rs-1", "rs-2"});
  auto third = NextEvents();
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(second->cancelled().WaitForNotification(wait_.ctx()));
  ASSERT_EQ(third->request().receivers_size(), 2);
  EXPECT_EQ(VClockOf(third->request().receivers(1)), (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(client->Missing().empty());
  third->Send(Txn(INSERT, "rs-1", {0, 2}, 2, false));
  third->Send(Txn(UPDATE, "rs-1", {0, 3}, 2, true));
  third->Send(MakeEvent(NOP, "rs-2", {0, 2}));
  ASSERT_TRUE(WaitApplied(2));
  const auto log = cluster_.AppliedLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].events, 2u);
  EXPECT_EQ(log[1].replicaset, "rs-2");
  EXPECT_EQ(client->Status(), kStatusStreaming);
  EXPECT_EQ(fatals_.Size(), 0u);
}

// A source replicaset that the destination cluster holds a position of but
// that the gateway has not listed since the start (down all along) is
// missing while the stream runs, and followed once the gateway lists it.
TEST_F(ClientTest, RecordedSourceNeverListedIsMissing) {
  list_interval_ = 1ms;
  gateway_.SetReplicasets({"rs-1"});
  StoreLoaded();
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto first = NextEvents();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->request().receivers_size(), 1);
  EXPECT_EQ(client->Missing(), std::vector<std::string>{"rs-2"});
  EXPECT_EQ(client->Status(), kStatusStreaming);
  gateway_.SetReplicasets({"rs-1", "rs-2"});
  auto second = NextEvents();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->request().receivers_size(), 2);
  EXPECT_TRUE(client->Missing().empty());
  EXPECT_EQ(fatals_.Size(), 0u);
}

// An empty list of source replicasets is a failure: asked again at the
// start, and a broken stream on a reconnect.
TEST_F(ClientTest, EmptySourceListIsAFailure) {
  gateway_.SetReplicasets({});
  StoreLoaded();
  auto client = Connected();
  gxr::Status s = client->Start(false);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().ToString().find("no source replicasets"), std::string::npos) << s.error().ToString();
  EXPECT_EQ(gateway_.ReplicasetsCalls(), cfg_.RetryAttempts);

  gateway_.SetReplicasets({"rs-1", "rs-2"});
  client->Stop();
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto live = NextEvents();
  ASSERT_NE(live, nullptr);
  gateway_.SetReplicasets({});
  live->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  const std::string fatal = NextFatal();
  EXPECT_EQ(fatal.rfind("Stream error", 0), 0u) << fatal;
  EXPECT_NE(fatal.find("no source replicasets"), std::string::npos) << fatal;
}

// While the client waits to re-open the live stream, the status says so; a
// stop ends the wait.
TEST_F(ClientTest, ReconnectingStatusWhileWaiting) {
  cfg_.StartRetryDelay = 600'000;
  cfg_.MaxRetryDelay = 600'000;
  StoreLoaded();
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto first = NextEvents();
  ASSERT_NE(first, nullptr);
  first->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  // Set before the client says it waits.
  ASSERT_TRUE(WaitLogged("Live stream ended, reconnecting"));
  EXPECT_EQ(client->Status(), kStatusReconnecting);
  client->Stop();
  EXPECT_EQ(client->Status(), kStatusReconnecting);
}

// The dial gives up after its attempts instead of waiting for ever, and a
// root context that ends stops it.
TEST_F(ClientTest, DialHasADeadline) {
  cfg_.Gateway->Port = "1";  // nothing listens there
  cfg_.RetryAttempts = 2;
  ClientOptions opts;
  opts.pusher_factory = cluster_.Factory();
  opts.dial_timeout = 20ms;
  // Under the safety net: a dial without a deadline ends with it.
  Client client(wait_.ctx(), cfg_, opts);
  gxr::Status s = client.Connect();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString().rfind("grpc.Dial: All attempts fail:", 0), 0u) << s.error().ToString();
  EXPECT_EQ(client.Status(), kStatusDisconnected);

  CancelSource ended;
  ended.Cancel();
  Client cancelled(ended.ctx(), cfg_, opts);
  s = cancelled.Connect();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ContextCanceled())) << s.error().ToString();
}

// The gateway no longer holds the position that a source replicaset's
// stream asks for (OUT_OF_RANGE, naming it): the start ends at once with the
// status "disconnected", not the program; the log names the replicaset and
// asks for a rebootstrap, no call is opened again, and a rebootstrap then
// loads and streams.
TEST_F(ClientTest, PositionTheSourceNoLongerHoldsEndsTheStart) {
  StoreLoaded();
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto live = NextEvents();
  ASSERT_NE(live, nullptr);
  live->Send(MakeEvent(NOP, "rs-1", {0, 2}));
  live->End(grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                         "the source replicaset rs-2 no longer holds the position {1: 1} that the stream asks for: "
                         "its oldest kept position is {1: 40}; the destination must be loaded again (rebootstrap)"),
            "rs-2");
  ASSERT_TRUE(WaitLogged("Client.start"));
  EXPECT_EQ(log_->Count("Source replicaset cannot be followed; a rebootstrap is needed"), 1u);
  EXPECT_EQ(log_->Count("source replicaset rs-2 cannot be followed: the source replicaset rs-2 no longer holds"), 1u);
  EXPECT_EQ(client->Status(), kStatusDisconnected);
  EXPECT_TRUE(client->Missing().empty());
  EXPECT_EQ(fatals_.Size(), 0u);
  // The start has ended: nothing opens a call any more.
  EXPECT_EQ(gateway_.NextEvents(CancelSource::WithTimeout(Context(), 0s).ctx()), nullptr);

  ASSERT_TRUE(client->Restart(true).ok());
  auto snap = NextSnapshots();
  ASSERT_NE(snap, nullptr);
  CloseSnapshots(*snap, {0, 50}, {0, 40});
  auto again = NextEvents();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(VClockOf(again->request().receivers(1)), (std::vector<uint64_t>{0, 40}));
  EXPECT_EQ(client->Status(), kStatusStreaming);
}

// A source replicaset whose stream ends every call (the gateway names it)
// after the others delivered their events: counted for it alone, and only
// while it delivers nothing of its own; after the retry attempts the start
// ends, naming it and its last failure. The failure is not a position that
// no instance holds: the advice is to check that source and start again,
// not to rebootstrap.
TEST_F(ClientTest, ReplicasetWhoseCallsAlwaysFailEndsTheStart) {
  StoreLoaded();
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  const grpc::Status gave_up(grpc::StatusCode::UNAVAILABLE,
                             "stream of replicaset rs-2 gave up: the oldest kept position of its instances could "
                             "not be read: timeout");
  // Its own event: this call does not count.
  auto first = NextEvents();
  ASSERT_NE(first, nullptr);
  first->Send(MakeEvent(NOP, "rs-2", {0, 2}));
  // Applied before the call ends: a transaction still queued when the
  // start gives up is not applied (nor recorded), and comes again with the
  // next start.
  ASSERT_TRUE(WaitApplied(1));
  first->End(gave_up, "rs-2");
  for (uint64_t i = 0; i < cfg_.RetryAttempts; ++i) {
    SCOPED_TRACE(i);
    auto live = NextEvents();
    ASSERT_NE(live, nullptr) << "the start ended before rs-2 failed " << cfg_.RetryAttempts << " calls in a row";
    live->Send(MakeEvent(NOP, "rs-1", {0, 2 + i}));
    ASSERT_TRUE(WaitApplied(2 + i));
    live->End(gave_up, "rs-2");
  }
  ASSERT_TRUE(WaitLogged("Client.start"));
  EXPECT_EQ(log_->Count("source replicaset rs-2 cannot be followed: its stream ended 3 calls in a row without an "
                        "event of its own, the last with: stream of replicaset rs-2 gave up: the oldest kept "
                        "position of its instances could not be read"),
            1u);
  // The start's error (logged as "Client.start") and the error log advise
  // what fits: the source to check, then a start.
  EXPECT_EQ(log_->Count("Source replicaset cannot be followed; check the source, then send POST /api/v1/start"), 1u);
  EXPECT_EQ(log_->Count("check source replicaset rs-2 (its instances, and whether the gateway reaches them), then "
                        "send POST /api/v1/start"),
            1u);
  EXPECT_EQ(log_->Count("rebootstrap"), 0u);
  EXPECT_EQ(client->Status(), kStatusDisconnected);
  EXPECT_EQ(fatals_.Size(), 0u);
  EXPECT_EQ(gateway_.NextEvents(CancelSource::WithTimeout(Context(), 0s).ctx()), nullptr);
  // What the others delivered was applied.
  EXPECT_EQ(cluster_.Stored("rs-1"), (std::vector<uint64_t>{0, 2 + cfg_.RetryAttempts - 1}));
  // Once the source is fixed, a start follows it again.
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto again = NextEvents();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->request().receivers_size(), 2);
}

// Failures are counted in a row only: a call that stayed open past the
// gateway's retry window starts the counts again. A source replicaset that
// writes nothing and fails now and then (or a gateway that restarts now
// and then) is never given up, however often; failures in a row still are.
TEST_F(ClientTest, OnlyFailuresInARowAreCounted) {
  StoreLoaded();
  struct Case {
    const char* name;
    const char* replicaset;  // named in the trailer; empty: none
    bool recover;            // each call outlasts the window before it fails
    uint64_t failures;
    bool given_up;
  };
  const uint64_t attempts = cfg_.RetryAttempts;
  const Case cases[] = {
      {"rs-2 fails now and then", "rs-2", true, attempts + 1, false},
      {"the gateway fails now and then", "", true, attempts + 1, false},
      {"rs-2 fails in a row", "rs-2", false, attempts, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    retry_window_ = c.recover ? 1ms : std::chrono::hours(1);
    const size_t forgotten = log_->Count("the calls that failed before it no longer count");
    const size_t given_up = log_->Count("cannot be followed");
    auto client = Connected();
    ASSERT_TRUE(client->StartAsync(false).ok());
    for (uint64_t i = 0; i < c.failures; ++i) {
      SCOPED_TRACE(i);
      auto live = NextEvents();
      ASSERT_NE(live, nullptr) << "given up after " << i << " failures";
      // The client has seen this call outlast the window after a failure.
      if (c.recover && i > 0) {
        ASSERT_TRUE(WaitLogged("the calls that failed before it no longer count", forgotten + i));
      }
      live->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the instances of rs-2 cannot be reached"), c.replicaset);
    }
    if (c.given_up) {
      ASSERT_TRUE(WaitLogged("cannot be followed", given_up + 1));
    } else {
      ASSERT_NE(NextEvents(), nullptr) << "given up";
      EXPECT_EQ(log_->Count("cannot be followed"), given_up);
    }
    EXPECT_EQ(fatals_.Size(), 0u);
  }
}

// A gateway at its cap of streaming calls refuses the reconnect many times
// more than the retry attempts (and the source list once): back-pressure,
// waited out without a fatal, logged once; the status says "reconnecting"
// until a call is accepted and delivers, then "streaming".
TEST_F(ClientTest, BusyGatewayIsWaitedOut) {
  cfg_.RetryAttempts = 2;  // a counted failure more would be fatal
  StoreLoaded();
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto first = NextEvents();
  ASSERT_NE(first, nullptr);
  const size_t refusals = 10 * cfg_.RetryAttempts;
  gateway_.Refuse(ScriptedGateway::Call::kEvents, static_cast<int>(refusals));
  gateway_.FailNextReplicasets(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                            "the gateway already serves 256 unary calls, its most: try again later"));
  first->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));  // counted once
  auto second = NextEvents();
  ASSERT_NE(second, nullptr) << "the refusals ended the live stream";
  EXPECT_EQ(gateway_.Refused(ScriptedGateway::Call::kEvents), refusals);
  // Accepted, but nothing proves it yet.
  EXPECT_EQ(client->Status(), kStatusReconnecting);
  second->Send(MakeEvent(NOP, "rs-1", {0, 2}));
  ASSERT_TRUE(WaitLogged("The gateway accepts calls again"));
  ASSERT_TRUE(WaitApplied(1));
  EXPECT_EQ(client->Status(), kStatusStreaming);
  EXPECT_EQ(log_->Count("The gateway is busy"), 1u);
  EXPECT_EQ(log_->Count("The gateway accepts calls again"), 1u);
  EXPECT_EQ(fatals_.Size(), 0u);
}

// A gateway that refuses a rebootstrap's snapshot call as busy, many times
// more than the retry attempts: the destination is wiped once and loaded
// with one pusher; meanwhile the status says "reconnecting", and
// "rebootstraping" again once the call is accepted.
TEST_F(ClientTest, BusyGatewayDuringARebootstrapWipesOnce) {
  StoreLoaded();
  auto client = Connected();
  const size_t made = cluster_.PushersMade();
  const size_t refusals = 10 * cfg_.RetryAttempts;
  gateway_.Refuse(ScriptedGateway::Call::kSnapshots, static_cast<int>(refusals));
  ASSERT_TRUE(client->StartAsync(true).ok());
  // A second refusal: the client has handled the first.
  ASSERT_TRUE(gateway_.WaitRefused(wait_.ctx(), ScriptedGateway::Call::kSnapshots, 2));
  EXPECT_EQ(client->Status(), kStatusReconnecting);
  auto snap = NextSnapshots();
  ASSERT_NE(snap, nullptr) << "the refusals ended the load";
  EXPECT_EQ(gateway_.Refused(ScriptedGateway::Call::kSnapshots), refusals);
  EXPECT_EQ(cluster_.Rebootstraps(), 1u);
  // The start took the pusher Connect made; the load made one, once.
  EXPECT_EQ(cluster_.PushersMade(), made + 1);
  snap->Send(SnapRow("rs-1"));
  ASSERT_TRUE(WaitLogged("The gateway accepts calls again"));
  EXPECT_EQ(client->Status(), kStatusRebootstraping);
  CloseSnapshots(*snap, {0, 9}, {0, 8});
  auto live = NextEvents();
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(VClockOf(live->request().receivers(0)), (std::vector<uint64_t>{0, 9}));
  EXPECT_EQ(client->Status(), kStatusStreaming);
  EXPECT_EQ(cluster_.Rebootstraps(), 1u);
  EXPECT_EQ(log_->Count("Snapshot load failed"), 0u);
}

// A start whose unary calls the gateway refuses as busy (its source list,
// many times more than the retry attempts, then its new pusher's schema)
// waits them out, and says "reconnecting" meanwhile, not what the start
// before it said.
TEST_F(ClientTest, StartWaitingOnABusyGatewaySaysReconnecting) {
  StoreLoaded();
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  ASSERT_NE(NextEvents(), nullptr);
  EXPECT_EQ(client->Status(), kStatusStreaming);
  const size_t refusals = 10 * cfg_.RetryAttempts;
  gateway_.Refuse(ScriptedGateway::Call::kReplicasets, 1'000'000);
  gateway_.FailNextSchema(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                       "the gateway already serves 256 unary calls, its most: try again later"));
  ASSERT_TRUE(client->Restart(false).ok());
  ASSERT_TRUE(gateway_.WaitRefused(wait_.ctx(), ScriptedGateway::Call::kReplicasets, refusals))
      << "the refusals ended the start";
  EXPECT_EQ(client->Status(), kStatusReconnecting);
  gateway_.Refuse(ScriptedGateway::Call::kReplicasets, 0);
  auto live = NextEvents();
  ASSERT_NE(live, nullptr) << "the refusals ended the start";
  EXPECT_EQ(live->request().receivers_size(), 2);
  EXPECT_EQ(client->Status(), kStatusStreaming);
}

// A source replicaset that was down while the destination cluster was wiped
// keeps the load mark: the reload (redone here by a start) loads the others
// only, streams them and names it missing, without loading again while it
// is down; once the gateway lists it again the destination is loaded again
// on its own and follows both.
TEST_F(ClientTest, LoadMarkOfASourceThatWasDownIsReloadedWhenItIsBack) {
  list_interval_ = 1ms;
  gateway_.SetReplicasets({"rs-1"});
  cluster_.SetStored("rs-1", std::nullopt, true);
  cluster_.SetStored("rs-2", std::nullopt, true);
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  auto snap = NextSnapshots();
  ASSERT_NE(snap, nullptr);
  ASSERT_EQ(snap->request().receivers_size(), 1);
  EXPECT_EQ(client->Status(), kStatusRebootstraping);
  snap->Send(MakeEvent(NOP, "rs-1", {0, 9}));
  snap->End();
  auto live = NextEvents();
  ASSERT_NE(live, nullptr) << "loaded again while rs-2 is down";
  ASSERT_EQ(live->request().receivers_size(), 1);
  EXPECT_TRUE(cluster_.LoadUnfinished("rs-2"));
  EXPECT_EQ(client->Missing(), std::vector<std::string>{"rs-2"});

  gateway_.SetReplicasets({"rs-1", "rs-2"});
  auto reload = NextSnapshots();
  ASSERT_NE(reload, nullptr) << "the load mark of rs-2 was not reloaded";
  ASSERT_EQ(reload->request().receivers_size(), 2);
  EXPECT_EQ(client->Status(), kStatusRebootstraping);
  EXPECT_EQ(cluster_.Rebootstraps(), 2u);
  reload->Send(MakeEvent(NOP, "rs-1", {0, 12}));
  reload->Send(MakeEvent(NOP, "rs-2", {0, 0, 5}));
  reload->End();
  auto both = NextEvents();
  ASSERT_NE(both, nullptr);
  ASSERT_EQ(both->request().receivers_size(), 2);
  EXPECT_EQ(VClockOf(both->request().receivers(1)), (std::vector<uint64_t>{0, 0, 5}));
  EXPECT_TRUE(client->Missing().empty());
  EXPECT_EQ(client->Status(), kStatusStreaming);
  EXPECT_EQ(log_->Count("A snapshot load begun before did not finish"), 2u);
  EXPECT_EQ(fatals_.Size(), 0u);
}

// A control request that does not get its turn within the bound (a stop
// holds it: its writers do not stop) is refused, naming what it waited for,
// and does nothing; the status answers meanwhile.
TEST_F(ClientTest, ControlRequestThatCannotGetItsTurnIsRefused) {
  control_wait_ = 50ms;
  StoreLoaded();
  auto client = Connected();
  ASSERT_TRUE(client->StartAsync(false).ok());
  ASSERT_NE(NextEvents(), nullptr);
  std::vector<gxr::Status> answers;
  Notification answered;
  std::jthread first, asker;
  // Declared after the threads: the stop is released before they are
  // joined, also when a request waits for its turn for ever.
  struct Release {
    FakeCluster& cluster;
    ~Release() { cluster.HoldStops(false); }
  } release{cluster_};
  cluster_.HoldStops(true);
  first = std::jthread([&] { client->Stop(); });
  ASSERT_TRUE(cluster_.WaitStopsWaiting(wait_.ctx(), 1));
  asker = std::jthread([&] {
    answers.push_back(client->StartAsync(false));
    answers.push_back(client->RequestStop());
    answers.push_back(client->Restart(true));
    answered.Notify();
  });
  ASSERT_TRUE(answered.WaitForNotification(wait_.ctx())) << "a control request waited for its turn";
  for (const gxr::Status& s : answers) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), Code::kUnavailable);
    EXPECT_NE(s.error().ToString().find("the control request before it (a stop) has not finished"), std::string::npos)
        << s.error().ToString();
  }
  EXPECT_EQ(client->Status(), kStatusStreaming);
  (void)client->Signature();
  EXPECT_EQ(cluster_.Rebootstraps(), 0u);
  cluster_.HoldStops(false);
  first.join();
  ASSERT_TRUE(client->StartAsync(false).ok());
  ASSERT_NE(NextEvents(), nullptr);
}

}  // namespace
}  // namespace gxr::destination
