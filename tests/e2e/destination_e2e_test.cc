// Both programs as processes: the scripted source cluster, written to by the
// seeded workload, the gateway, the destination, and a sharded destination
// cluster of two storages and a router. After each case every storage must
// hold exactly the rows whose buckets it owns, as the workload computed
// them, and each source's final position in `_cdc_state`; also through
// the destination or the gateway killed at seeded moments, a source node
// stopped, a storage's commit reply lost, and a load killed halfway several
// times and redone by the next start. The seed is printed; GXR_E2E_SEED repeats a run.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/source_node_stop.h"

namespace gxr::testsupport {
namespace {

using namespace std::chrono_literals;

// Bounds each wait: a copy under ThreadSanitizer on a loaded machine catches up
// in minutes, not seconds.
constexpr auto kDeadline = 300s;

#if defined(__SANITIZE_THREAD__)
constexpr size_t kRounds = 30;
constexpr size_t kMinRows = 30;  // truncations may leave few rows of a short run
#else
constexpr size_t kRounds = 80;
constexpr size_t kMinRows = 100;
#endif
constexpr double kScale = 0.03;  // transactions of up to 90 rows
constexpr size_t kPreload = 10;
constexpr size_t kKills = 10;

class DestinationE2e : public E2eTest {
 protected:
  void SetUp() override {
    StartSourceAndGateway(kScale, kPreload);
    ASSERT_FALSE(HasFatalFailure());
    rng_.seed(seed_);
    dst_ = std::make_unique<DestinationSide>(src_->workload().bucket_count());
    ASSERT_TRUE(dst_->Start().ok());
    runner_ = std::make_unique<DestinationRunner>(dir_, gw_->GrpcPort(), dst_->RouterAddress());
  }

  void StartDestination(const std::vector<std::string>& args = {}) {
    std::string why;
    ASSERT_TRUE(runner_->Start(&why, args)) << "seed " << seed_ << ": " << why;
  }

  // `n` distinct seeded rounds out of kRounds.
  std::set<size_t> Moments(size_t n) {
    std::set<size_t> at;
    while (at.size() < n) at.insert(std::uniform_int_distribution<size_t>(1, kRounds - 2)(rng_));
    return at;
  }

  // Waits until the destination streams from the gateway's current start:
  // the gateway has opened both replicasets' streams `calls` times.
  void WaitStreaming(size_t calls) {
    ASSERT_TRUE(gw_->WaitOutput("Started streaming", kDeadline, 2 * calls))
        << "seed " << seed_ << ": the destination does not stream\n" << runner_->Output() << "\n" << gw_->Output();
  }

  // Waits for every storage to reach the end of both logs and compares.
  void ExpectConverged() {
    const std::vector<std::string>& uuids = uuids_;
    const std::vector<Positions> ends = src_->Ends();
    ASSERT_TRUE(dst_->WaitPositions(uuids, ends, kDeadline))
        << "seed " << seed_ << ": the destination did not reach the end of the logs\n"
        << dst_->StatesText() << runner_->Output() << "\n" << gw_->Output();
    auto want = src_->workload().Expected();
    EXPECT_EQ(dst_->Compare(want, uuids, ends), "") << "seed " << seed_ << "\n" << runner_->Output();
    size_t rows = 0;
    for (const auto& [space, r] : want) rows += r.size();
    EXPECT_GT(rows, kMinRows);
  }

  const std::vector<std::string> uuids_ = {SourceSide::kRs[0], SourceSide::kRs[1]};
  std::mt19937_64 rng_;
  std::unique_ptr<DestinationSide> dst_;
  std::unique_ptr<DestinationRunner> runner_;
};

TEST_F(DestinationE2e, SnapshotThenStream) {
  StartDestination();
  src_->Write(kRounds / 2);
  src_->WriteLargest();
  src_->Write(kRounds / 2);
  ExpectConverged();
}

// The destination dies (SIGKILL) at seeded rounds while it streams and the
// workload writes, and starts again from the positions the storages hold.
TEST_F(DestinationE2e, DestinationKilledAndRestarted) {
  StartDestination();
  size_t starts = 1;
  const std::set<size_t> at = Moments(kKills);
  src_->Write(kRounds, [&](size_t round) {
    if (HasFatalFailure() || at.count(round) == 0) return;
    WaitStreaming(starts);
    if (HasFatalFailure()) return;
    runner_->Kill();
    StartDestination();
    ++starts;
  });
  ASSERT_FALSE(HasFatalFailure());
  ExpectConverged();
}

// The gateway dies (SIGKILL) at seeded rounds and starts again on the same
// ports; the destination reconnects and goes on from the stored positions.
TEST_F(DestinationE2e, GatewayKilledAndRestarted) {
  StartDestination();
  const std::set<size_t> at = Moments(kKills);
  src_->Write(kRounds, [&](size_t round) {
    if (HasFatalFailure() || at.count(round) == 0) return;
    // The destination has streamed from this start of the gateway: a live
    // stream earns fresh retries only once it delivered events, and
    // restarts in a row that deliver none would use them up.
    WaitStreaming(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(dst_->WaitPositions(uuids_, src_->Ends(), kDeadline))
        << "seed " << seed_ << "\n" << dst_->StatesText() << runner_->Output();
    gw_->Kill();
    std::string why;
    ASSERT_TRUE(gw_->Start(&why)) << "seed " << seed_ << ": " << why;
  });
  ASSERT_FALSE(HasFatalFailure());
  ExpectConverged();
}

// A source node stops while the destination streams and starts again; the
// gateway switches to the other node of its replicaset meanwhile.
TEST_F(DestinationE2e, SourceNodeStoppedAndStarted) {
  StartDestination();
  WriteWithSourceNodeStopped(*src_, kRounds, [&](size_t) { WaitStreaming(1); });
  ASSERT_FALSE(HasFatalFailure());
  ExpectConverged();
}

// A storage applies a commit and its reply is lost (the connection drops),
// at seeded rounds on either storage: the commit is retried, and its
// position check keeps it from being applied twice.
TEST_F(DestinationE2e, StorageCommitReplyLost) {
  StartDestination();
  const std::set<size_t> at = Moments(kKills);
  size_t dropped[2] = {0, 0};
  src_->Write(kRounds, [&](size_t round) {
    if (HasFatalFailure() || at.count(round) == 0) return;
    testsupport::Node& s = dst_->storage(round % 2);
    s.DropReplyAfterNextCommit();
    // Dropped before the next one is asked for.
    ++dropped[round % 2];
    while (s.RepliesDropped() < dropped[round % 2]) {
      ASSERT_TRUE(s.WaitHandled(s.Handled(), kDeadline)) << "seed " << seed_ << "\n" << runner_->Output();
    }
  });
  ASSERT_FALSE(HasFatalFailure());
  ExpectConverged();
}

// The destination dies several times while it performs its first load
// (or the reload that the previous start began: its marks, its wipe, its
// rows), each time after a seeded commit of storage 0. Every next ordinary
// start finds the marks of the cut load and wipes and loads again on its
// own; the last one converges with nobody acting.
TEST_F(DestinationE2e, KilledDuringLoadIsRedoneByTheNextStart) {
  // A load's rows on storage 0 take more commits than the moments below
  // reach, even when each commit is a full group (the destination's
  // default commit_group_size, 512 events, as a slow machine fills them):
  // the mark, then at least three groups of rows, the last with the
  // closing positions. A moment thus never falls after the load finished.
  constexpr size_t kCommitGroupSize = 512;
  while (dst_->OwnedRows(src_->workload().Expected(), 0) <= 2 * kCommitGroupSize) src_->Preload(kPreload);
  constexpr size_t kLoadKills = 3;
  testsupport::Node& storage = dst_->storage(0);
  for (size_t k = 0; k < kLoadKills; ++k) {
    // A load's first commit there marks it begun; a reload's next ones wipe
    // (unset the positions, then truncate); the rest store rows.
    storage.FreezeAfterNextCommit(std::uniform_int_distribution<size_t>(0, 2)(rng_));
    StartDestination();
    const bool frozen = storage.WaitFrozen(kDeadline);
    runner_->Kill();
    storage.Thaw();
    ASSERT_TRUE(frozen) << "seed " << seed_ << "\n" << runner_->Output();
  }
  StartDestination();
  ASSERT_TRUE(runner_->WaitOutput("A snapshot load begun before did not finish", kDeadline)) << runner_->Output();
  src_->Write(kRounds / 2);
  ExpectConverged();
}

// The snapshot of a source replicaset breaks half-way through the first
// load (the gateway ends the call without that replicaset's closing
// position), and the source deletes rows before the load is tried again:
// the next try starts from an empty destination, so no row of the failed
// try that the source no longer has is left behind.
TEST_F(DestinationE2e, LoadBrokenHalfwayIsRedoneFromAnEmptyDestination) {
  while (dst_->OwnedRows(src_->workload().Expected(), 0) <= 600) src_->Preload(kPreload);
  const size_t rows = src_->workload().SnapshotRows(1).size();
  src_->cluster().instance(1, 0).replication().FailNextSnapshotAfter(rows / 2, testsupport::ErrorReply{0x20, "snapshot broke"});
  // The load's first commit marks it begun; the one after it stores rows.
  for (size_t i = 0; i < dst_->storage_count(); ++i) dst_->storage(i).FreezeAfterNextCommit(1);
  StartDestination();
  for (size_t i = 0; i < dst_->storage_count(); ++i) {
    ASSERT_TRUE(dst_->storage(i).WaitFrozen(kDeadline)) << "seed " << seed_ << "\n" << runner_->Output();
  }
  // What the failed try stored; the source deletes some of it before the
  // next try's snapshot is taken.
  Rows stale;
  for (size_t i = 0; i < dst_->storage_count(); ++i) {
    auto stored = dst_->Stored(i);
    ASSERT_TRUE(stored.ok());
    for (auto& [space, rows] : *stored) stale[space].merge(rows);
  }
  auto deleted = [&] {
    const Rows want = src_->workload().Expected();
    for (const auto& [space, rows] : stale) {
      auto w = want.find(space);
      for (const auto& [pk, tuple] : rows) {
        if (w == want.end() || w->second.count(pk) == 0) return true;
      }
    }
    return false;
  };
  // The failed try may have stored a few rows only (its first batches hold
  // what the stream had delivered so far): a run whose source deleted none
  // of them still checks the retry and the copy, and says so.
  for (size_t i = 0; i < 100 && !deleted(); ++i) src_->Preload(kPreload);
  if (!deleted()) {
    size_t n = 0;
    for (const auto& [space, rows] : stale) n += rows.size();
    std::cout << "seed " << seed_ << ": the source deleted none of the " << n << " rows of the failed try\n";
  }
  for (size_t i = 0; i < dst_->storage_count(); ++i) dst_->storage(i).Thaw();
  ASSERT_TRUE(runner_->WaitOutput("Snapshot load failed", kDeadline)) << runner_->Output();
  src_->Write(kRounds / 2);
  ExpectConverged();
}

// A rebootstrap asked for while a storage's writer holds queued live
// transactions (its storage hangs in a commit): they are dropped with the
// start, the wipe comes after them, and the copy converges on the reload
// of a snapshot that no longer has rows of theirs.
TEST_F(DestinationE2e, RebootstrapWhileTransactionsAreQueued) {
  StartDestination();
  src_->Write(kRounds / 4);
  ASSERT_TRUE(dst_->WaitPositions(uuids_, src_->Ends(), kDeadline))
      << "seed " << seed_ << "\n" << dst_->StatesText() << runner_->Output();
  dst_->storage(0).FreezeAfterNextCommit();
  // Few enough rounds for storage 0's queue: the pusher is never held up.
  src_->Write(4);
  ASSERT_TRUE(dst_->storage(0).WaitFrozen(kDeadline)) << "seed " << seed_ << "\n" << runner_->Output();
  // Storage 1 has all of them: the rest of storage 0's share waits in its
  // writer's queue.
  ASSERT_TRUE(dst_->WaitPositions(uuids_, src_->Ends(), kDeadline, 1))
      << "seed " << seed_ << "\n" << dst_->StatesText() << runner_->Output();
  src_->Preload(kPreload);
  int status = 0;
  std::jthread post([&] { status = runner_->Post("/api/v1/rebootstrap"); });
  ASSERT_TRUE(runner_->WaitOutput("Client rebootstrap requested via HTTP API", kDeadline)) << runner_->Output();
  dst_->storage(0).Thaw();
  post.join();
  EXPECT_EQ(status, 200) << runner_->Output();
  src_->Write(kRounds / 4);
  ExpectConverged();
}

// The destination comes back after a source replicaset collected its log
// past the position the destination stored. The start ends naming that
// replicaset and asking for a rebootstrap instead of streaming nothing from
// it; the rebootstrap then brings the copy level again.
TEST_F(DestinationE2e, PositionTheSourceNoLongerHoldsAsksForARebootstrap) {
  StartDestination();
  src_->Write(kRounds / 4);
  ASSERT_TRUE(dst_->WaitPositions(uuids_, src_->Ends(), kDeadline))
      << "seed " << seed_ << "\n" << dst_->StatesText() << runner_->Output();
  runner_->Kill();
  src_->Write(kRounds / 4);
  Wal& wal = src_->cluster().wal(1);
  wal.Purge(wal.Vclock());
  // The snapshot a reload reads: the state after rows the log still holds.
  src_->Preload(kPreload);
  StartDestination();
  ASSERT_TRUE(runner_->WaitOutput("a rebootstrap is needed", kDeadline))
      << "seed " << seed_ << "\n" << runner_->Output();
  EXPECT_NE(runner_->Output().find(SourceSide::kRs[1]), std::string::npos) << runner_->Output();
  EXPECT_EQ(runner_->Post("/api/v1/rebootstrap"), 200) << runner_->Output();
  src_->Write(kRounds / 4);
  ExpectConverged();
}

}  // namespace
}  // namespace gxr::testsupport
