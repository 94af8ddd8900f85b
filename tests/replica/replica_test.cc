/*
 * Tests the replica client against a scripted server. Each test scripts the server's JOIN,
 * SUBSCRIBE or snapshot replies and the rows it streams, runs one Replica call, then checks three
 * things: what the applier received, the vclock and error the call returned, and what the server
 * recorded about subscriptions, joins and accepted connections. Failure of a call is read from
 * Status, and the vclock in the result is where the next call is expected to resume. Only
 * NewReplica dials eagerly, so later calls reuse that kept connection and dial again only on
 * retry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>

#include "log/kv.h"
#include "replica/bxp_consumer_factory.h"
#include "replica/replica.h"
#include "tests/replica/test_util.h"

namespace gxr::replica {
namespace {

using namespace std::chrono_literals;
using testsupport::ReplicationServer;
using testsupport::VclockMap;
using testing::InsertRow;

constexpr const char* kUUID = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr const char* kReplicaset = "bbbbbbbb-0000-0000-0000-000000000002";

// Keeps a summary of every record it is given.
class RecordingApplier final : public Applier {
 public:
  // One record as the applier got it. The vclock is kept as its string form, and a record without
  // a request is stored as kOk.
  struct Seen {
    Header header;
    std::string vclock;
    requests::Code code;
    std::string replica_uuid;
    std::string replicaset_uuid;
  };
  Status Apply(const Context&, Record r) override {
    std::lock_guard lock(mu_);
    // Each record is captured before the failure check, so the failing record is counted in seen_
    // as well.
    seen_.push_back({r.Header, r.Vclock.String(), r.Request ? r.Request->Code() : requests::Code::kOk,
                     r.ReplicaUUID, r.ReplicasetUUID});
    // fail_at_ is compared with the count after the push, so it is 1-based: FailAt(2) rejects the
    // second record and accepts the first.
    if (fail_at_ && seen_.size() == *fail_at_) return Error(Code::kAborted, "applier says no");
    return OkStatus();
  }
  // Returns a copy made under the lock, so the caller can read it while Apply may still run on
  // another thread.
  std::vector<Seen> Seen_() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void FailAt(size_t n) { fail_at_ = n; }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  std::optional<size_t> fail_at_;
};

// By default a failed attempt is not retried (0 reconnect attempts) and there is no pause between
// attempts.
ReplicaOpts Opts(bool anonymous, uint64_t attempts = 0, Duration sleep = {}, std::string uuid = kUUID,
                 std::string replicaset = kReplicaset) {
  ReplicaOpts o;
  o.Anonymous = anonymous;
  o.ReconnectAttempts = attempts;
  o.ReconnectSleep = sleep;
  o.UUID = std::move(uuid);
  o.ReplicasetUUID = std::move(replicaset);
  return o;
}

// server_ is declared before repl_ because repl_ is built from it. The factory is made in SetUp
// only after Start, because it needs the server's address.
class ReplicaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().ok());
    factory_ = std::make_unique<BxpConsumerFactory>(server_.Address(), testing::TestDialOpts());
  }

  // On failure this records a non-fatal test failure and returns nullptr, so callers that go on
  // will crash rather than run against a missing replica.
  std::unique_ptr<Replica> Make(ReplicaOpts opts) {
    auto r = Replica::NewReplica({factory_.get()}, std::move(opts));
    EXPECT_TRUE(r.ok()) << r.error().ToString();
    return r.ok() ? std::move(*r) : nullptr;
  }

  testsupport::BxpTestServer server_;
  ReplicationServer repl_{server_};
  std::unique_ptr<BxpConsumerFactory> factory_;
};

// Argument checks run in order (factories, then UUID, then replicaset UUID), and the first failing
// check decides the message: with ReplicaOpts{} the UUID error wins. All of them fail before any
// dial.
TEST_F(ReplicaTest, NewReplicaChecksItsArguments) {
  struct Case {
    const char* name;
    std::vector<ConsumerFactory*> factories;
    ReplicaOpts opts;
    std::string error;
  };
  BxpConsumerFactory* f = factory_.get();
  const std::vector<Case> cases = {
      {"no factory", {}, Opts(true), "replicaset must contain a single valid factory"},
      {"null factory", {nullptr}, Opts(true), "replicaset must contain a single valid factory"},
      {"two factories", {f, f}, Opts(true), "replicaset must contain a single valid factory"},
      {"no uuid", {f}, Opts(true, 0, {}, ""), "opts.UUID must exist"},
      {"nothing", {f}, ReplicaOpts{}, "opts.UUID must exist"},
      {"no replicaset", {f}, Opts(true, 0, {}, "u", ""), "opts.ReplicasetUUID must exist"},
  };
  for (const auto& c : cases) {
    auto r = Replica::NewReplica(c.factories, c.opts);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().ToString(), c.error) << c.name;
  }
  EXPECT_EQ(server_.Accepted(), 0u);  // nothing was dialed

  // With the listener closed, a valid call reaches the dial and reports its error with a fixed
  // prefix.
  server_.StopListening();
  auto refused = Replica::NewReplica({f}, Opts(true));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().ToString().rfind("failed to dial: ", 0), 0u);
}

// Checks on the starting vclock happen before any connection use. Component 32 is the 33rd, which
// is past the 32-entry capacity.
TEST_F(ReplicaTest, SubscribeArguments) {
  auto replica = Make(Opts(true));
  RecordingApplier applier;
  auto missing = replica->Subscribe(Context(), applier, std::span<const uint64_t>());
  EXPECT_EQ(missing.Status.error().ToString(), "vclock must exist");
  std::vector<uint64_t> too_long(33, 0);
  too_long[1] = 7;
  too_long[32] = 9;
  auto r = replica->Subscribe(Context(), applier, too_long);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Status.error().ToString(), "vclock id 32 > cap(32)");
  EXPECT_EQ(r.Components(), too_long);  // the given vclock comes back with the error
  EXPECT_EQ(repl_.Subscribes().size(), 0u);  // before any attempt
  EXPECT_EQ(server_.Accepted(), 1u);         // only NewReplica's dial
}

// The starting vclock {0, 10} is sent as {1: 10}. Rows at LSN 9 and 10 are dropped as covered, and
// the heartbeat has no LSN. Rows 12 to 14 carry TSN distances 0, 1 and 2, so each resolves to TSN
// 12, and only 14 commits. The final (1, 13) is at or below 14 and is dropped. Five records
// remain, and the clock ends at [0 14 5].
TEST_F(ReplicaTest, SubscribeDropsCoveredRowsAndCompletesTransactions) {
  repl_.SetSubscribe({VclockMap{{1, 20}}, std::nullopt, {}});
  auto replica = Make(Opts(true));
  RecordingApplier applier;
  repl_.StreamRows({
      InsertRow(1, 9), InsertRow(1, 10),  // covered by the starting vclock
      InsertRow(1, 11),                   // no TSN: a transaction of its own
      testsupport::HeartbeatFrame(),          // no LSN: never a row
      InsertRow(2, 5),                    // a replica id first seen here
      InsertRow(1, 12, 0, 0),             // first row of a transaction
      InsertRow(1, 13, 1, 0),
      InsertRow(1, 14, 2, 1),             // its last row, with the commit bit
      InsertRow(1, 13, 0, 1),             // covered again
  });
  repl_.StreamClose();
  const std::vector<uint64_t> from = {0, 10};
  auto result = replica->Subscribe(Context(), applier, from);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.Status.error().ToString(), "EOF");
  EXPECT_EQ(result.Vclock.String(), "[0 14 5]");

  ASSERT_TRUE(repl_.WaitSubscribes(1, 30s));
  const auto sub = repl_.Subscribes()[0];
  EXPECT_EQ(sub.vclock, (VclockMap{{1, 10}}));
  EXPECT_EQ(sub.anon, true);
  EXPECT_EQ(sub.instance_uuid, kUUID);
  EXPECT_EQ(sub.replicaset_uuid, kReplicaset);

  const auto seen = applier.Seen_();
  ASSERT_EQ(seen.size(), 5u);
  struct Want {
    uint64_t lsn;
    std::string vclock;
    uint64_t tsn;
    bool commit;
  };
  // A row sent without a TSN gets its own LSN as TSN plus the commit flag: row 11 is applied as
  // TSN 11, committed.
  const std::vector<Want> want = {
      {11, "[0 11]", 11, true},
      {5, "[0 11 5]", 5, true},
      {12, "[0 12 5]", 12, false},
      {13, "[0 13 5]", 12, false},
      {14, "[0 14 5]", 12, true},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].header.Lsn, want[i].lsn) << i;
    EXPECT_EQ(seen[i].vclock, want[i].vclock) << i;
    EXPECT_TRUE(seen[i].header.TsnExist) << i;
    EXPECT_EQ(seen[i].header.Tsn, want[i].tsn) << i;
    EXPECT_TRUE(seen[i].header.FlagsExist) << i;
    EXPECT_EQ(seen[i].header.HasCommitFlag(), want[i].commit) << i;
    EXPECT_EQ(seen[i].code, requests::Code::kInsert);
    EXPECT_EQ(seen[i].replica_uuid, kUUID);
    EXPECT_EQ(seen[i].replicaset_uuid, kReplicaset);
  }
}

// All rows arrive in one write, so the replica hands them to the applier in batches with a Flush
// after each. Flushes are recorded as 0; LSNs start at 1, so 0 never appears as an LSN.
TEST_F(ReplicaTest, RowsReadTogetherAreAppliedAsBatchesEachFlushed) {
  // What the applier saw: the LSN of each record, 0 for each flush. It
  // fails the record at kFailAt, in the middle of a batch.
  constexpr uint64_t kRows = 1000, kFailAt = 500;
  class FlushRecorder final : public Applier {
   public:
    Status Apply(const Context&, Record r) override {
      seen.push_back(r.Header.Lsn);
      if (r.Header.Lsn == kFailAt) return Error(Code::kAborted, "applier says no");
      return OkStatus();
    }
    Status Flush(const Context&) override {
      seen.push_back(0);
      return OkStatus();
    }
    std::vector<uint64_t> seen;
  } applier;
  std::vector<std::string> rows;
  for (uint64_t lsn = 1; lsn <= kRows; ++lsn) rows.push_back(InsertRow(1, lsn));
  repl_.StreamRows(rows);  // one write
  auto replica = Make(Opts(true));
  auto result = replica->Subscribe(Context(), applier, std::vector<uint64_t>{0});
  EXPECT_EQ(result.Status.error().ToString(), "applier says no");

  // Every row up to the failing one in order, what they made flushed before
  // the call returned, and far fewer flushes than rows.
  std::vector<uint64_t> lsns;
  size_t flushes = 0;
  for (uint64_t x : applier.seen) {
    if (x == 0) {
      ++flushes;
    } else {
      lsns.push_back(x);
    }
  }
  // Rows after 500 are never applied; the batch stops at the failing record.
  ASSERT_EQ(lsns.size(), kFailAt);
  for (uint64_t i = 0; i < kFailAt; ++i) EXPECT_EQ(lsns[i], i + 1);
  // The last thing the applier saw is a flush: records applied before the failure are flushed
  // before Subscribe returns.
  EXPECT_EQ(applier.seen.back(), 0u);
  // Fewer than 50 flushes for 500 rows shows that rows are grouped, not flushed one by one.
  EXPECT_LT(flushes, kFailAt / 10);
}

// Each kept record must keep the vclock as it was when that record was applied, not a view that
// later rows change.
TEST_F(ReplicaTest, RecordsOwnTheirVclock) {
  auto replica = Make(Opts(true));
  std::vector<Record> kept;
  ApplyFunc keep([&](const Context&, Record r) {
    kept.push_back(std::move(r));
    return OkStatus();
  });
  repl_.StreamRows({InsertRow(1, 1), InsertRow(1, 2), InsertRow(3, 7)});
  repl_.StreamClose();
  auto result = replica->Subscribe(Context(), keep, std::vector<uint64_t>{0});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].Vclock.String(), "[0 1]");
  EXPECT_EQ(kept[1].Vclock.String(), "[0 2]");
  // Replica 3 first appears in the third row; id 2, which never appeared, shows as 0.
  EXPECT_EQ(kept[2].Vclock.String(), "[0 2 0 7]");
  EXPECT_EQ(kept[2].Vclock.capacity(), 32u);
  EXPECT_EQ(result.Vclock.String(), "[0 2 0 7]");
}

TEST_F(ReplicaTest, MalformedTsnEndsTheSubscription) {
  auto replica = Make(Opts(true, 2));
  RecordingApplier applier;
  // The second row claims its transaction began 16 rows back, but its LSN is only 15, so the
  // distance cannot fit.
  repl_.StreamRows({InsertRow(1, 1), InsertRow(1, 15, 16, 1), InsertRow(1, 16)});
  auto result = replica->Subscribe(Context(), applier, std::vector<uint64_t>{0});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.Status.error().ToString(), "malformed row: TSN distance 16 is larger than its LSN 15");
  EXPECT_EQ(applier.Seen_().size(), 1u);
  // The error is final even though 2 reconnect attempts are allowed, because rows had already been
  // received on this subscription.
  EXPECT_EQ(repl_.Subscribes().size(), 1u);  // no further attempt once the stream started
}

TEST_F(ReplicaTest, ApplierErrorEndsTheCallAtOnce) {
  auto replica = Make(Opts(true, 3));
  RecordingApplier applier;
  applier.FailAt(2);
  repl_.StreamRows({InsertRow(1, 1), InsertRow(1, 2), InsertRow(1, 3), InsertRow(1, 4)});
  auto result = replica->Subscribe(Context(), applier, std::vector<uint64_t>{0});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.Status.error().ToString(), "applier says no");
  // The failed row is applied first and then fails, so the returned clock includes LSN 2 and a
  // resume from it skips that row.
  EXPECT_EQ(result.Vclock.String(), "[0 2]");  // the failed row raised it too
  EXPECT_EQ(applier.Seen_().size(), 2u);
  EXPECT_EQ(repl_.Subscribes().size(), 1u);
}

// The second row has an empty body, so decoding it as an insert fails after the first row has been
// applied.
TEST_F(ReplicaTest, DecodingErrorEndsTheCall) {
  auto replica = Make(Opts(true));
  RecordingApplier applier;
  testsupport::RowHeader h;
  h.replica_id = 1;
  h.lsn = 2;
  repl_.StreamRows({InsertRow(1, 1), testsupport::RowFrame(h, testsupport::BodyMap({}))});
  auto result = replica->Subscribe(Context(), applier, std::vector<uint64_t>{0});
  EXPECT_EQ(result.Status.error().ToString(), "BXP_INSERT have no BXP_SPACE_ID");
  EXPECT_EQ(applier.Seen_().size(), 1u);
}

// An error reply to SUBSCRIBE counts as a failed start, so one reconnect attempt yields two
// subscriptions on two accepted connections: NewReplica's dial and one new one. The returned
// vclock is the given one, [0 3].
TEST_F(ReplicaTest, ServerErrorReplyIsRetriedThenReturned) {
  repl_.SetSubscribe({{}, testsupport::ErrorReply{40, "Missing .xlog file (XlogGap)", false}, {}});
  auto replica = Make(Opts(true, 1, 10ms));
  RecordingApplier applier;
  auto result = replica->Subscribe(Context(), applier, std::vector<uint64_t>{0, 3});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.Status.error().ToString(), "korvel error: Missing .xlog file (XlogGap)");
  EXPECT_EQ(repl_.Subscribes().size(), 2u);  // a failed start is retried on a new connection
  EXPECT_EQ(server_.Accepted(), 2u);
  EXPECT_EQ(result.Vclock.String(), "[0 3]");
}

TEST_F(ReplicaTest, ReconnectAfterABrokenStreamThenDialError) {
  auto replica = Make(Opts(true, 1, 300ms));
  RecordingApplier applier;
  repl_.StreamRows({InsertRow(1, 1)});
  repl_.StreamClose();
  auto first = replica->Subscribe(Context(), applier, std::vector<uint64_t>{0});
  EXPECT_EQ(first.Status.error().ToString(), "EOF");

  // The kept connection is broken and the source refuses new ones: the first
  // attempt fails on the kept connection, the second dials after the pause.
  server_.StopListening();
  const auto start = std::chrono::steady_clock::now();
  auto second = replica->Subscribe(Context(), applier, first.Vclock);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.Status.error().ToString().rfind("failed to dial: ", 0), 0u) << second.Status.error().ToString();
  // At least one 300ms pause passes between the failed attempt on the kept connection and the
  // refused dial.
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(second.Vclock.String(), "[0 1]");
  EXPECT_EQ(repl_.Subscribes().size(), 1u);
}

// The second call starts from [0 2]. It sends {1: 2}, and the re-sent row 2 is dropped as covered.
TEST_F(ReplicaTest, ResumesOnANewConnection) {
  auto replica = Make(Opts(true, 1, 10ms));
  RecordingApplier applier;
  repl_.StreamRows({InsertRow(1, 1), InsertRow(1, 2)});
  repl_.StreamClose();
  auto first = replica->Subscribe(Context(), applier, std::vector<uint64_t>{0});
  repl_.StreamRows({InsertRow(1, 2), InsertRow(1, 3)});
  repl_.StreamClose();
  auto second = replica->Subscribe(Context(), applier, first.Vclock);
  EXPECT_EQ(second.Vclock.String(), "[0 3]");
  const auto subs = repl_.Subscribes();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[1].vclock, (VclockMap{{1, 2}}));
  // Different sessions show that a connection ended by EOF is replaced, not reused.
  EXPECT_NE(subs[0].session, subs[1].session);
  EXPECT_EQ(applier.Seen_().size(), 3u);  // LSN 2 is not applied twice
}

// Cancellation must cut short a 120s reconnect pause; the canceller waits until a subscription
// exists so the cancel lands mid-call.
TEST_F(ReplicaTest, CancelledContextEndsASubscriptionPromptly) {
  auto replica = Make(Opts(true, 5, 120s));
  RecordingApplier applier;
  CancelSource call;
  std::thread canceller([&] {
    ASSERT_TRUE(repl_.WaitSubscribes(1, 30s));
    call.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = replica->Subscribe(call.ctx(), applier, std::vector<uint64_t>{0});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // far less than one pause
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.Status.error().ToString(), "context canceled");
}

// The applier blocks until the call's context ends, then returns its error. The clock still moves
// to [0 1] for the row that was in progress, and rows 2 and 3 are never applied.
TEST_F(ReplicaTest, CancelledContextWhileTheApplierBlocks) {
  auto replica = Make(Opts(true));
  CancelSource call;
  Notification entered;
  ApplyFunc blocking([&](const Context& ctx, Record) {
    entered.Notify();
    ctx.WaitDone();
    return ctx.Err();
  });
  repl_.StreamRows({InsertRow(1, 1), InsertRow(1, 2), InsertRow(1, 3)});
  std::thread canceller([&] {
    entered.WaitForNotification();
    call.Cancel();
  });
  auto result = replica->Subscribe(call.ctx(), blocking, std::vector<uint64_t>{0});
  canceller.join();
  EXPECT_EQ(result.Status.error().ToString(), "context canceled");
  EXPECT_EQ(result.Vclock.String(), "[0 1]");
}

// The snapshot vclock is {1: 100, 2: 4}. Rows at or below it are still applied (4 records), but
// only 101 and (2, 6) raise it, giving [0 101 6]. Row 5 has no TSN and gets TSN 5. Row 101 has
// distance 1, so it gets TSN 100.
TEST_F(ReplicaTest, SnapshotAppliesEveryRowUpToItsEndMark) {
  repl_.SetSnapshot({VclockMap{{1, 100}, {2, 4}}, std::nullopt,
                     {InsertRow(1, 5), InsertRow(1, 100), InsertRow(2, 6), InsertRow(1, 101, 1, 1)}, true});
  auto replica = Make(Opts(true));
  RecordingApplier applier;
  auto result = replica->FetchSnapshot(Context(), applier);
  ASSERT_TRUE(result.ok()) << result.Status.error().ToString();
  EXPECT_EQ(result.Vclock.String(), "[0 101 6]");
  const auto seen = applier.Seen_();
  ASSERT_EQ(seen.size(), 4u);  // also the rows that do not raise the vclock
  EXPECT_EQ(seen[0].vclock, "[0 100 4]");
  EXPECT_EQ(seen[0].header.Tsn, 5u);
  EXPECT_EQ(seen[3].header.Tsn, 100u);
  EXPECT_EQ(repl_.Snapshots(), 1u);
  EXPECT_TRUE(replica->JoinedForTest());
}

TEST_F(ReplicaTest, SnapshotCutShortFails) {
  repl_.SetSnapshot({VclockMap{{1, 10}}, std::nullopt, {InsertRow(1, 1)}, false});
  // The connection is closed 7 bytes into a second row, after one whole row, so the read ends with
  // a partial frame.
  repl_.StreamCloseMidFrame(InsertRow(1, 2), 7);
  auto replica = Make(Opts(true, 2));
  RecordingApplier applier;
  auto result = replica->FetchSnapshot(Context(), applier);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.Status.error().ToString(), "unexpected EOF");
  EXPECT_EQ(applier.Seen_().size(), 1u);
  EXPECT_EQ(repl_.Snapshots(), 1u);  // the request had started: no retry
  // A snapshot that did not reach its end mark does not mark the replica as joined.
  EXPECT_FALSE(replica->JoinedForTest());
}

// A non-anonymous replica sends JOIN and then SUBSCRIBE on the same session. The server's initial
// and final join rows go to no applier, and the subscription carries no anon field.
TEST_F(ReplicaTest, RegisteredReplicaJoinsBeforeSubscribing) {
  testsupport::JoinScript join;
  join.vclock = {{1, 2}};
  join.initial_rows = {InsertRow(1, 1)};
  join.final_rows = {InsertRow(1, 2)};
  repl_.SetJoin(join);
  auto replica = Make(Opts(false, 1, 10ms));
  RecordingApplier applier;
  repl_.StreamRows({InsertRow(1, 3)});
  repl_.StreamClose();
  auto first = replica->Subscribe(Context(), applier, std::vector<uint64_t>{0, 2});
  EXPECT_EQ(first.Status.error().ToString(), "EOF");
  ASSERT_EQ(repl_.Joins().size(), 1u);
  EXPECT_EQ(repl_.Joins()[0].uuid, kUUID);
  ASSERT_EQ(repl_.Subscribes().size(), 1u);
  EXPECT_EQ(repl_.Subscribes()[0].session, repl_.Joins()[0].session);  // the same connection
  EXPECT_EQ(repl_.Subscribes()[0].anon, std::nullopt);
  ASSERT_EQ(applier.Seen_().size(), 1u);  // join rows are not applied
  EXPECT_TRUE(replica->JoinedForTest());

  // The next call tries the kept connection without a JOIN, then JOINs again
  // on the new connection.
  repl_.StreamClose();
  // The kept connection was closed by the stream's end, so this call fails there without a JOIN,
  // dials again, and JOINs before subscribing again.
  auto second = replica->Subscribe(Context(), applier, first.Vclock);
  EXPECT_EQ(repl_.Joins().size(), 2u);
  EXPECT_EQ(repl_.Subscribes().size(), 2u);
  EXPECT_EQ(repl_.Subscribes()[1].session, repl_.Joins()[1].session);
}

// Each log record's first field is the replica's uuid. One subscription that ends in EOF logs its
// start, one line per applied record, and its failure, in that order.
TEST_F(ReplicaTest, LogsThroughItsLogger) {
  auto records = std::make_shared<log::RecordingKvHandler>();
  ReplicaOpts opts = Opts(true);
  opts.Logger = log::KvLogger(records);
  auto replica = Make(opts);
  RecordingApplier applier;
  repl_.StreamRows({InsertRow(1, 1)});
  repl_.StreamClose();
  (void)replica->Subscribe(Context(), applier, std::vector<uint64_t>{0});
  std::vector<std::string> msgs;
  for (const auto& r : records->Records()) {
    msgs.push_back(r.msg);
    ASSERT_FALSE(r.fields.empty());
    EXPECT_EQ(r.fields[0].key, "uuid");
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"start subscribe", "subscribe record", "failed to subscribe"}));
}

}  // namespace
}  // namespace gxr::replica
