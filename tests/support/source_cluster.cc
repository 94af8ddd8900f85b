/*
 * Builds and runs a scripted source cluster for tests. The constructor makes one shared Wal per
 * replicaset and one CdcInstance per listed instance UUID, and each instance serves that Wal
 * through its replication side. Replicasets and instances are kept in the order the options give
 * them. Start and Addresses both walk them in that same order.
 */
#include "tests/support/source_cluster.h"

#include <utility>

namespace gxr::testsupport {

SourceCluster::SourceCluster(SourceClusterOptions options) {
  for (SourceReplicasetOptions& rs : options.replicasets) {
    Replicaset r;
    r.uuid = rs.uuid;
    r.wal = std::make_shared<Wal>(rs.replica_id);
    for (const std::string& instance : rs.instances) {
      CdcInstanceOptions o;
      o.replicaset_uuid = rs.uuid;
      o.instance_uuid = instance;
      // A replicaset's own space list wins over the cluster's. Users and frame logging always come
      // from the cluster options.
      o.server.spaces = rs.spaces.value_or(options.spaces);
      o.server.users = options.users;
      o.server.log_frames = options.log_frames;
      o.nullable = rs.nullable;
      auto inst = std::make_unique<CdcInstance>(std::move(o));
      // Every instance of the replicaset gets the same Wal, so one Commit to it is replayed by all
      // of them.
      inst->replication().ServeWal(r.wal, options.heartbeat);
      r.instances.push_back(std::move(inst));
    }
    replicasets_.push_back(std::move(r));
  }
}

SourceCluster::~SourceCluster() = default;

Status SourceCluster::Start() {
  for (Replicaset& r : replicasets_) {
    for (auto& inst : r.instances) {
      // Returns the first failing status at once; instances started before it are not stopped
      // here.
      if (Status st = inst->Start(); !st.ok()) return st;
    }
  }
  return OkStatus();
}

std::vector<std::string> SourceCluster::Addresses() const {
  std::vector<std::string> out;
  for (const Replicaset& r : replicasets_) {
    for (const auto& inst : r.instances) out.push_back(inst->Address());
  }
  return out;
}

}  // namespace gxr::testsupport
