#pragma once
// Cluster: storages and routers of the destination cluster double that
// know each other. Each storage is the master of its own replicaset; each
// router routes to every storage. Version 3 clusters describe roles through
// 'sharding.roles' ("storage", "router") and name their replicasets; older
// ones through the cluster framework's topology ("skein-storage",
// "skein-router") and route by replicaset UUID.
//
// Use:
//   Cluster c({.version = "3.1.0-0-g0000000"});
//   Node& s1 = c.AddStorage("rs-1");
//   Node& s2 = c.AddStorage("rs-2");
//   Node& r = c.AddRouter();
//   ASSERT_TRUE(c.Start().ok());
//   c.SetBuckets({s1.options().replicaset_uuid, s2.options().replicaset_uuid});
//   ... connect to r.Address(), s1.Address() ...
//   s1.DumpText("_cdc_state");
//
// Ownership and threads: the cluster owns its nodes; routers are destroyed
// before the storages they route to. Add* and Start are called by the test
// thread before the nodes are used; the setters are thread-safe.

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/support/cluster/node.h"

namespace gxr::clusterdouble {

struct ClusterOptions {
  std::string version = "3.1.0-0-g0000000";
  // The router gives a master's `uri` as {uri = text} instead of the text.
  bool uri_as_table = false;
  // Older clusters: the role storages have in the topology.
  std::string older_storage_role = "skein-storage";
};

class Cluster {
 public:
  explicit Cluster(ClusterOptions options = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Adds a storage that is the master of the replicaset `replicaset_name`;
  // its UUIDs are made up from its position. Before Start only.
  Node& AddStorage(const std::string& replicaset_name);
  Node& AddRouter();

  // Starts every node, then tells each the topology and each router its
  // storages. The first error is returned.
  Status Start();

  // Owner replicaset UUID of each bucket, on every router.
  void SetBuckets(const std::vector<std::string>& owners);
  // `count` buckets spread over the storages in order, in equal runs.
  void SetBucketsEvenly(int count);
  // The next `calls` buckets_info calls of every router answer partly.
  void SetPartialBucketAnswers(int calls);

  Node& storage(size_t i) { return *storages_.at(i); }
  Node& router(size_t i) { return *routers_.at(i); }
  size_t storage_count() const { return storages_.size(); }

 private:
  const ClusterOptions options_;
  std::vector<std::unique_ptr<Node>> storages_;
  std::vector<std::unique_ptr<Node>> routers_;  // after storages_: destroyed first
};

}  // namespace gxr::clusterdouble
