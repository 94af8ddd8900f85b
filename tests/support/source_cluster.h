#pragma once
// SourceCluster: a scripted source cluster of several replicasets, each of
// one or more instances that replay the replicaset's write-ahead log.
//
// Every instance is a CdcInstance (client side: identity, authentication,
// schema views, the UUID and space-format evaluations) whose replication
// side serves the replicaset's shared Wal (see ReplicationServer's WAL
// mode). A test appends transactions to a replicaset's log and every
// subscription of that replicaset, on any of its instances, replays them
// from the vclock it asked for; faults are set per instance through
// replication() (dropped stream, failing snapshot, refused subscription).
// Purging a replicaset's log (wal(rs).Purge) plays its collection after
// checkpoints: every instance of it reports the new oldest kept position and
// sends nothing to a subscription from behind it.
//
//   SourceClusterOptions o;
//   o.replicasets = {{kRs1, {kA, kB}}, {kRs2, {kC}}};
//   o.spaces = {Tester(), TruncateSpaceDef()};
//   SourceCluster src(o);
//   ASSERT_TRUE(src.Start().ok());
//   src.wal(0).Commit({wal::Insert(512, tuple)});
//   config: src.Addresses()
//
// Ownership: the cluster owns every instance and log; its destructor stops
// every server and joins every thread. Thread-safety: every public method
// may be called from any thread once Start has returned.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/support/cdc_server.h"
#include "tests/support/source_wal.h"

namespace gxr::testsupport {

struct SourceReplicasetOptions {
  std::string uuid;
  // One instance per UUID, in order.
  std::vector<std::string> instances;
  // Spaces of this replicaset's instances; nullopt: the cluster's.
  std::optional<std::vector<SpaceDef>> spaces;
  // "is_nullable" of this replicaset's formats (see CdcInstanceOptions).
  std::map<std::string, bool> nullable;
  // The replica id that writes the replicaset's transactions.
  uint64_t replica_id = 1;
};

struct SourceClusterOptions {
  std::vector<SourceReplicasetOptions> replicasets;
  std::vector<SpaceDef> spaces;
  std::map<std::string, std::string> users = {{"test", "test-secret"}};
  // Silence after which a subscription sends a heartbeat.
  std::chrono::milliseconds heartbeat{1000};
  // Keep a log of received frames (off for long runs).
  bool log_frames = true;
};

class SourceCluster {
 public:
  explicit SourceCluster(SourceClusterOptions options);
  ~SourceCluster();
  SourceCluster(const SourceCluster&) = delete;
  SourceCluster& operator=(const SourceCluster&) = delete;

  // Starts every instance (loopback TCP, ports chosen by the system).
  Status Start();

  size_t replicasets() const { return replicasets_.size(); }
  const std::string& uuid(size_t rs) const { return replicasets_.at(rs).uuid; }
  Wal& wal(size_t rs) { return *replicasets_.at(rs).wal; }
  CdcInstance& instance(size_t rs, size_t i) { return *replicasets_.at(rs).instances.at(i); }
  size_t instances(size_t rs) const { return replicasets_.at(rs).instances.size(); }
  // Every instance's address, replicaset by replicaset, in order.
  std::vector<std::string> Addresses() const;

 private:
  struct Replicaset {
    std::string uuid;
    std::shared_ptr<Wal> wal;  // shared with the instances' replication servers
    std::vector<std::unique_ptr<CdcInstance>> instances;
  };
  std::vector<Replicaset> replicasets_;
};

}  // namespace gxr::testsupport
