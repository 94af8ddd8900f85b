// The pusher against the cluster double (two storages, one router): the
// role and bucket-discovery code of both server generations, routing by
// bucket with commit markers, the least stored position, recovery and the
// stop.
#include "src/pkg/klpusher/pusher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "connector/extensions.h"
#include "tests/pkg/klpusher/writer/writer_test_util.h"
#include "tests/support/cluster/cluster.h"
#include "tests/support/tsan_limits.h"

namespace gxr::klpusher {
namespace {

using writer::testing::Arr;
using writer::testing::Ev;
using writer::testing::kSource;
using writer::testing::SpaceOf;
using writer::testing::Str;
using writer::testing::V;

constexpr char kSpaceCode[] =
    "local s = box.schema.space.create('users', {format = {"
    "{name = 'id', type = 'unsigned', is_nullable = false}, "
    "{name = 'bucket_id', type = 'unsigned', is_nullable = false}, "
    "{name = 'name', type = 'string', is_nullable = false}}}) s:create_index('pk')";

// A server generation, and whether its router gives master URIs as tables.
struct Generation {
  const char* version;
  bool uri_as_table;
};

class PusherTest : public ::testing::TestWithParam<Generation> {
 protected:
  void SetUp() override {
    testsupport::LimitProcessorsUnderThreadSanitizer();
    korvel::RegisterExtensions();
    cluster_ = std::make_unique<testsupport::Cluster>(
        testsupport::ClusterOptions{.version = GetParam().version, .uri_as_table = GetParam().uri_as_table});
    cluster_->AddStorage("rs-1");
    cluster_->AddStorage("rs-2");
    cluster_->AddRouter();
    ASSERT_TRUE(cluster_->Start().ok());
    cluster_->SetBucketsEvenly(4);  // buckets 1, 2 on rs-1; 3, 4 on rs-2
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(cluster_->storage(i).Eval(kSpaceCode).ok);
    schema_ = {{"users", SpaceOf("users", 512, {{"id", "unsigned", false, 0},
                                                {"bucket_id", "unsigned", false, 1},
                                                {"name", "string", false, 2}})}};
  }

  std::string Rs(size_t i) { return cluster_->storage(i).options().replicaset_uuid; }

  std::unique_ptr<Pusher> Started(size_t buffer = 1024, uint64_t retry_delay_ms = 0) {
    writer::Options options;
    options.retry = retry::Options::FromMillis(retry_delay_ms, retry_delay_ms, 2);
    return StartedWith(ctx_, options, buffer);
  }
  std::unique_ptr<Pusher> StartedWith(const Context& ctx, const writer::Options& options, size_t buffer = 1024) {
    auto p = Pusher::NewPusher(ctx, schema_);
    p->SetWriterOptions(options).SetBufferSize(buffer).SetUser("test").SetPass("test-secret").SetLogger(logger_).SetFatal(
        [this](std::string_view msg, std::vector<log::Field> fields) {
          std::string text(msg);
          for (const log::Field& f : fields) {
            if (auto* s = std::get_if<std::string>(&f.value)) text += " " + f.key + "=" + *s;
          }
          (void)fatals_.Push(Context(), text);
        });
    Status s = p->ConnectRouters({cluster_->router(0).Address()});
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    s = p->StartPusher();
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    return p;
  }

  static std::shared_ptr<const Event> Insert(int64_t tsn, uint64_t lsn, uint64_t id, int32_t bucket,
                                             bool commit) {
    Ev e(INSERT, "users");
    e.Tsn(tsn).At(lsn).After(Arr({V(id), V(uint64_t(bucket)), Str("n")}));
    e.e.set_bucketid(bucket);
    if (commit) e.Commit();
    return e.Ptr();
  }

  // Waits until `count` more log entries holding `text` were written (the
  // entries before them are taken too); false when the wait is over first.
  bool WaitLogged(std::string_view text, int count) {
    while (count > 0) {
      PopResult<std::string> line = log_->lines.Pop(wait_.ctx());
      if (!line.ok()) return false;
      if (line.item->find(text) != std::string::npos) --count;
    }
    return true;
  }

  // Every log entry of the pusher and its writers, in order.
  struct QueueSink : log::Sink {
    Status Write(std::string_view entry) override {
      EXPECT_TRUE(lines.TryPush(std::string(entry))) << "log queue full";
      return OkStatus();
    }
    Status Sync() override { return OkStatus(); }
    ClosableQueue<std::string> lines{1 << 16};
  };
  std::shared_ptr<QueueSink> log_ = std::make_shared<QueueSink>();
  log::Logger logger_ = [this] {
    log::Settings s;
    s.level = log::Level::kDebug;
    s.sampling = false;
    return *log::BuildWithSinks(s, {log_});
  }();
  // A safety net for every wait: a fault fails the test instead of hanging.
  CancelSource wait_ = CancelSource::WithTimeout(Context(), std::chrono::seconds(60));
  Context ctx_;
  std::unique_ptr<testsupport::Cluster> cluster_;
  writer::SchemaMap schema_;
  ClosableQueue<std::string> fatals_{16};
};

// Routers are told from storages by the role code; the bucket map and the
// masters come from the discovery code, also when the router knows only part
// of the buckets at first.
TEST_P(PusherTest, RolesAndClusterMap) {
  auto p = Pusher::NewPusher(ctx_, schema_);
  p->SetUser("test").SetPass("test-secret");
  Status s = p->ConnectRouters({cluster_->storage(0).Address()});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(), "Failed to connect to any router");

  cluster_->SetPartialBucketAnswers(2);
  ASSERT_TRUE(p->ConnectRouters({cluster_->storage(0).Address(), cluster_->router(0).Address()}).ok());
  s = p->StartPusher();
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  const ClusterInfo info = p->ClusterInfoForTest();
  EXPECT_EQ(info.buckets, (std::vector<std::string>{Rs(0), Rs(0), Rs(1), Rs(1)}));
  EXPECT_EQ(info.masters, (std::map<std::string, std::string>{{Rs(0), cluster_->storage(0).Address()},
                                                              {Rs(1), cluster_->storage(1).Address()}}));
  EXPECT_EQ(p->GetDestSchema().at("users").Fields->size(), 3u);
  p->StopPusher();
}

// Discovery that never sees the full bucket map gives up when its wait is
// over instead of reading for ever.
TEST_P(PusherTest, BucketDiscoveryHasADeadline) {
  cluster_->SetPartialBucketAnswers(1000);
  auto p = Pusher::NewPusher(ctx_, schema_);
  p->SetUser("test").SetPass("test-secret").SetBucketWait(Duration::zero());
  ASSERT_TRUE(p->ConnectRouters({cluster_->router(0).Address()}).ok());
  Status s = p->StartPusher();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().ToString().find("bucket discovery failed: "), std::string::npos) << s.error().ToString();
  EXPECT_NE(s.error().ToString().find(" of 4 buckets known after 0"), std::string::npos) << s.error().ToString();
  p->StopPusher();
}

// A transaction whose rows go to both replicasets commits on both (the one
// without the commit event gets a marker); one that has rows for one of
// them only moves the other's position too; bucket ids out of range fail.
TEST_P(PusherTest, RoutingWithCommitMarkers) {
  auto p = Started();
  ASSERT_TRUE(p->Push(Insert(10, 10, 1, 1, false)).ok());   // rs-1
  ASSERT_TRUE(p->Push(Insert(10, 11, 2, 4, true)).ok());    // rs-2, commit
  ASSERT_TRUE(p->Push(Insert(12, 12, 3, 2, true)).ok());    // rs-1 only
  for (int32_t bucket : {0, -1, 5}) {
    Status s = p->Push(Insert(13, 13, 9, bucket, true));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().ToString(), "Bucket id " + std::to_string(bucket) + " is out of range");
  }
  Ev unknown(UNKNOWN, "users");
  EXPECT_TRUE(p->Push(unknown.Ptr()).ok());
  ASSERT_TRUE(p->StopPusherWhenDrained().ok());

  EXPECT_EQ(cluster_->storage(0).DumpText("users"), "[[1,1,\"n\"],[3,2,\"n\"]]");
  EXPECT_EQ(cluster_->storage(1).DumpText("users"), "[[2,4,\"n\"]]");
  EXPECT_EQ(cluster_->storage(0).DumpText("_cdc_state"), fmt::format("[[\"{}\",[0,12]]]", kSource));
  // Transaction 12 had no row for rs-2: its position still reaches it.
  EXPECT_EQ(cluster_->storage(1).DumpText("_cdc_state"), fmt::format("[[\"{}\",[0,12]]]", kSource));
  // After a stop, Push fails at once.
  EXPECT_FALSE(p->Push(Insert(14, 14, 4, 1, true)).ok());
}

// The position to stream from is the least one over the storages that hold
// a record; a load mark on any storage is reported. The recorded source
// replicasets are those of every storage, the reserved empty record left out.
TEST_P(PusherTest, LeastStoredPosition) {
  auto p = Started();
  const std::string other = "bbbbbbbb-0000-4000-8000-000000000002";
  auto put = [&](size_t i, const std::string& rec) {
    ASSERT_TRUE(cluster_->storage(i).Eval("box.space._cdc_state:replace(" + rec + ")").ok);
  };
  put(0, fmt::format("{{'{}', {{0, 5, 1}}}}", kSource));
  put(1, fmt::format("{{'{}', {{0, 7, 0}}}}", kSource));
  put(1, fmt::format("{{'{}', box.NULL}}", other));
  auto states = p->GetState({kSource, other, "none"});
  ASSERT_TRUE(states.ok()) << states.error().ToString();
  ASSERT_EQ(states->size(), 3u);
  EXPECT_EQ((*states)[0].VClock, (sdk::VClock{0, 5, 0}));
  EXPECT_FALSE((*states)[0].LoadUnfinished);
  EXPECT_TRUE((*states)[1].LoadUnfinished);
  EXPECT_FALSE((*states)[2].VClock.has_value());
  put(0, "{'', {}}");
  auto recorded = p->RecordedSources();
  ASSERT_TRUE(recorded.ok()) << recorded.error().ToString();
  EXPECT_EQ(*recorded, (std::vector<std::string>{kSource, other}));
  p->StopPusher();
}

// A rebootstrap empties the replicated spaces and the positions of every
// storage while the writers wait for events; the snapshot rows that follow
// are applied (an ordinary start skips them) and the closing NOP stores the
// snapshot's position over the load's mark.
TEST_P(PusherTest, RebootstrapThenLoad) {
  auto p = Started();
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(cluster_->storage(i)
                    .Eval(fmt::format("box.space.users:replace{{{}, {}, 'old'}} "
                                      "box.space._cdc_state:replace{{'{}', {{0, 7}}}}",
                                      100 + i, 1 + 2 * i, kSource))
                    .ok);
  }
  ASSERT_TRUE(p->Rebootstrap({kSource}).ok());
  // Every storage says the load runs, from before the wipe on: one that
  // gets no row before the load breaks is not taken for loaded.
  auto marked = p->GetState({kSource});
  ASSERT_TRUE(marked.ok());
  EXPECT_TRUE((*marked)[0].LoadUnfinished);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(cluster_->storage(i).DumpText("users"), "[]");
    EXPECT_EQ(cluster_->storage(i).DumpText("_cdc_state"), fmt::format("[[\"\",[]],[\"{}\",null]]", kSource));
  }
  for (int32_t bucket : {1, 4}) {
    Ev row(REPLACE, "users");
    row.Snap().After(Arr({V(uint64_t(bucket)), V(uint64_t(bucket)), Str("s")}));
    row.e.set_bucketid(bucket);
    ASSERT_TRUE(p->Push(row.Ptr()).ok());
  }
  ASSERT_TRUE(p->Push(Ev(NOP, "").At(20).Ptr()).ok());
  ASSERT_TRUE(p->StopPusherWhenDrained().ok());
  EXPECT_EQ(cluster_->storage(0).DumpText("users"), "[[1,1,\"s\"]]");
  EXPECT_EQ(cluster_->storage(1).DumpText("users"), "[[4,4,\"s\"]]");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(cluster_->storage(i).DumpText("_cdc_state"), fmt::format("[[\"\",[]],[\"{}\",[0,20]]]", kSource));
  }
}

// A wipe that one storage refuses after the other one was wiped leaves
// every storage marked: no position of before is reported to stream from,
// also for a source the wipe was not asked about.
TEST_P(PusherTest, WipeRefusedOnOneStorageLeavesTheMarks) {
  auto p = Started();
  const std::string gone = "bbbbbbbb-0000-4000-8000-000000000002";
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(cluster_->storage(i)
                    .Eval(fmt::format("box.space.users:replace{{{}, {}, 'old'}} "
                                      "box.space._cdc_state:replace{{'{}', {{0, 7}}}} "
                                      "box.space._cdc_state:replace{{'{}', {{0, 3}}}}",
                                      100 + i, 1 + 2 * i, kSource, gone))
                    .ok);
  }
  // The pusher wipes the storages in the order of their UUIDs. The first
  // one is held after its second commit; meanwhile the other turns
  // read-only, so it refuses its part.
  const size_t first = Rs(0) < Rs(1) ? 0 : 1, second = 1 - first;
  cluster_->storage(first).FreezeAfterNextCommit(1);
  Status wiped = OkStatus();
  std::jthread wipe([&] { wiped = p->Rebootstrap({kSource}); });
  const bool frozen = cluster_->storage(first).WaitFrozen(std::chrono::seconds(60));
  cluster_->storage(second).SetReadOnly(true);
  cluster_->storage(first).Thaw();
  wipe.join();
  ASSERT_TRUE(frozen);
  EXPECT_FALSE(wiped.ok());
  EXPECT_EQ(cluster_->storage(first).DumpText("users"), "[]");
  EXPECT_NE(cluster_->storage(second).DumpText("users"), "[]");
  auto states = p->GetState({kSource, gone});
  ASSERT_TRUE(states.ok()) << states.error().ToString();
  for (const SourceState& st : *states) EXPECT_TRUE(st.LoadUnfinished) << st.ReplicasetUUID;
  p->StopPusher();
}

// A replicaset that gets none of a source's rows still stores the source's
// position, coalesced: never one evaluation per transaction, and the last
// one stored when its queue is drained.
TEST_P(PusherTest, PositionReachesReplicasetsWithoutRows) {
  auto p = Started();
  const size_t before = cluster_->storage(0).Requests();
  const auto start = std::chrono::steady_clock::now();
  for (int64_t t = 50; t <= 54; ++t) {
    ASSERT_TRUE(p->Push(Insert(t, static_cast<uint64_t>(t), static_cast<uint64_t>(t), 3, true)).ok());  // rs-2
  }
  ASSERT_TRUE(p->StopPusherWhenDrained().ok());
  EXPECT_EQ(cluster_->storage(1).DumpText("_cdc_state"), fmt::format("[[\"{}\",[0,54]]]", kSource));
  EXPECT_EQ(cluster_->storage(0).DumpText("_cdc_state"), fmt::format("[[\"{}\",[0,54]]]", kSource));
  EXPECT_EQ(cluster_->storage(0).DumpText("users"), "[]");
  // At most one store a second, besides the first and the one at the drain
  // (a stalled machine may stretch the pushes past a second).
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(cluster_->storage(0).Requests() - before, 2u + static_cast<size_t>(seconds.count()));
  // The least stored position is now the last one, not the start.
  p = Started();
  auto states = p->GetState({kSource});
  ASSERT_TRUE(states.ok()) << states.error().ToString();
  EXPECT_EQ((*states)[0].VClock, (sdk::VClock{0, 54}));
  p->StopPusher();
}

// A replicaset whose commit fails is recovered and its pending transaction
// applied by the new writer; failures of different transactions, each
// committed after its recovery, never add up (more of them than the
// retries allow end nothing); one whose commits keep failing ends the
// program naming the transaction.
TEST_P(PusherTest, RecoveryAndCommitThatKeepsFailing) {
  auto p = Started();
  for (int64_t t = 20; t < 23; ++t) {
    // Both commit attempts fail: the writer gives up and the replicaset is
    // recovered; the recovered writer commits the transaction (the log
    // says when).
    cluster_->storage(0).FailNextEvals(2, 32, "storage is busy");
    ASSERT_TRUE(p->Push(Insert(t, static_cast<uint64_t>(t), static_cast<uint64_t>(t), 1, true)).ok());
    ASSERT_TRUE(WaitLogged("Recovering replicaset", 1));
    ASSERT_TRUE(WaitLogged("Changes committed", 1));
  }
  ASSERT_TRUE(p->Push(Insert(23, 23, 23, 2, true)).ok());
  ASSERT_TRUE(WaitLogged("Changes committed", 1));
  EXPECT_EQ(cluster_->storage(0).DumpText("users"),
            "[[20,1,\"n\"],[21,1,\"n\"],[22,1,\"n\"],[23,2,\"n\"]]");
  EXPECT_FALSE(fatals_.TryPop().has_value());
  // A transaction the storage refuses every time (its name is no text).
  Ev poison(INSERT, "users");
  poison.Tsn(24).At(24).After(Arr({V(uint64_t{9}), V(uint64_t{3}), V(uint64_t{5})})).Commit();
  poison.e.set_bucketid(3);
  ASSERT_TRUE(p->Push(poison.Ptr()).ok());
  auto fatal = fatals_.Pop(wait_.ctx());
  ASSERT_TRUE(fatal.ok());
  EXPECT_EQ(fatal.item->rfind("Failed to recover replicaset", 0), 0u) << *fatal.item;
  EXPECT_NE(fatal.item->find(fmt::format("transaction of source replicaset {}, TSN 24, vclock [0, 24], space users "
                                         "still fails to commit after 2 recoveries",
                                         kSource)),
            std::string::npos)
      << *fatal.item;
  p->StopPusher();
  EXPECT_EQ(cluster_->storage(1).DumpText("users"), "[]");
  EXPECT_FALSE(p->Push(Insert(23, 23, 10, 1, true)).ok());
}

// The master of a replicaset moves (the old one turns read-only or goes
// away): the failing commit is recovered on the master the router names now,
// and the pending transaction is applied there once, followed by the rest.
// Each case moves the master of another replicaset.
TEST_P(PusherTest, RecoveryOnMovedMaster) {
  struct Case {
    const char* name;
    size_t storage;
    int32_t buckets[2];
    void (*fail)(testsupport::Node& old);
  };
  const Case cases[] = {
      {"read-only", 0, {1, 2}, [](testsupport::Node& old) { old.SetReadOnly(true); }},
      {"gone", 1, {3, 4}, [](testsupport::Node& old) { old.StopListening(); old.CloseConnections(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A queue of one event: the third Push returns only when the recovered
    // writer has taken the second one.
    auto p = Started(1);
    auto moved = cluster_->MoveMaster(c.storage);
    ASSERT_TRUE(moved.ok()) << moved.error().ToString();
    testsupport::Node& fresh = **moved;
    ASSERT_TRUE(fresh.Eval(kSpaceCode).ok);
    testsupport::Node& old = cluster_->storage(c.storage);
    c.fail(old);

    ASSERT_TRUE(p->Push(Insert(30, 30, 7, c.buckets[0], true)).ok());
    ASSERT_TRUE(p->Push(Insert(31, 31, 8, c.buckets[1], true)).ok());
    ASSERT_TRUE(p->Push(Insert(32, 32, 9, c.buckets[0], true)).ok());
    ASSERT_TRUE(p->StopPusherWhenDrained().ok());

    EXPECT_EQ(fresh.DumpText("users"), fmt::format("[[7,{0},\"n\"],[8,{1},\"n\"],[9,{0},\"n\"]]",
                                                   c.buckets[0], c.buckets[1]));
    EXPECT_EQ(fresh.DumpText("_cdc_state"), fmt::format("[[\"{}\",[0,32]]]", kSource));
    EXPECT_EQ(old.DumpText("users"), "[]");
    EXPECT_FALSE(fatals_.TryPop().has_value());
  }
}

// A drained stop that lands while a writer's commit is failing loses
// nothing: a replicaset that can be brought back commits the pending
// transaction and the events behind it before the stop returns; one that
// cannot ends the program.
TEST_P(PusherTest, DrainedStopWhileCommitFails) {
  // Spaced retries: the stop comes while the commits still fail.
  auto p = Started(1024, 50);
  cluster_->storage(0).FailNextEvals(2, 32, "storage is busy");
  cluster_->storage(1).SetReadOnly(true);
  ASSERT_TRUE(p->Push(Insert(40, 40, 7, 1, true)).ok());   // rs-1
  ASSERT_TRUE(p->Push(Insert(41, 41, 8, 3, true)).ok());   // rs-2
  ASSERT_TRUE(p->Push(Insert(42, 42, 9, 2, true)).ok());   // rs-1
  Status drained = p->StopPusherWhenDrained();
  ASSERT_FALSE(drained.ok());
  EXPECT_NE(drained.error().ToString().find(Rs(1)), std::string::npos) << drained.error().ToString();

  EXPECT_EQ(cluster_->storage(0).DumpText("users"), "[[7,1,\"n\"],[9,2,\"n\"]]");
  EXPECT_EQ(cluster_->storage(0).DumpText("_cdc_state"), fmt::format("[[\"{}\",[0,42]]]", kSource));
  auto fatal = fatals_.TryPop();
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->rfind("Failed to recover replicaset", 0), 0u) << *fatal;
  EXPECT_NE(fatal->find("UUID=" + Rs(1)), std::string::npos) << *fatal;
  EXPECT_FALSE(fatals_.TryPop().has_value());
}

// A replicaset that got none of the rows and cannot store the last
// position: the drained stop says so instead of reporting it drained.
TEST_P(PusherTest, DrainedStopReportsAPositionItCouldNotStore) {
  auto p = Started();
  cluster_->storage(0).SetReadOnly(true);
  ASSERT_TRUE(p->Push(Insert(60, 60, 1, 3, true)).ok());  // rs-2 only
  Status drained = p->StopPusherWhenDrained();
  ASSERT_FALSE(drained.ok());
  EXPECT_NE(drained.error().ToString().find(Rs(0)), std::string::npos) << drained.error().ToString();
  auto fatal = fatals_.TryPop();
  ASSERT_TRUE(fatal.has_value());
  EXPECT_NE(fatal->find("UUID=" + Rs(0)), std::string::npos) << *fatal;
  EXPECT_EQ(cluster_->storage(1).DumpText("_cdc_state"), fmt::format("[[\"{}\",[0,60]]]", kSource));
}

// A storage that stops answering (after storing what it was sent) holds
// nothing for ever: a wipe fails after the writers' control bound, or at
// once when the pusher's context ends; a commit blocked on it ends with the
// context too (the pusher closes its connections), so the stop returns; the
// signatures answer meanwhile.
TEST_P(PusherTest, StorageThatStopsAnswering) {
  struct Case {
    const char* name;
    bool wipe;    // else a commit
    bool cancel;  // the pusher's context ends
  };
  const Case cases[] = {
      {"wipe, control bound", true, false},
      {"wipe, context ended", true, true},
      {"commit, context ended", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelSource pusher_ctx;
    writer::Options options;
    options.retry = retry::Options::FromMillis(0, 0, 2);
    options.control_timeout = c.cancel ? std::chrono::hours(1) : std::chrono::milliseconds(200);
    auto p = StartedWith(pusher_ctx.ctx(), options);
    Status wiped = OkStatus();
    Notification wipe_done, signed_off, stopped;
    std::jthread wipe, status, stopper;
    // Declared after the threads: thawed before they are joined, however
    // the test ends.
    struct Thaw {
      testsupport::Node& node;
      ~Thaw() { node.Thaw(); }
    } thaw{cluster_->storage(0)};
    cluster_->storage(0).FreezeAfterNextCommit();
    if (c.wipe) {
      wipe = std::jthread([&] {
        wiped = p->Rebootstrap({kSource});
        wipe_done.Notify();
      });
    } else {
      ASSERT_TRUE(p->Push(Insert(80, 80, 1, 1, true)).ok());  // storage 0
    }
    ASSERT_TRUE(cluster_->storage(0).WaitFrozen(std::chrono::seconds(60)));
    status = std::jthread([&] {
      (void)p->Signature();
      signed_off.Notify();
    });
    EXPECT_TRUE(signed_off.WaitForNotification(wait_.ctx())) << "the signatures waited for the storage";
    if (c.cancel) pusher_ctx.Cancel();
    if (c.wipe) {
      ASSERT_TRUE(wipe_done.WaitForNotification(wait_.ctx())) << "the wipe waited for the storage";
      ASSERT_FALSE(wiped.ok());
      if (!c.cancel) {
        EXPECT_EQ(wiped.error().code(), Code::kDeadlineExceeded) << wiped.error().ToString();
        EXPECT_NE(wiped.error().ToString().find(
                      fmt::format("the storage of replicaset {} did not answer within 200 ms", Rs(0))),
                  std::string::npos)
            << wiped.error().ToString();
      }
    }
    stopper = std::jthread([&] {
      p->StopPusher();
      stopped.Notify();
    });
    EXPECT_TRUE(stopped.WaitForNotification(wait_.ctx())) << "the stop waited for the storage";
  }
}

// A stop while a recovery fails (its router is gone): the owner's stop and
// the stop of the failed Recover on the event loop run at once; the failure
// handler is joined once (under ThreadSanitizer two joins are a race), both
// return, and the pusher takes no more events.
TEST_P(PusherTest, StopWhileARecoveryFails) {
  auto p = Started();
  cluster_->router(0).StopListening();
  cluster_->router(0).CloseConnections();
  Notification recovered, stopped;
  std::jthread recover([&] {
    p->Recover(std::nullopt);
    recovered.Notify();
  });
  std::jthread stop([&] {
    p->StopPusher();
    stopped.Notify();
  });
  if (!recovered.WaitForNotification(wait_.ctx()) || !stopped.WaitForNotification(wait_.ctx())) {
    ADD_FAILURE() << "the stops did not return (two joins of the failure handler)";
    // Threads stuck in a join cannot be joined: end here instead of hanging.
    std::_Exit(1);
  }
  EXPECT_FALSE(p->Push(Insert(70, 70, 1, 1, true)).ok());
  EXPECT_FALSE(fatals_.TryPop().has_value());
}

INSTANTIATE_TEST_SUITE_P(Versions, PusherTest,
                         ::testing::Values(Generation{"3.1.0-0-g0000000", false},
                                           Generation{"3.1.0-0-g0000000", true},
                                           Generation{"2.11.1-0-g0000000", false}));

}  // namespace
}  // namespace gxr::klpusher
