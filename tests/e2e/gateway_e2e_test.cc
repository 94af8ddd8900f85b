// The gateway program as a process between the scripted source cluster,
// written to by the seeded workload while it runs, and a reader of its
// streams that replays them: the replayed state must equal the state the
// workload computed, also through a source node stopped and started and
// through the gateway killed and started again. The seed is printed; GXR_E2E_SEED repeats a run.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/source_node_stop.h"

namespace gxr::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;

#if defined(__SANITIZE_THREAD__)
constexpr size_t kRounds = 40;
#else
constexpr size_t kRounds = 150;
#endif
constexpr double kScale = 0.05;  // transactions of up to 150 rows
constexpr size_t kPreload = 20;

class GatewayE2e : public E2eTest {
 protected:
  void SetUp() override {
    StartSourceAndGateway(kScale, kPreload);
    ASSERT_FALSE(HasFatalFailure());
    consumer_ = std::make_unique<StreamConsumer>(gw_->GrpcAddress(),
                                                 std::vector<std::string>{SourceSide::kRs[0], SourceSide::kRs[1]});
    consumer_->Start();
  }

  // Waits for the reader to reach the end of both logs and compares.
  void ExpectConverged() {
    ASSERT_TRUE(consumer_->WaitCaughtUp(src_->Ends(), kDeadline))
        << "seed " << seed_ << ": the stream did not reach the end of the logs\n"
        << consumer_->Progress() << "\n" << gw_->Output();
    consumer_->Stop();
    std::vector<std::string> failures = consumer_->Failures();
    for (const std::string& f : failures) ADD_FAILURE() << "seed " << seed_ << ": " << f;
    auto want = src_->workload().Expected();
    EXPECT_EQ(DiffRows(want, consumer_->Replayed()), "") << "seed " << seed_;
    size_t rows = 0;
    for (const auto& [space, r] : want) rows += r.size();
    EXPECT_GT(rows, 100u);
  }

  std::unique_ptr<StreamConsumer> consumer_;
};

TEST_F(GatewayE2e, SnapshotThenStream) {
  src_->Write(kRounds / 2);
  src_->WriteLargest();
  src_->Write(kRounds / 2);
  ExpectConverged();
}

// A source node stops while the reader streams and starts again; the
// gateway switches to the other node of its replicaset meanwhile.
TEST_F(GatewayE2e, SourceNodeStoppedAndStarted) {
  WriteWithSourceNodeStopped(*src_, kRounds, [&](size_t round) {
    ASSERT_TRUE(consumer_->WaitTransactions(round, kDeadline)) << "seed " << seed_;
  });
  ASSERT_FALSE(HasFatalFailure());
  ExpectConverged();
}

// The gateway dies (SIGKILL) at seeded rounds while the reader streams and
// starts again on the same ports; the reader resumes from the positions it
// applied, so no transaction may arrive twice and none may be missing.
TEST_F(GatewayE2e, GatewayKilledAndRestarted) {
  constexpr size_t kKills = 5;
  std::mt19937_64 rng(seed_);
  std::set<size_t> at;
  while (at.size() < kKills) at.insert(std::uniform_int_distribution<size_t>(1, kRounds - 2)(rng));
  size_t seen = 0;
  src_->Write(kRounds, [&](size_t round) {
    if (HasFatalFailure() || at.count(round) == 0) return;
    // The reader streams from this start before it is killed again.
    ASSERT_TRUE(consumer_->WaitTransactions(seen + 1, kDeadline))
        << "seed " << seed_ << ": no transaction after restart\n" << consumer_->Progress() << "\n" << gw_->Output();
    gw_->Kill();
    seen = consumer_->Transactions();
    std::string why;
    ASSERT_TRUE(gw_->Start(&why)) << "seed " << seed_ << ": " << why;
  });
  ASSERT_FALSE(HasFatalFailure());
  ExpectConverged();
}

}  // namespace
}  // namespace gxr::testsupport
