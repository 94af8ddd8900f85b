#pragma once
// SourceSide: the source of an end-to-end run, the scripted source cluster
// (two replicasets) fed by the seeded workload. The test thread's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/e2e/state.h"
#include "tests/support/e2e_workload.h"
#include "tests/support/source_cluster.h"

namespace gxr::testsupport {

class SourceSide {
 public:
  static constexpr const char* kRs[2] = {"e2e00000-0000-4000-8000-00000000a001", "e2e00000-0000-4000-8000-00000000a002"};

  // Replicaset 0 has two instances (one log), replicaset 1 one; replicaset
  // r writes as replica id r + 1.
  SourceSide(uint64_t seed, double scale);
  Status Start();

  // Appends `transactions` transactions to each replicaset's log and makes
  // the snapshot the source serves the state after them.
  void Preload(size_t transactions);
  // Appends `transactions` transactions to each replicaset's log, taking
  // turns; `each` runs after every round (for faults at chosen moments).
  void Write(size_t transactions, const std::function<void(size_t round)>& each = {});
  // Appends one transaction of the largest size to each replicaset.
  void WriteLargest();

  // Each replicaset's log end.
  std::vector<Positions> Ends() const;
  testsupport::SourceCluster& cluster() { return *cluster_; }
  Workload& workload() { return workload_; }
  // Every instance address, replicaset by replicaset.
  std::vector<std::string> Addresses() const { return cluster_->Addresses(); }

 private:
  Workload workload_;
  std::unique_ptr<testsupport::SourceCluster> cluster_;
};

}  // namespace gxr::testsupport
