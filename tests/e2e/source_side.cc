/*
 * Builds the scripted source cluster for a run, with replicaset 0 as two instances writing as
 * replica id 1 and replicaset 1 as one instance writing as replica id 2, and feeds both logs
 * transactions from the seeded workload.
 */
#include "tests/e2e/source_side.h"


namespace gxr::testsupport {

SourceSide::SourceSide(uint64_t seed, double scale) : workload_({.seed = seed, .scale = scale}) {
  testsupport::SourceClusterOptions o;
  testsupport::SourceReplicasetOptions rs1;
  rs1.uuid = kRs[0];
  rs1.instances = {"e2e00000-0000-4000-8000-00000000b001", "e2e00000-0000-4000-8000-00000000b002"};
  rs1.replica_id = 1;
  testsupport::SourceReplicasetOptions rs2;
  rs2.uuid = kRs[1];
  rs2.instances = {"e2e00000-0000-4000-8000-00000000b003"};
  rs2.replica_id = 2;
  o.replicasets = {rs1, rs2};
  o.spaces = Workload::SourceSpaces();
  o.log_frames = false;
  cluster_ = std::make_unique<testsupport::SourceCluster>(o);
}

Status SourceSide::Start() { return cluster_->Start(); }

// The snapshot is set after the preload with each log's vclock at that moment, so streaming starts
// exactly past the preloaded transactions.
void SourceSide::Preload(size_t transactions) {
  for (size_t rs = 0; rs < 2; ++rs) {
    for (size_t n = 0; n < transactions; ++n) cluster_->wal(rs).Commit(workload_.Next(rs));
    cluster_->wal(rs).SetSnapshot(workload_.SnapshotRows(rs), cluster_->wal(rs).Vclock());
  }
}

// Each round commits to replicaset 0, then to replicaset 1, then calls `each` with the zero-based
// round.
void SourceSide::Write(size_t transactions, const std::function<void(size_t)>& each) {
  for (size_t n = 0; n < transactions; ++n) {
    for (size_t rs = 0; rs < 2; ++rs) cluster_->wal(rs).Commit(workload_.Next(rs));
    if (each) each(n);
  }
}

void SourceSide::WriteLargest() {
  for (size_t rs = 0; rs < 2; ++rs) cluster_->wal(rs).Commit(workload_.Next(rs, workload_.max_rows()));
}

std::vector<Positions> SourceSide::Ends() const {
  return {cluster_->wal(0).Vclock(), cluster_->wal(1).Vclock()};
}

}  // namespace gxr::testsupport
