// The grouping of a stream's rows into whole transactions, driven through
// processEvent with an in-memory output queue.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/internal/gateway/gateway.h"
#include "src/internal/gateway/metrics/metrics.h"
#include "src/internal/reporter/reporter.h"
#include "tests/internal/gateway/rows.h"
#include "tests/support/fake_streamer.h"

namespace gxr::gateway {
namespace {

using testing::Kind;
using testing::MakeRow;
using testing::VClockSum;

constexpr char kRs[] = "aaaaaaaa-0000-4000-8000-00000000000a";

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() : queue_(kOutputQueueCapacity), stream_(kRs, queue_) {
    stream_.schema = std::make_shared<const sdk::Schema>(schema_);
  }

  // Processes one row under `ctx`, or under the safety net: a row that
  // blocks where it must not fails the test instead of hanging it.
  Status Feed(sdk::CDCEvent::Fields row, bool snap = false, const Context* ctx = nullptr) {
    row.replicaset_uuid = kRs;
    row.space_schema = testsupport::SpaceSchemaOf(schema_, row.space_id);
    auto e = std::make_unique<sdk::CDCEvent>(std::move(row));
    e->SetIsSnap(snap);
    return gateway_.processEvent(stream_, std::move(e), ctx != nullptr ? *ctx : wait_.ctx());
  }
  // Every message queued so far.
  std::vector<outputMessage> Drain() {
    std::vector<outputMessage> out;
    while (auto m = queue_.TryPop()) out.push_back(std::move(*m));
    return out;
  }

  const sdk::Schema schema_ = testing::TestSchema();
  // Bounds every wait of a test that would otherwise hang.
  CancelSource wait_ = CancelSource::WithTimeout(Context(), std::chrono::seconds(30));
  Gateway gateway_{Context()};
  OutputQueue queue_;
  Stream stream_;
};

// Rows (kind, commit) of one transaction, and the events it must give.
struct Want {
  ::gxr::EventType type;
  bool commit;
};

TEST_F(ProcessTest, TransactionsAreQueuedWholeWithTheirCommitLast) {
  struct Case {
    const char* name;
    std::vector<Kind> rows;  // the last one is the commit row
    std::vector<Want> want;
  };
  using ::gxr::INSERT, ::gxr::NOP, ::gxr::TRUNCATE, ::gxr::VCLOCK;
  const Case cases[] = {
      {"commit row is data", {Kind::kData, Kind::kData}, {{INSERT, false}, {INSERT, true}}},
      {"commit row of a skipped space", {Kind::kData, Kind::kSkipped}, {{INSERT, false}, {NOP, true}}},
      {"skipped row does not overtake", {Kind::kSkipped, Kind::kData}, {{INSERT, true}}},
      {"nop and control rows only move the position",
       {Kind::kNop, Kind::kData, Kind::kControl},
       {{INSERT, false}, {NOP, true}}},
      {"commit row is a truncate", {Kind::kData, Kind::kTruncate}, {{INSERT, false}, {TRUNCATE, true}}},
      {"only a skipped row", {Kind::kSkipped}, {{NOP, true}}},
      {"only a control row", {Kind::kControl}, {{NOP, true}}},
      {"only a nop row", {Kind::kNop}, {{NOP, true}}},
      {"written by a destination",
       {Kind::kData, Kind::kState, Kind::kData, Kind::kSkipped},
       {{VCLOCK, false}, {VCLOCK, false}, {VCLOCK, true}}},
  };
  uint64_t lsn = 0;
  for (const auto& c : cases) {
    const uint64_t tsn = lsn + 1;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      ASSERT_TRUE(Feed(MakeRow(c.rows[i], ++lsn, tsn, i + 1 == c.rows.size())).ok()) << c.name;
    }
    auto msgs = Drain();
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    const auto& events = msgs[0].events;
    ASSERT_EQ(events.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].eventtype(), c.want[i].type) << c.name << " #" << i;
      EXPECT_EQ(events[i].iscommit(), c.want[i].commit) << c.name << " #" << i;
      EXPECT_EQ(events[i].replicasetuuid(), kRs) << c.name << " #" << i;
      EXPECT_TRUE(events[i].hastsn()) << c.name << " #" << i;
      EXPECT_EQ(events[i].tsn(), static_cast<int64_t>(tsn)) << c.name << " #" << i;
    }
    // The last event carries the transaction's final position.
    EXPECT_EQ(VClockSum(events.back()), lsn) << c.name;
    EXPECT_EQ(*stream_.StartFrom, (sdk::VClock{0, lsn})) << c.name;
  }
}

TEST_F(ProcessTest, TruncateNamesTheSpace) {
  ASSERT_TRUE(Feed(MakeRow(Kind::kTruncate, 1, 1, true)).ok());
  auto msgs = Drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].events[0].spacename(), "users");

  auto unknown = MakeRow(Kind::kTruncate, 2, 2, true);
  unknown.after = testsupport::Arr({testsupport::V(999)});
  Status s = Feed(unknown);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(), "Space with ID 999 not found");
}

// A destination holds only the replicated spaces: truncating any other
// space (the state space, a skipped prefix, a system space) sends no
// TRUNCATE, only the transaction's position.
TEST_F(ProcessTest, TruncateOfSpacesNotReplicatedOnlyMovesThePosition) {
  uint64_t lsn = 0;
  for (uint32_t id : {testing::kState, testing::kSkipped, testing::kTruncate}) {
    ++lsn;
    auto row = MakeRow(Kind::kTruncate, lsn, lsn, true);
    row.after = testsupport::Arr({testsupport::V(id), testsupport::V(1)});
    ASSERT_TRUE(Feed(row).ok()) << id;
    auto msgs = Drain();
    ASSERT_EQ(msgs.size(), 1u) << id;
    ASSERT_EQ(msgs[0].events.size(), 1u) << id;
    EXPECT_EQ(msgs[0].events[0].eventtype(), ::gxr::NOP) << id;
    EXPECT_EQ(msgs[0].events[0].vclock(1), lsn) << id;
  }
}

TEST_F(ProcessTest, TransactionLargerThanTheQueue) {
  constexpr uint64_t kRows = 3000;
  for (uint64_t lsn = 1; lsn <= kRows; ++lsn) {
    ASSERT_TRUE(Feed(MakeRow(Kind::kData, lsn, 1, lsn == kRows)).ok());
  }
  auto msgs = Drain();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].events.size(), kRows);
  for (uint64_t i = 0; i < kRows; ++i) EXPECT_EQ(msgs[0].events[i].lsn(), static_cast<int64_t>(i + 1));
}

TEST_F(ProcessTest, RowsWithoutTransactionNumberGoAtOnce) {
  ASSERT_TRUE(Feed(MakeRow(Kind::kData, 1, 0, true)).ok());
  ASSERT_TRUE(Feed(MakeRow(Kind::kSkipped, 2, 0, false)).ok());
  ASSERT_TRUE(Feed(MakeRow(Kind::kNop, 3, 0, false)).ok());
  auto msgs = Drain();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].events[0].eventtype(), ::gxr::INSERT);
  for (int i : {1, 2}) {
    ASSERT_EQ(msgs[i].events.size(), 1u);
    EXPECT_EQ(msgs[i].events[0].eventtype(), ::gxr::NOP);
    EXPECT_FALSE(msgs[i].events[0].hastsn());
    EXPECT_EQ(msgs[i].events[0].replicasetuuid(), kRs);
  }
}

TEST_F(ProcessTest, AbandonedTransactionIsDropped) {
  const uint64_t rollbacked = reporter::R().Get("Rollbacked");
  const uint64_t rollback = reporter::R().Get("Rollback");
  const uint64_t skip_replicated = reporter::R().Get("SkipReplicated");
  ASSERT_TRUE(Feed(MakeRow(Kind::kData, 1, 1, false)).ok());
  ASSERT_TRUE(Feed(MakeRow(Kind::kData, 2, 1, false)).ok());
  // A transaction that wrote the state space, abandoned as well.
  ASSERT_TRUE(Feed(MakeRow(Kind::kState, 3, 3, false)).ok());
  ASSERT_TRUE(Feed(MakeRow(Kind::kData, 4, 4, true)).ok());
  auto msgs = Drain();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].events.size(), 1u);
  EXPECT_EQ(msgs[0].events[0].eventtype(), ::gxr::INSERT);
  EXPECT_EQ(msgs[0].events[0].lsn(), 4);
  EXPECT_EQ(reporter::R().Get("Rollbacked"), rollbacked + 3);  // two rows and one VCLOCK
  EXPECT_EQ(reporter::R().Get("Rollback"), rollback + 2);
  EXPECT_EQ(reporter::R().Get("SkipReplicated"), skip_replicated + 1);
}

TEST_F(ProcessTest, SnapshotRows) {
  for (Kind k : {Kind::kData, Kind::kSkipped, Kind::kTruncate, Kind::kState, Kind::kNop}) {
    ASSERT_TRUE(Feed(MakeRow(k, 5, 5, true), /*snap=*/true).ok());
  }
  auto msgs = Drain();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& e = msgs[0].events.at(0);
  EXPECT_EQ(e.eventtype(), ::gxr::INSERT);
  EXPECT_TRUE(e.issnap());
  EXPECT_FALSE(e.hastsn());
  EXPECT_EQ(e.tsn(), 0);
}

TEST_F(ProcessTest, ErrorsAndCounters) {
  const uint64_t empty = reporter::R().Get("EmptyEvent");
  Status s = gateway_.processEvent(stream_, nullptr, Context());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(), "Empty event, probably rebootstrap is needed");
  auto no_rs = std::make_unique<sdk::CDCEvent>(MakeRow(Kind::kData, 1, 1, true));
  EXPECT_FALSE(gateway_.processEvent(stream_, std::move(no_rs), Context()).ok());
  EXPECT_EQ(reporter::R().Get("EmptyEvent"), empty + 2);

  const uint64_t convert = reporter::R().Get("ConvertError");
  auto& read_total = metrics::M().ReadTotal.WithLabelValues({"users", kRs});
  auto& read_errors = metrics::M().ReadErrorsTotal.WithLabelValues({"users", kRs});
  const double reads = read_total.Value(), read_fails = read_errors.Value();
  auto bad = MakeRow(Kind::kData, 1, 1, true);
  bad.after = testsupport::Arr({testsupport::V(1), testsupport::Str("not a number")});
  s = Feed(bad);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(), "extractBucketID: failed to convert num to int32: Unknown id type: string");
  EXPECT_EQ(reporter::R().Get("ConvertError"), convert + 1);
  EXPECT_EQ(read_total.Value(), reads + 1);
  EXPECT_EQ(read_errors.Value(), read_fails + 1);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(ProcessTest, SignatureMismatch) {
  const uint64_t before = reporter::R().Get("SignatureMismatch");
  // The first row, rows inside one transaction and a snapshot row at the
  // same position are in order; the jump from 3 to 10 is not.
  ASSERT_TRUE(Feed(MakeRow(Kind::kData, 2, 2, false)).ok());
  ASSERT_TRUE(Feed(MakeRow(Kind::kData, 7, 2, true)).ok());
  ASSERT_TRUE(Feed(MakeRow(Kind::kData, 8, 8, true)).ok());
  EXPECT_EQ(reporter::R().Get("SignatureMismatch"), before);
  ASSERT_TRUE(Feed(MakeRow(Kind::kData, 10, 10, true)).ok());
  EXPECT_EQ(reporter::R().Get("SignatureMismatch"), before + 1);
}

// Waits that end with the call: the pause gate and a full output queue.
TEST_F(ProcessTest, WaitsEndWithTheCall) {
  gateway_.Stop();
  {
    // The call ends only once the row waits for Start, so a wait that
    // checks the call only on its way in cannot pass.
    const uint64_t locks = gateway_.PauseLocksForTest();
    CancelSource call;
    Notification done;
    Status s;
    std::thread t([&] {
      s = Feed(MakeRow(Kind::kData, 1, 1, true), false, &call.ctx());
      done.Notify();
    });
    while (gateway_.PauseLocksForTest() == locks && !wait_.ctx().Done()) std::this_thread::yield();
    ASSERT_FALSE(wait_.ctx().Done()) << "the row never checked the pause";
    call.Cancel();
    const bool ended = done.WaitForNotification(wait_.ctx());
    if (!ended) gateway_.Start();  // lets the thread go, so the test fails instead of hanging
    t.join();
    ASSERT_TRUE(ended) << "the paused row did not end with its call";
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(Drain().empty());
  }
  {
    Status s = Status(ContextCanceled());
    std::thread t([&] { s = Feed(MakeRow(Kind::kData, 1, 1, true)); });
    gateway_.Start();
    t.join();
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(Drain().size(), 1u);
  }
  // A full queue.
  OutputQueue small(1);
  Stream stream(kRs, small);
  stream.schema = stream_.schema;
  ASSERT_TRUE(small.TryPush(outputMessage{}));
  CancelSource call;
  Status s;
  std::thread t([&] {
    auto row = MakeRow(Kind::kData, 2, 2, true);
    row.replicaset_uuid = kRs;
    row.space_schema = testsupport::SpaceSchemaOf(schema_, row.space_id);
    s = gateway_.processEvent(stream, std::make_unique<sdk::CDCEvent>(std::move(row)), call.ctx());
  });
  call.Cancel();
  t.join();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(small.Size(), 1u);
}

}  // namespace
}  // namespace gxr::gateway
