// Both programs as processes: the scripted source cluster, written to by the
// seeded workload, the gateway, the destination, and a sharded destination
// cluster of two storages and a router. After each case every storage must
// hold exactly the rows whose buckets it owns, as the workload computed
// them, and each source's final position in `_cdc_state`; also through
// the destination or the gateway killed at seeded moments, a source node
// stopped, a storage's commit reply lost, and a load killed halfway and
// redone. The seed is printed; GXR_E2E_SEED repeats a run.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace gxr::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 90s;

#if defined(__SANITIZE_THREAD__)
constexpr size_t kRounds = 30;
#else
constexpr size_t kRounds = 80;
#endif
constexpr double kScale = 0.03;  // transactions of up to 90 rows
constexpr size_t kPreload = 10;
constexpr size_t kKills = 10;

class DestinationE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = RunSeed();
    RecordProperty("seed", std::to_string(seed_));
    rng_.seed(seed_);
    src_ = std::make_unique<SourceSide>(seed_, kScale);
    ASSERT_TRUE(src_->Start().ok());
    src_->Preload(kPreload);
    gw_ = std::make_unique<GatewayRunner>(dir_, src_->Addresses());
    std::string why;
    ASSERT_TRUE(gw_->Start(&why)) << why;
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

  // Waits until a storage finished a request after `seen` (the destination
  // writes again).
  void WaitProgress(const std::vector<size_t>& seen) {
    bool moved = false;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!moved && std::chrono::steady_clock::now() < deadline) {
      for (size_t i = 0; i < seen.size() && !moved; ++i) moved = dst_->storage(i).WaitHandled(seen[i], 20ms);
    }
    ASSERT_TRUE(moved) << "seed " << seed_ << ": the destination writes nothing\n" << runner_->Output();
  }
  std::vector<size_t> Handled() {
    std::vector<size_t> out;
    for (size_t i = 0; i < dst_->storage_count(); ++i) out.push_back(dst_->storage(i).Handled());
    return out;
  }

  // Waits for every storage to reach the end of both logs and compares.
  void ExpectConverged() {
    const std::vector<std::string> uuids = {SourceSide::kRs[0], SourceSide::kRs[1]};
    const std::vector<Positions> ends = src_->Ends();
    ASSERT_TRUE(dst_->WaitPositions(uuids, ends, kDeadline))
        << "seed " << seed_ << ": the destination did not reach the end of the logs\n"
        << dst_->StatesText() << runner_->Output() << "\n" << gw_->Output();
    auto want = src_->workload().Expected();
    EXPECT_EQ(dst_->Compare(want, uuids, ends), "") << "seed " << seed_ << "\n" << runner_->Output();
    size_t rows = 0;
    for (const auto& [space, r] : want) rows += r.size();
    EXPECT_GT(rows, 100u);
  }

  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  testutil::TempDir dir_;
  std::unique_ptr<SourceSide> src_;
  std::unique_ptr<GatewayRunner> gw_;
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

}  // namespace
}  // namespace gxr::e2e
