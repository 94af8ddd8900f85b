// The streaming calls, driven through their bodies with in-memory sources
// and a recording writer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "src/internal/gateway/gateway.h"
#include "src/internal/gateway/metrics/metrics.h"
#include "src/internal/reporter/reporter.h"
#include "src/internal/utils/event_conversion.h"
#include "src/proto/grpc_status.h"
#include "tests/internal/gateway/fake_writer.h"
#include "tests/internal/gateway/rows.h"
#include "tests/support/fake_streamer.h"

namespace gxr::gateway {
namespace {

using testing::FakeWriter;
using testing::Kind;
using testing::MakeRow;
using testing::VClockSum;

constexpr char kRsA[] = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr char kRsB[] = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr char kRsC[] = "cccccccc-0000-4000-8000-00000000000c";

State Request(std::vector<std::pair<std::string, sdk::VClock>> receivers) {
  State state;
  for (const auto& [uuid, vclock] : receivers) {
    Receiver* r = state.add_receivers();
    r->set_replicasetuuid(uuid);
    for (uint64_t c : vclock) r->add_vclock(c);
  }
  return state;
}

// The text of the call's error when no instance of kRsA holds `from` any
// more; `oldest`: "<position> on <URI>" of each instance asked.
std::string GoneText(const std::string& from, const std::string& oldest) {
  return std::string("the source replicaset ") + kRsA + " no longer holds the position " + from +
         " that the stream asks for: the oldest kept position is " + oldest +
         "; the destination must be loaded again (rebootstrap)";
}

// The call's error names the replicaset whose stream ended it.
void ExpectNames(const Status& s, const std::string& uuid) {
  ASSERT_FALSE(s.ok());
  const auto* failure = s.error().As<ReplicasetFailure>();
  ASSERT_NE(failure, nullptr) << s.error().ToString();
  EXPECT_EQ(failure->uuid, uuid);
}

class StreamingTest : public ::testing::Test {
 protected:
  StreamingTest() {
    a_.SetSchema(testing::TestSchema());
    b_.SetSchema(testing::TestSchema());
    Configure(3, 0);
  }
  ~StreamingTest() override { config::SetCurrent(std::make_shared<const config::Config>()); }

  void Configure(uint64_t attempts, uint64_t start_retry_delay_ms,
                 const std::vector<std::string>& instances = {"a1", "b1"}) {
    auto cfg = std::make_shared<config::Config>();
    config::Gateway g;
    g.StreamInstances.emplace();
    for (const std::string& uri : instances) g.StreamInstances->push_back({"u", "p", uri});
    g.RetryAttempts = attempts;
    g.StartRetryDelay = start_retry_delay_ms;
    cfg->Gateway = g;
    config::SetCurrent(cfg);
  }

  // A call of `body` on a thread of its own, as gRPC would run it.
  struct RunningCall {
    CancelSource call;
    std::future<Status> done;
  };
  std::unique_ptr<RunningCall> Run(bool snapshots, State request) {
    auto rc = std::make_unique<RunningCall>();
    rc->done = std::async(std::launch::async, [this, snapshots, request, ctx = rc->call.ctx()] {
      return snapshots ? gateway_.ServeSnapshots(ctx, request, writer_) : gateway_.ServeEvents(ctx, request, writer_);
    });
    return rc;
  }

  // The call's status once it has ended. A call that does not end within
  // the safety net fails the test; the gateway's shutdown then lets it go,
  // and a call that ignores even that ends the test binary rather than
  // hanging it.
  Status Finish(RunningCall& rc) {
    if (rc.done.wait_until(*wait_.ctx().Deadline()) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end";
      gateway_.Shutdown();
      if (rc.done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "the call ignores the gateway's shutdown as well; giving up\n");
        std::abort();
      }
    }
    return rc.done.get();
  }

  // One transaction of `rows` data rows starting at `lsn` on `source`.
  static void AppendTx(testsupport::FakeSource& source, uint64_t& lsn, size_t rows) {
    const uint64_t tsn = lsn + 1;
    for (size_t i = 0; i < rows; ++i) source.Append(MakeRow(Kind::kData, ++lsn, tsn, i + 1 == rows));
  }

  testsupport::FakeSources sources_;
  testsupport::FakeSource& a_ = sources_.Add("a1", kRsA);
  testsupport::FakeSource& b_ = sources_.Add("b1", kRsB);
  FakeWriter writer_;
  // Bounds the waits that would otherwise hang.
  CancelSource wait_ = CancelSource::WithTimeout(Context(), std::chrono::seconds(30));
  Gateway gateway_{Context(), GatewayDeps{[this](const Source& s) { return sources_.Make(s.URI); },
                                          DefaultSpaceFormatReader, [] { return Duration::zero(); }, nullptr}};
};

TEST_F(StreamingTest, TransactionsOfTwoReplicasetsNeverInterleave) {
  uint64_t lsn_a = 0, lsn_b = 0;
  for (int i = 0; i < 40; ++i) {
    AppendTx(a_, lsn_a, 25);
    AppendTx(b_, lsn_b, 25);
  }
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  auto call = Run(false, Request({{kRsA, {0, 0}}, {kRsB, {0, 0}}}));
  ASSERT_TRUE(writer_.WaitFor(2 * 40 * 25));
  call->call.Cancel();
  EXPECT_TRUE(call->done.get().ok());

  const auto events = writer_.Events();
  ASSERT_EQ(events.size(), 2u * 40 * 25);
  std::optional<std::pair<std::string, int64_t>> open;
  for (const auto& e : events) {
    const auto tx = std::make_pair(e.replicasetuuid(), e.tsn());
    if (open) {
      ASSERT_EQ(*open, tx) << "an event of another transaction inside one";
    }
    open = tx;
    if (e.iscommit()) open.reset();
  }
  EXPECT_FALSE(open.has_value());
}

TEST_F(StreamingTest, ResumesAfterTheLastQueuedEvent) {
  uint64_t lsn = 0;
  AppendTx(a_, lsn, 3);                                  // 1..3
  ++lsn;
  a_.Append(MakeRow(Kind::kSkipped, lsn, lsn, true));  // 4: one NOP
  AppendTx(a_, lsn, 3);                                  // 5..7
  // The subscription breaks inside the last transaction.
  a_.DropNextConnectionAfter(5);
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  auto call = Run(false, Request({{kRsA, {0, 0}}}));
  ASSERT_TRUE(writer_.WaitFor(3 + 1 + 3));
  ASSERT_TRUE(a_.WaitIdle(1));
  // Only the live subscription's streamer is open: the broken one and the
  // probes were closed when they were done.
  EXPECT_EQ(a_.OpenStreamers(), 1u);
  call->call.Cancel();
  EXPECT_TRUE(call->done.get().ok());
  EXPECT_TRUE(a_.WaitAllClosed());

  EXPECT_EQ(a_.Subscriptions(), (std::vector<sdk::VClock>{{0, 0}, {0, 4}}));
  std::vector<uint64_t> sums;
  for (const auto& e : writer_.Events()) sums.push_back(VClockSum(e));
  EXPECT_EQ(sums, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(StreamingTest, BatchesEndingInsideTransactionsNeitherSplitNorRepeatThem) {
  // Batches of two rows: [1 2] [3 4] [5 6] [7] cut transactions 1..3 and
  // 5..7; kRsA's first connection drops after row 3, in the middle of the
  // batch [3 4], and its second one reads [4 5] [6 7].
  for (auto* source : {&a_, &b_}) {
    source->SetBatchRows(2);
    uint64_t lsn = 0;
    AppendTx(*source, lsn, 3);
    AppendTx(*source, lsn, 1);
    AppendTx(*source, lsn, 3);
  }
  a_.DropNextConnectionAfter(3);
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  auto call = Run(false, Request({{kRsA, {0, 0}}, {kRsB, {0, 0}}}));
  ASSERT_TRUE(writer_.WaitFor(2 * 7));
  ASSERT_TRUE(a_.WaitIdle(1));
  ASSERT_TRUE(b_.WaitIdle(1));
  call->call.Cancel();
  EXPECT_TRUE(call->done.get().ok());

  // Resumed after the last queued transaction, which ended inside a batch.
  EXPECT_EQ(a_.Subscriptions(), (std::vector<sdk::VClock>{{0, 0}, {0, 3}}));
  std::map<std::string, std::vector<std::pair<uint64_t, bool>>> by_rs;  // (vclock sum, commit)
  std::optional<std::string> open;
  for (const auto& e : writer_.Events()) {
    if (open) {
      ASSERT_EQ(*open, e.replicasetuuid()) << "an event of another transaction inside one";
    }
    open = e.replicasetuuid();
    if (e.iscommit()) open.reset();
    by_rs[e.replicasetuuid()].emplace_back(VClockSum(e), e.iscommit());
  }
  EXPECT_FALSE(open.has_value());
  const std::vector<std::pair<uint64_t, bool>> want = {{1, false}, {2, false}, {3, true}, {4, true},
                                                       {5, false}, {6, false}, {7, true}};
  EXPECT_EQ(by_rs[kRsA], want);
  EXPECT_EQ(by_rs[kRsB], want);
}

TEST_F(StreamingTest, RowsOfEachReplicasetUseItsOwnSchema) {
  // "users" holds bucket_id at position 1 in kRsA and at position 2 in kRsB.
  b_.SetSchema(testing::TestSchema(2));
  uint64_t lsn_a = 0, lsn_b = 0;
  AppendTx(a_, lsn_a, 1);
  AppendTx(b_, lsn_b, 1);
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  auto call = Run(false, Request({{kRsA, {0, 0}}, {kRsB, {0, 0}}}));
  ASSERT_TRUE(writer_.WaitFor(2));
  call->call.Cancel();
  EXPECT_TRUE(call->done.get().ok());
  std::map<std::string, int32_t> buckets;
  for (const auto& e : writer_.Events()) buckets[e.replicasetuuid()] = e.bucketid();
  EXPECT_EQ(buckets, (std::map<std::string, int32_t>{{kRsA, 7}, {kRsB, 9}}));
}

TEST_F(StreamingTest, StreamThatGivesUpEndsTheCall) {
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  a_.SetDown(true);
  const uint64_t stream_errors = reporter::R().Get("StreamError");
  auto call = Run(false, Request({{kRsA, {0, 0}}, {kRsB, {0, 0}}}));
  Status s = call->done.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), Code::kUnavailable);
  EXPECT_TRUE(s.error().ToString().starts_with(std::string("stream of replicaset ") + kRsA + " gave up: All attempts fail:"))
      << s.error().ToString();
  EXPECT_EQ(reporter::R().Get("StreamError"), stream_errors + 1);
  ExpectNames(s, kRsA);
  EXPECT_TRUE(b_.WaitAllClosed());
}

TEST_F(StreamingTest, StartBehindTheOldestKeptPositionEndsTheCallAtOnce) {
  uint64_t lsn = 0;
  for (int i = 0; i < 6; ++i) AppendTx(a_, lsn, 1);  // rows 1..6
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  struct Case {
    const char* name;
    sdk::VClock from;
    std::optional<sdk::VClock> oldest;
    size_t rows;  // streamed when held
  };
  const Case cases[] = {
      {"equal", {0, 3}, sdk::VClock{0, 3}, 3},
      {"ahead", {0, 4}, sdk::VClock{0, 3}, 2},
      {"only the local component below", {0, 3}, sdk::VClock{9, 3}, 3},
      {"no oldest position reported", {0, 0}, std::nullopt, 6},
      {"behind", {0, 2}, sdk::VClock{0, 3}, 0},
      {"behind in one component", {0, 4, 1}, sdk::VClock{0, 3, 2}, 0},
      {"a component absent", {0}, sdk::VClock{0, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_.SetOldest(c.oldest);
    FakeWriter writer;
    const uint64_t stream_errors = reporter::R().Get("StreamError");
    const size_t subscriptions = a_.Subscriptions().size();
    const size_t reads = a_.OldestReads();
    CancelSource call;
    auto done = std::async(std::launch::async, [&] {
      return gateway_.ServeEvents(call.ctx(), Request({{kRsA, c.from}}), writer);
    });
    if (c.rows > 0) {
      ASSERT_TRUE(writer.WaitFor(c.rows, wait_.ctx()));
      call.Cancel();
      EXPECT_TRUE(done.get().ok());
      EXPECT_EQ(writer.Events().size(), c.rows);
      continue;
    }
    if (done.wait_until(*wait_.ctx().Deadline()) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end";
      call.Cancel();
    }
    Status s = done.get();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), Code::kOutOfRange);
    EXPECT_EQ(s.error().ToString(), GoneText(utils::VClockText(c.from), utils::VClockText(*c.oldest) + " on a1"));
    ExpectNames(s, kRsA);
    // Neither subscribed nor tried again.
    EXPECT_EQ(a_.Subscriptions().size(), subscriptions);
    EXPECT_EQ(a_.OldestReads(), reads + 1);
    EXPECT_EQ(reporter::R().Get("StreamError"), stream_errors);
    EXPECT_TRUE(writer.Events().empty());
  }
  EXPECT_TRUE(a_.WaitAllClosed());
}

TEST_F(StreamingTest, PositionCollectedWhileAwayEndsTheCallOnReconnect) {
  uint64_t lsn = 0;
  AppendTx(a_, lsn, 3);
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  auto call = Run(false, Request({{kRsA, {0, 0}}, {kRsB, {0, 0}}}));
  ASSERT_TRUE(writer_.WaitFor(3, wait_.ctx()));
  ASSERT_TRUE(a_.WaitIdle(1, wait_.ctx()));
  // The source writes on and collects its log past the stream's position
  // while the connection is down.
  a_.SetOldest(sdk::VClock{0, 5});
  AppendTx(a_, lsn, 3);
  a_.DropConnections();
  Status s = Finish(*call);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), Code::kOutOfRange);
  EXPECT_EQ(s.error().ToString(), GoneText("[0 3]", "[0 5] on a1"));
  ExpectNames(s, kRsA);
  EXPECT_EQ(a_.Subscriptions(), (std::vector<sdk::VClock>{{0, 0}}));
  EXPECT_EQ(writer_.Events().size(), 3u);
  EXPECT_TRUE(a_.WaitAllClosed());
  EXPECT_TRUE(b_.WaitAllClosed());

  // The streamer's own check, before it resumes by itself, ends the call the
  // same way once the instance is asked again.
  a_.SetOldest(std::nullopt);
  a_.CollectOnNextSubscription({0, 6});
  auto again = Run(false, Request({{kRsA, {0, 4}}}));
  s = Finish(*again);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), Code::kOutOfRange);
  EXPECT_EQ(s.error().ToString(), GoneText("[0 4]", "[0 6] on a1"));
  ExpectNames(s, kRsA);
  EXPECT_EQ(a_.Subscriptions(), (std::vector<sdk::VClock>{{0, 0}, {0, 4}}));
}

// kRsA has two instances that keep and collect their logs each on its own.
class TwoInstancesTest : public StreamingTest {
 protected:
  TwoInstancesTest() {
    a2_.SetSchema(testing::TestSchema());
    Configure(3, 0, {"a1", "a2", "b1"});
  }
  // The same transactions of one row each on both instances of kRsA.
  void AppendBoth(uint64_t& lsn, size_t transactions) {
    for (size_t i = 0; i < transactions; ++i) {
      uint64_t at = lsn;
      AppendTx(a_, at, 1);
      AppendTx(a2_, lsn, 1);
    }
  }
  // Runs a call for kRsA from `from` on a writer of its own.
  Status Serve(const sdk::VClock& from, FakeWriter& writer, size_t rows) {
    CancelSource call;
    auto done = std::async(std::launch::async, [&] {
      return gateway_.ServeEvents(call.ctx(), Request({{kRsA, from}}), writer);
    });
    if (rows > 0) {
      EXPECT_TRUE(writer.WaitFor(rows, wait_.ctx()));
      call.Cancel();
    } else if (done.wait_until(*wait_.ctx().Deadline()) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end";
      call.Cancel();
    }
    return done.get();
  }

  testsupport::FakeSource& a2_ = sources_.Add("a2", kRsA);
};

TEST_F(TwoInstancesTest, PositionCollectedOnOneInstanceIsStreamedFromAnother) {
  uint64_t lsn = 0;
  AppendBoth(lsn, 6);
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  struct Case {
    const char* name;
    std::optional<sdk::VClock> oldest1, oldest2;
    bool on_a2;  // where the stream subscribes; neither: OUT_OF_RANGE
    bool on_a1;
  };
  const Case cases[] = {
      {"the first collected it, the second keeps everything", sdk::VClock{0, 5}, std::nullopt, true, false},
      {"the second keeps it exactly", sdk::VClock{0, 5}, sdk::VClock{0, 2}, true, false},
      {"the first keeps it: the second is not asked", sdk::VClock{0, 1}, sdk::VClock{0, 5}, false, true},
      {"both collected it", sdk::VClock{0, 5}, sdk::VClock{0, 4}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_.SetOldest(c.oldest1);
    a2_.SetOldest(c.oldest2);
    const size_t subs1 = a_.Subscriptions().size(), subs2 = a2_.Subscriptions().size();
    const size_t reads2 = a2_.OldestReads(), made2 = a2_.StreamersMade();
    const uint64_t stream_errors = reporter::R().Get("StreamError");
    FakeWriter writer;
    Status s = Serve({0, 2}, writer, c.on_a1 || c.on_a2 ? 4 : 0);
    EXPECT_EQ(a_.Subscriptions().size(), subs1 + (c.on_a1 ? 1 : 0));
    EXPECT_EQ(a2_.Subscriptions().size(), subs2 + (c.on_a2 ? 1 : 0));
    if (c.on_a1) {
      // Only the refresh's probe of a2: no connection to ask it.
      EXPECT_EQ(a2_.OldestReads(), reads2);
      EXPECT_EQ(a2_.StreamersMade(), made2 + 1);
    }
    if (c.on_a1 || c.on_a2) {
      EXPECT_TRUE(s.ok()) << s.error().ToString();
      std::vector<uint64_t> sums;
      for (const auto& e : writer.Events()) sums.push_back(VClockSum(e));
      EXPECT_EQ(sums, (std::vector<uint64_t>{3, 4, 5, 6}));
      EXPECT_EQ((c.on_a1 ? a_ : a2_).Subscriptions().back(), (sdk::VClock{0, 2}));
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), Code::kOutOfRange);
    EXPECT_EQ(s.error().ToString(), GoneText("[0 2]", "[0 5] on a1, [0 4] on a2"));
    ExpectNames(s, kRsA);
    EXPECT_EQ(a2_.OldestReads(), reads2 + 1);
    EXPECT_EQ(reporter::R().Get("StreamError"), stream_errors);
    EXPECT_TRUE(writer.Events().empty());
  }
  EXPECT_TRUE(a_.WaitAllClosed());
  EXPECT_TRUE(a2_.WaitAllClosed());
}

// The instance that holds the position cannot be asked: the stream tries
// again, and a holder that comes back within its retries carries the copy
// on; one that does not ends the call UNAVAILABLE, never OUT_OF_RANGE.
TEST_F(TwoInstancesTest, HolderThatCannotBeAskedIsWaitedOut) {
  uint64_t lsn = 0;
  AppendBoth(lsn, 6);
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  a_.SetOldest(sdk::VClock{0, 5});
  struct Case {
    const char* name;
    std::vector<bool> refused;  // a2's next connection tries (true: refused)
    size_t failed_reads;        // a2's next reads of its oldest position that fail
    bool down;                  // a2 once the script is used up
    // Why a2 could not be asked at the third and last attempt; empty: it
    // was asked then, and the copy goes on.
    std::string not_asked;
  };
  const std::string refused = "a2: korvel.Connect(a2): connection refused";
  const std::string not_reached = "a2: not reached when the sources were looked up";
  const std::string no_read = "a2: can't read the oldest kept position from korvel: i/o timeout";
  const Case cases[] = {
      {"down at two refreshes", {true, true}, 0, false, ""},
      {"refused when asked twice", {false, true, false, true}, 0, false, ""},
      {"its read fails twice", {}, 2, false, ""},
      {"down for good", {}, 0, true, not_reached},
      {"refused whenever asked", {false, true, false, true, false, true}, 0, false, refused},
      {"its read always fails", {}, 3, false, no_read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a2_.ScriptConnects(c.refused);
    a2_.FailOldestReads(c.failed_reads);
    a2_.SetDown(c.down);
    const size_t subs1 = a_.Subscriptions().size(), subs2 = a2_.Subscriptions().size();
    const uint64_t stream_errors = reporter::R().Get("StreamError");
    FakeWriter writer;
    Status s = Serve({0, 2}, writer, c.not_asked.empty() ? 4 : 0);
    a2_.SetDown(false);
    EXPECT_EQ(a_.Subscriptions().size(), subs1);
    if (c.not_asked.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().ToString();
      EXPECT_EQ(writer.Events().size(), 4u);
      EXPECT_EQ(a2_.Subscriptions().size(), subs2 + 1);
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), Code::kUnavailable);
    ExpectNames(s, kRsA);
    const std::string text = s.error().ToString();
    EXPECT_TRUE(text.starts_with(std::string("stream of replicaset ") + kRsA + " gave up: All attempts fail:")) << text;
    EXPECT_NE(text.find(std::string("#3: the source replicaset ") + kRsA +
                        " does not hold the position [0 2] that the stream asks for on the instances that answered "
                        "(the oldest kept position is [0 5] on a1), and some could not be asked: " + c.not_asked),
              std::string::npos)
        << text;
    EXPECT_EQ(reporter::R().Get("StreamError"), stream_errors + 1);
    EXPECT_EQ(a2_.Subscriptions().size(), subs2);
  }
}

TEST_F(TwoInstancesTest, PositionCollectedWhileStreamingGoesOnFromAnotherInstance) {
  uint64_t lsn = 0;
  AppendBoth(lsn, 3);
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  auto call = Run(false, Request({{kRsA, {0, 0}}}));
  ASSERT_TRUE(writer_.WaitFor(3, wait_.ctx()));
  ASSERT_TRUE(a_.WaitIdle(1, wait_.ctx()));
  // a1 collects its log past the stream's position while the connection is
  // down; a2 keeps it.
  a_.SetOldest(sdk::VClock{0, 5});
  AppendBoth(lsn, 3);  // 4..6
  a_.DropConnections();
  ASSERT_TRUE(writer_.WaitFor(6, wait_.ctx()));
  ASSERT_TRUE(a2_.WaitIdle(1, wait_.ctx()));
  call->call.Cancel();
  ASSERT_TRUE(Finish(*call).ok());
  EXPECT_EQ(a_.Subscriptions(), (std::vector<sdk::VClock>{{0, 0}}));
  EXPECT_EQ(a2_.Subscriptions(), (std::vector<sdk::VClock>{{0, 3}}));

  // The streamer's own check before it resumes goes the same way: a1 holds
  // [0 6] when asked, then finds it collected.
  a_.SetOldest(sdk::VClock{0, 6});
  a_.CollectOnNextSubscription({0, 7});
  AppendBoth(lsn, 1);  // 7
  FakeWriter writer;
  ASSERT_TRUE(Serve({0, 6}, writer, 1).ok());
  EXPECT_EQ(writer.Events().size(), 1u);
  EXPECT_EQ(a_.Subscriptions(), (std::vector<sdk::VClock>{{0, 0}, {0, 6}}));
  EXPECT_EQ(a2_.Subscriptions(), (std::vector<sdk::VClock>{{0, 3}, {0, 6}}));
  EXPECT_TRUE(a_.WaitAllClosed());
  EXPECT_TRUE(a2_.WaitAllClosed());
}

TEST_F(StreamingTest, FailedSendEndsTheCall) {
  uint64_t lsn = 0;
  for (int i = 0; i < 5; ++i) AppendTx(a_, lsn, 2);
  writer_.FailAfter(3);
  const uint64_t send_errors = reporter::R().Get("SendError");
  auto& sent = metrics::M().SendTotal.WithLabelValues({"users", kRsA});
  auto& send_fails = metrics::M().SendErrorsTotal.WithLabelValues({"users", kRsA});
  const double sent_before = sent.Value(), fails_before = send_fails.Value();
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  auto call = Run(false, Request({{kRsA, {0, 0}}}));
  Status s = call->done.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), Code::kUnavailable);
  EXPECT_EQ(reporter::R().Get("SendError"), send_errors + 1);
  EXPECT_EQ(writer_.Events().size(), 3u);
  EXPECT_EQ(sent.Value(), sent_before + 3);
  EXPECT_EQ(send_fails.Value(), fails_before + 1);
  EXPECT_TRUE(a_.WaitAllClosed());
}

TEST_F(StreamingTest, PauseBetweenConnectionTriesEndsWithTheCall) {
  Configure(3, 3'600'000);  // an hour between rounds
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  // The attempt's probe answers, the connection is refused: the stream then
  // waits before its next try.
  a_.ScriptConnects({false, true});
  auto call = Run(false, Request({{kRsA, {0, 0}}}));
  ASSERT_TRUE(a_.WaitConnectTries(3, wait_.ctx()));
  call->call.Cancel();
  EXPECT_TRUE(Finish(*call).ok());
}

TEST_F(StreamingTest, FreshGatewayLooksTheSourcesUpForAStream) {
  // No call has refreshed the sources table yet, as after a restart.
  uint64_t lsn = 0;
  AppendTx(a_, lsn, 2);
  auto call = Run(false, Request({{kRsA, {0, 0}}}));
  ASSERT_TRUE(writer_.WaitFor(2));
  call->call.Cancel();
  EXPECT_TRUE(call->done.get().ok());
}

TEST_F(StreamingTest, RequestErrors) {
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  struct Case {
    State request;
    std::string text;
    // Refused as a whole before any stream starts, in both calls.
    bool refused = false;
  };
  const Case cases[] = {
      {Request({{kRsA, {0, 0}}, {kRsC, {0, 0}}}), std::string("Replica set with UUID \"") + kRsC + "\" not found"},
      {Request({{kRsA, {}}}), "vclock is nil, ensure that initial bootstrap has finished with success"},
      {Request({{kRsA, {0, 0}}, {kRsB, {0, 0}}, {kRsA, {0, 1}}}), std::string("Replica set with UUID \"") + kRsA + "\" is requested twice",
       true},
      {Request({{kRsA, {0, 0}}, {kRsB, {0, 0}}, {kRsC, {0, 0}}}),
       "3 receivers requested, but the gateway has 2 replicasets", true},
  };
  for (const auto& c : cases) {
    for (bool snapshots : {false, true}) {
      if (snapshots && !c.refused) continue;
      const size_t subscriptions = a_.Subscriptions().size();
      auto call = Run(snapshots, c.request);
      Status s = call->done.get();
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().ToString(), c.text);
      if (c.refused) {
        EXPECT_EQ(s.error().code(), Code::kInvalidArgument);
        EXPECT_EQ(a_.Subscriptions().size(), subscriptions) << c.text;
        EXPECT_TRUE(writer_.Events().empty()) << c.text;
      }
    }
  }
  EXPECT_TRUE(a_.WaitAllClosed());
}

TEST_F(StreamingTest, SnapshotsEndWithOneNopPerReplicaset) {
  std::vector<sdk::CDCEvent::Fields> rows;
  for (uint64_t i = 1; i <= 3; ++i) rows.push_back(MakeRow(Kind::kData, 0, 0, true));
  a_.SetSnapshot(rows, {0, 10});
  b_.SetSnapshot(rows, {0, 20});
  ASSERT_TRUE(gateway_.updateSources(Context()).ok());
  auto call = Run(true, Request({{kRsA, {}}, {kRsB, {}}}));
  ASSERT_TRUE(call->done.get().ok());

  std::map<std::string, std::vector<::gxr::Event>> by_rs;
  for (const auto& e : writer_.Events()) by_rs[e.replicasetuuid()].push_back(e);
  ASSERT_EQ(by_rs.size(), 2u);
  for (const auto& [rs, events] : by_rs) {
    ASSERT_EQ(events.size(), 4u) << rs;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(events[i].issnap());
      EXPECT_FALSE(events[i].hastsn());
    }
    EXPECT_EQ(events[3].eventtype(), ::gxr::NOP);
    EXPECT_FALSE(events[3].issnap());
    EXPECT_FALSE(events[3].hastsn());
    EXPECT_EQ(VClockSum(events[3]), rs == kRsA ? 10u : 20u);
  }
  EXPECT_TRUE(a_.WaitAllClosed());
  EXPECT_TRUE(b_.WaitAllClosed());
}

TEST_F(StreamingTest, FailedSnapshotEndsTheCallWithAnError) {
  std::vector<sdk::CDCEvent::Fields> rows(3, MakeRow(Kind::kData, 0, 0, true));
  a_.SetSnapshot(rows, {0, 10});
  b_.SetSnapshot(rows, {0, 20}, /*fail_after=*/1);
  const uint64_t errors = reporter::R().Get("GetSnapshotError");
  auto call = Run(true, Request({{kRsA, {}}, {kRsB, {}}}));
  Status s = call->done.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().ToString().starts_with(std::string("snapshot of replicaset ") + kRsB + " failed: ")) << s.error().ToString();
  ExpectNames(s, kRsB);
  EXPECT_EQ(reporter::R().Get("GetSnapshotError"), errors + 1);
  for (const auto& e : writer_.Events()) {
    EXPECT_FALSE(e.replicasetuuid() == kRsB && e.eventtype() == ::gxr::NOP) << "a closing NOP of the failed one";
  }
}

}  // namespace
}  // namespace gxr::gateway
