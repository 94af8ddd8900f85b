// The gateway program as a process between the scripted source cluster,
// written to by the seeded workload while it runs, and a reader of its
// streams that replays them: the replayed state must equal the state the
// workload computed, also through a source node stopped and started and
// through the gateway killed and started again. The seed is printed; GXR_E2E_SEED repeats a run.
// A reader whose position the source no longer holds is told at once.

#include <grpcpp/grpcpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/proto/gateway.grpc.pb.h"
#include "src/proto/grpc_status.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/source_node_stop.h"

namespace gxr::testsupport {
namespace {

using namespace std::chrono_literals;

// Bounds each wait: a stream under ThreadSanitizer on a loaded machine catches
// up in minutes, not seconds.
constexpr auto kDeadline = 300s;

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

// A reader that comes back after the source collected its log past the
// position the reader stopped at. The source accepts a subscription from
// there and sends nothing, with no error; the gateway must end the call at
// once, saying so and naming the replicaset, rather than stream nothing.
class GatewayPositionGoneE2e : public E2eTest {
 protected:
  void SetUp() override { StartSourceAndGateway(kScale, kPreload); }
};

TEST_F(GatewayPositionGoneE2e, ReaderBehindTheCollectedLogIsToldAtOnce) {
  src_->Write(4);
  Wal& wal = src_->cluster().wal(1);  // written by replica id 2
  const VclockMap end = wal.Vclock();
  ASSERT_GT(end.at(2), 0u);
  wal.Purge(end);

  // Replicaset 0 from the end of its log (still held), replicaset 1 from
  // the start of its log (collected).
  State req;
  Receiver* held = req.add_receivers();
  held->set_replicasetuuid(SourceSide::kRs[0]);
  held->add_vclock(0);
  held->add_vclock(src_->cluster().wal(0).Vclock().at(1));
  Receiver* gone = req.add_receivers();
  gone->set_replicasetuuid(SourceSide::kRs[1]);
  gone->add_vclock(0);

  auto stub = Gateway::NewStub(grpc::CreateChannel(gw_->GrpcAddress(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // A safety net only: the answer comes at once.
  ctx.set_deadline(std::chrono::system_clock::now() + kDeadline);
  auto reader = stub->GetEvents(&ctx, req);
  Event e;
  EXPECT_FALSE(reader->Read(&e));
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::OUT_OF_RANGE) << st.error_message() << "\n" << gw_->Output();
  EXPECT_EQ(st.error_message(),
            fmt::format("the source replicaset {} no longer holds the position [0] that the stream asks for: the "
                        "oldest kept position is [0 0 {}] on {}; the destination must be loaded again (rebootstrap)",
                        SourceSide::kRs[1], end.at(2), src_->cluster().instance(1, 0).Address()));
  auto named = ctx.GetServerTrailingMetadata().equal_range(kReplicasetMetadataKey);
  ASSERT_NE(named.first, named.second);
  EXPECT_EQ(std::string(named.first->second.data(), named.first->second.size()), SourceSide::kRs[1]);
}

}  // namespace
}  // namespace gxr::testsupport
