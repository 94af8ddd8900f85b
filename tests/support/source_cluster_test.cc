// The scripted source cluster, driven by the project's real clients: the
// replicaset streamer for the replication side and a database handle for
// the space formats. The double is only worth something if a correct client
// reads from it what a source would send.

#include "tests/support/source_cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connector/extensions.h"
#include "sdk/streamer.h"
#include "src/internal/korvel/korvel.h"
#include "src/pkg/klpusher/schema/space.h"

namespace gxr::testsupport {
namespace {

using namespace std::chrono_literals;

// The tests compare these values as given: kRs1 and kRs2 name replicasets, and kA, kB and kC name
// instances.
constexpr char kRs1[] = "5a1e0000-0000-4000-8000-00000000a001";
constexpr char kRs2[] = "5a1e0000-0000-4000-8000-00000000a002";
constexpr char kA[] = "5a1e0000-0000-4000-8000-00000000b001";
constexpr char kB[] = "5a1e0000-0000-4000-8000-00000000b002";
constexpr char kC[] = "5a1e0000-0000-4000-8000-00000000b003";
// Upper bound on each stream, connect and subscription wait in these tests.
constexpr auto kWait = 20s;
// Space ids written into the logs; they match the ids that Spaces() defines.
constexpr uint32_t kTester = 512;
constexpr uint32_t kState = 600;
constexpr uint32_t kHidden = 601;


// The default spaces of every instance unless a replicaset overrides them. _truncate is included
// because wal::Truncate writes its rows there.
std::vector<SpaceDef> Spaces() {
  return {SimpleSpace(kTester, "tester", {{"id", "unsigned"}, {"name", "string"}}),
          SimpleSpace(kState, "_cdc_state", {{"replicaset_uuid", "string"}, {"vclock", "array"}}),
          SimpleSpace(kHidden, "_hidden", {{"id", "unsigned"}}), TruncateSpaceDef()};
}

SourceReplicasetOptions Rs(std::string uuid, std::vector<std::string> instances) {
  SourceReplicasetOptions o;
  o.uuid = std::move(uuid);
  o.instances = std::move(instances);
  return o;
}

SourceClusterOptions Cluster(std::vector<SourceReplicasetOptions> replicasets) {
  SourceClusterOptions o;
  o.replicasets = std::move(replicasets);
  o.spaces = Spaces();
  return o;
}

// A two-field tuple [id, "x"] that fits tester's unsigned/string format.
std::string Tuple(uint64_t id) { return ArrayOf({PackUint(id), PackStr("x")}); }

// Every event of a stream, by value.
struct Seen {
  std::string type;
  std::string space;
  std::string replicaset;
  uint64_t lsn = 0;
  uint64_t tsn = 0;
  bool has_tsn = false;
  bool commit = false;
  bool snap = false;
  sdk::VClock vclock;
};

// Records every applied event under a mutex, so seen() can be read from another thread while
// events still arrive.
class Collector final : public sdk::ReplicasetApplier {
 public:
  // Cancels `stop` once `n` events have arrived (0: never).
  Collector(size_t n, const CancelSource* stop) : n_(n), stop_(stop) {}
  Status Apply(const Context&, std::unique_ptr<sdk::Event> e) override {
    std::lock_guard lock(mu_);
    seen_.push_back({e->Type(), e->SpaceName(), e->ReplicasetUUID(), e->LSN(), e->TSN(), e->HasTSN(),
                     e->IsCommit(), e->IsSnap(), e->VClock()});
    // Cancels exactly when the n-th event lands. With n == 0 the size never equals n after a push,
    // so it never cancels, and stop_ may then be null.
    if (stop_ != nullptr && seen_.size() == n_) stop_->Cancel();
    return OkStatus();
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  const size_t n_;
  const CancelSource* stop_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

class SourceClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { korvel::RegisterExtensions(); }

  static sdk::Options Opts() {
    sdk::Options o;
    o.User = "test";
    o.Password = "test-secret";
    o.Anonymous = true;
    // A reconnect after a dropped stream comes almost at once, so the resume test is not slowed by
    // the sleep.
    o.ReconnectSleep = 1ms;
    // Both connections of an instance dial within it: the double answers
    // from threads that a loaded machine may run late.
    o.ConnectTimeout = kWait;
    return o;
  }
  // On failure it records a non-fatal test failure and returns null, which callers then ASSERT_NE
  // against.
  static std::unique_ptr<sdk::ReplicasetCDC> Stream(const std::string& addr) {
    auto s = sdk::ReplicasetCDC::NewReplicasetStreamer({addr}, Opts());
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    return s.ok() ? std::move(s).value() : nullptr;
  }
  // Streams from `from` until `n` events have arrived.
  static std::vector<Seen> Events(sdk::ReplicasetCDC& s, const sdk::VClock& from, size_t n) {
    // The timeout also cancels, so Events returns whatever arrived by kWait even when fewer than n
    // came; callers check the size afterwards.
    CancelSource stop = CancelSource::WithTimeout(Context(), kWait);
    Collector c(n, &stop);
    // A stop through cancellation is expected to end GetEvents with an ok status.
    EXPECT_TRUE(s.GetEvents(stop.ctx(), from, c).ok());
    return c.seen();
  }
};

TEST_F(SourceClusterTest, ReplicasetsReplayTheirLogsWithTransactionFields) {
  SourceCluster src(Cluster({Rs(kRs1, {kA, kB}), Rs(kRs2, {kC})}));
  ASSERT_TRUE(src.Start().ok());
  ASSERT_EQ(src.Addresses().size(), 3u);

  // One row alone, then a transaction of 1500 user rows with every kind of
  // position-only and special row inside it, the last row its commit.
  EXPECT_EQ(src.wal(0).Commit({wal::Insert(kTester, Tuple(1))}), 1u);
  std::vector<WalOp> big;
  for (uint64_t i = 0; i < 1500; ++i) big.push_back(wal::Insert(kTester, Tuple(100 + i)));
  big.push_back(wal::Truncate(kTester));
  big.push_back(wal::Nop());
  big.push_back(wal::Confirm(1, 1));
  big.push_back(wal::Replace(kState, ArrayOf({PackStr(kRs2), ArrayOf({PackUint(0), PackUint(7)})})));
  big.push_back(wal::Insert(kHidden, ArrayOf({PackUint(1)})));
  const uint64_t last = src.wal(0).Commit(big);
  // The single row took LSN 1, and big's 1500 inserts plus 5 special rows took LSNs 2 through
  // 1506.
  EXPECT_EQ(last, 1506u);
  EXPECT_EQ(src.wal(0).Vclock(), (VclockMap{{1, 1506}}));
  // Written as replica 3 into the second replicaset's log, so that log's vclock becomes {3: 1}.
  src.wal(1).Commit({wal::Insert(kTester, Tuple(9))}, 3);

  // The second instance of the first replicaset replays the same log.
  auto s = Stream(src.instance(0, 1).Address());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetReplicasetUUID(), kRs1);
  // From the start this expects 1 + 1505 = 1506 events: every row, position-only ones included.
  std::vector<Seen> ev = Events(*s, {0}, 1 + big.size());
  ASSERT_EQ(ev.size(), 1 + big.size());
  EXPECT_TRUE(ev[0].commit);
  // The log carries no TSN for a one-row transaction; the expected 1 equals that row's LSN.
  EXPECT_EQ(ev[0].tsn, 1u);
  for (size_t i = 1; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    // Event i carries LSN i + 1; ev[1] is LSN 2, the first row of big.
    EXPECT_EQ(ev[i].lsn, i + 1);
    EXPECT_EQ(ev[i].tsn, 2u);  // the transaction's first LSN
    EXPECT_EQ(ev[i].commit, i + 1 == ev.size());
    EXPECT_EQ(ev[i].replicaset, kRs1);
  }
  // Indexes 1501 to 1505 are big's rows after its 1500 inserts, in the order they were pushed.
  EXPECT_EQ(ev[1501].space, "_truncate");
  EXPECT_EQ(ev[1502].type, "UNKNOWN");  // NOP
  EXPECT_EQ(ev[1503].type, "");         // synchronous-replication confirmation
  EXPECT_EQ(ev[1504].space, "_cdc_state");
  EXPECT_EQ(ev[1505].space, "_hidden");
  // The sdk vclock is indexed by replica id with slot 0 first, so {0, 1506} means replica 1 at LSN
  // 1506.
  EXPECT_EQ(ev.back().vclock, (sdk::VClock{0, 1506}));
  // Only the instance streamed from logs a subscription; its sibling serves the same log but saw
  // none.
  EXPECT_TRUE(src.instance(0, 1).replication().WaitSubscribes(1, kWait));
  EXPECT_EQ(src.instance(0, 0).replication().Subscribes().size(), 0u);

  // A subscription from a later position gets only what it lacks, then
  // what is written while it runs.
  {
    auto t = Stream(src.instance(0, 0).Address());
    ASSERT_NE(t, nullptr);
    CancelSource stop = CancelSource::WithTimeout(Context(), kWait);
    Collector c(2, &stop);
    // Commits only after the subscription is in, so the DELETE reaches a running stream rather
    // than its initial catch-up.
    std::jthread writer([&] {
      ASSERT_TRUE(src.instance(0, 0).replication().WaitSubscribes(1, kWait));
      src.wal(0).Commit({wal::Delete(kTester, ArrayOf({PackUint(1)}))});
    });
    // From {0, 1505} the first missing row is LSN 1506, the last row of big; the DELETE written
    // meanwhile then gets LSN 1507.
    EXPECT_TRUE(t->GetEvents(stop.ctx(), sdk::VClock{0, 1505}, c).ok());
    writer.join();
    ASSERT_EQ(c.seen().size(), 2u);
    EXPECT_EQ(c.seen()[0].lsn, 1506u);
    EXPECT_EQ(c.seen()[1].lsn, 1507u);
    EXPECT_EQ(c.seen()[1].type, "DELETE");
  }

  // The other replicaset, written by replica 3.
  auto u = Stream(src.instance(1, 0).Address());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->GetReplicasetUUID(), kRs2);
  ev = Events(*u, {0}, 1);
  ASSERT_EQ(ev.size(), 1u);
  // {0, 0, 0, 1}: replica 3 at LSN 1, the single row of the second log.
  EXPECT_EQ(ev[0].vclock, (sdk::VClock{0, 0, 0, 1}));
}

TEST_F(SourceClusterTest, DroppedStreamInsideATransactionResumesFromTheVclockReached) {
  SourceCluster src(Cluster({Rs(kRs1, {kA})}));
  ASSERT_TRUE(src.Start().ok());
  std::vector<WalOp> txn;
  for (uint64_t i = 0; i < 5; ++i) txn.push_back(wal::Insert(kTester, Tuple(i)));
  src.wal(0).Commit(txn);
  // The next stream drops after 3 rows, in the middle of the 5-row transaction; the client has to
  // resubscribe.
  src.instance(0, 0).replication().DropNextStreamAfter(3);

  auto s = Stream(src.Addresses()[0]);
  ASSERT_NE(s, nullptr);
  // Five events in LSN order with none repeated show the second subscription picked up at LSN 4.
  std::vector<Seen> ev = Events(*s, {0}, 5);
  ASSERT_EQ(ev.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(ev[i].lsn, i + 1);
    EXPECT_EQ(ev[i].tsn, 1u);
  }
  EXPECT_TRUE(ev[4].commit);
  std::vector<SubscribeRequest> subs = src.instance(0, 0).replication().Subscribes();
  ASSERT_EQ(subs.size(), 2u);
  // The first subscription came from nothing, and the second from {1: 3}, the last row delivered
  // before the drop.
  EXPECT_EQ(subs[0].vclock, (VclockMap{}));
  EXPECT_EQ(subs[1].vclock, (VclockMap{{1, 3}}));
}

TEST_F(SourceClusterTest, PurgedLogReportsItsOldestPositionAndSendsNothingBehindIt) {
  SourceCluster src(Cluster({Rs(kRs1, {kA})}));
  ASSERT_TRUE(src.Start().ok());
  // Five one-row commits take LSNs 1 to 5 of replica 1.
  for (uint64_t i = 1; i <= 5; ++i) src.wal(0).Commit({wal::Insert(kTester, Tuple(i))});
  // Drops LSNs 1 to 3 and makes {1: 3} the oldest kept position.
  src.wal(0).Purge({{1, 3}});
  // {1: 3} holds because nothing after it was dropped. {} counts replica 1 as 0, which is below 3,
  // so it does not hold.
  EXPECT_TRUE(src.wal(0).Holds({{1, 3}}));
  EXPECT_FALSE(src.wal(0).Holds({}));
  ReplicationServer& repl = src.instance(0, 0).replication();

  auto s = Stream(src.Addresses()[0]);
  ASSERT_NE(s, nullptr);
  auto oldest = s->GetOldestVClock(Context());
  ASSERT_TRUE(oldest.ok()) << oldest.error().ToString();
  EXPECT_EQ(*oldest, std::optional<sdk::VClock>(sdk::VClock{0, 3}));

  // From a position the log no longer holds: accepted, and then silent.
  auto behind = Stream(src.Addresses()[0]);
  ASSERT_NE(behind, nullptr);
  CancelSource stop = CancelSource::WithTimeout(Context(), kWait);
  Collector silent(1, &stop);
  Status silent_status;
  // Subscribes from LSN 2, behind the oldest. It runs on its own thread because it only ends when
  // stop cancels it.
  std::jthread follower([&] { silent_status = behind->GetEvents(stop.ctx(), sdk::VClock{0, 2}, silent); });
  // Waiting here makes the behind subscription the first one recorded, which Subscribes()[0] below
  // relies on.
  ASSERT_TRUE(repl.WaitSubscribes(1, kWait));

  // From the oldest position on: the rows still held.
  std::vector<Seen> ev = Events(*s, {0, 3}, 2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].lsn, 4u);
  EXPECT_EQ(ev[1].lsn, 5u);
  // A total of 2 rows sent means the behind subscription received none.
  EXPECT_EQ(repl.WalRowsSent(), 2u);
  // Ends the silent stream; the checks below expect it to end with ok and an empty record.
  stop.Cancel();
  follower.join();
  EXPECT_TRUE(silent_status.ok()) << silent_status.error().ToString();
  EXPECT_TRUE(silent.seen().empty());
  ASSERT_EQ(repl.Subscribes().size(), 2u);
  EXPECT_EQ(repl.Subscribes()[0].vclock, (VclockMap{{1, 2}}));
}

TEST_F(SourceClusterTest, SnapshotsServeTheirRowsOrFailHalfWay) {
  SourceCluster src(Cluster({Rs(kRs1, {kA})}));
  ASSERT_TRUE(src.Start().ok());
  std::vector<WalOp> rows;
  for (uint64_t i = 0; i < 4; ++i) rows.push_back(wal::Insert(kTester, Tuple(i)));
  // Four snapshot rows, answered with vclock {1: 40}.
  src.wal(0).SetSnapshot(rows, {{1, 40}});
  ReplicationServer& repl = src.instance(0, 0).replication();

  struct Case {
    const char* name;
    // An inner nullopt means the connection is dropped instead of an error reply being sent.
    std::optional<std::optional<ErrorReply>> fault;  // nullopt: no fault
    size_t rows;
    std::string error;  // "" = succeeds
  };
  // Each faulty case fails after 2 of the 4 rows, so 2 rows arrive before the error.
  const std::vector<Case> cases = {
      {"whole", std::nullopt, 4, ""},
      {"error reply", std::optional<ErrorReply>(ErrorReply{0x4a, "snapshot broke", false}), 2,
       "korvel error: snapshot broke"},
      {"dropped connection", std::optional<ErrorReply>(), 2, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Stream(src.Addresses()[0]);
    ASSERT_NE(s, nullptr);
    // Armed after connecting and before GetSnapshot; the fault applies to the next snapshot only.
    if (c.fault) repl.FailNextSnapshotAfter(2, *c.fault);
    // n = 0 with no cancel source collects every row and never stops the call.
    Collector col(0, nullptr);
    Result<sdk::VClock> vc = s->GetSnapshot(Context(), col);
    EXPECT_EQ(col.seen().size(), c.rows);
    for (const Seen& e : col.seen()) EXPECT_TRUE(e.snap);
    if (c.error.empty()) {
      ASSERT_TRUE(vc.ok()) << vc.error().ToString();
      EXPECT_EQ(*vc, (sdk::VClock{0, 40}));
    } else {
      ASSERT_FALSE(vc.ok());
      EXPECT_NE(vc.error().ToString().find(c.error), std::string::npos) << vc.error().ToString();
    }
  }
}

TEST_F(SourceClusterTest, SpaceFormatsAnswerTheSchemaReader) {
  // The double must answer the exact expression text that the schema reader sends.
  EXPECT_STREQ(kSpaceFormatExpr, klpusher::schema::kSpaceFormatCode);
  SourceReplicasetOptions rs1 = Rs(kRs1, {kA});
  // Overrides is_nullable for tester.name in the first replicaset only.
  rs1.nullable = {{"tester.name", false}};
  SourceReplicasetOptions rs2 = Rs(kRs2, {kC});
  // The second replicaset gets its own tester format with a single field, key.
  rs2.spaces = std::vector<SpaceDef>{SimpleSpace(kTester, "tester", {{"key", "string"}})};
  SourceCluster src(Cluster({rs1, rs2}));
  ASSERT_TRUE(src.Start().ok());

  internal_korvel::Korvel k1(src.instance(0, 0).Address(), "test", "test-secret");
  ASSERT_TRUE(k1.Connect().ok());
  auto sp = klpusher::schema::NewSpace("tester", kTester, {klpusher::schema::FetchFields(k1.Conn())});
  ASSERT_TRUE(sp.ok()) << sp.error().ToString();
  ASSERT_EQ(sp->Fields->size(), 2u);
  EXPECT_EQ(sp->Fields->at("id"), (klpusher::schema::Field{"id", "unsigned", true, 0}));
  EXPECT_EQ(sp->Fields->at("name"), (klpusher::schema::Field{"name", "string", false, 1}));
  // An unknown space name must yield an error rather than an empty format.
  auto missing = klpusher::schema::NewSpace("nope", 700, {klpusher::schema::FetchFields(k1.Conn())});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().ToString().find("Space 'nope' does not exist"), std::string::npos);

  // The same space name with another format in the other replicaset.
  internal_korvel::Korvel k2(src.instance(1, 0).Address(), "test", "test-secret");
  ASSERT_TRUE(k2.Connect().ok());
  auto other = klpusher::schema::NewSpace("tester", kTester, {klpusher::schema::FetchFields(k2.Conn())});
  ASSERT_TRUE(other.ok()) << other.error().ToString();
  EXPECT_EQ(other->Fields->size(), 1u);
  EXPECT_EQ(other->Fields->count("key"), 1u);
}

}  // namespace
}  // namespace gxr::testsupport
