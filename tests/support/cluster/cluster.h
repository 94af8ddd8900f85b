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
// What server-side code sees (shapes the destination's scripts rely on):
//  - every node: _KORVEL and box.info.version = ClusterOptions::version;
//    box.info.uuid and box.info.ro; older: box.info.cluster.uuid (its
//    replicaset); version 3: box.info.replicaset = {uuid, name},
//    box.info.name, and box.info.cluster = {name} without a UUID;
//    box.info.gc, callable as on a server: box.info.gc().vclock = {} (the
//    model keeps no log, so nothing was ever collected);
//  - version 3: require('config'):get('sharding.roles') = {"storage"} on a
//    storage, {"router"} on a router;
//  - older: require('lattica.confapplier').get_readonly('topology') =
//    {replicasets = {[uuid] = {alias, roles = {[role] = true}, master}}} and
//    require('lattica').admin_get_replicasets() = list of {uuid, alias,
//    roles = {role, ...}, master = {uri, uuid}}, one per storage and router;
//  - a router: require('skein').router (also require('skein.router')) with
//    bucket_count(); buckets_info([offset, limit]) = {[bucket id] = {status,
//    name (version 3) | uuid (older)}} (partial while SetPartialBucketAnswers
//    lasts); routeall() = {[name (version 3) | uuid (older)] = replicaset};
//    route(bucket id) = replicaset; map_callrw(function, args) =
//    {[name | uuid] = {results of the function on that storage}};
//    callrw/callro(bucket id, function, args). A replicaset has uuid, name,
//    locate_master() (sets `master`), master = {uri = text, or {uri = text}
//    with uri_as_table, uuid, name}, callrw/callro(function, args).
//
// Ownership and threads: the cluster owns its nodes; routers are destroyed
// before the storages they route to. Add* and Start are called by the test
// thread before the nodes are used; the setters are thread-safe.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/support/cluster/node.h"

namespace gxr::testsupport {

struct ClusterOptions {
  std::string version = "3.1.0-0-g0000000";
  // The router gives a master's `uri` as {uri = text} instead of the text.
  bool uri_as_table = false;
  // Older clusters: the role storages have in the topology.
  std::string older_storage_role = "skein-storage";
  // Users and passwords every node accepts.
  std::map<std::string, std::string> users = {{"test", "test-secret"}};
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
  // Starts a new master for the replicaset of storage(i): another instance
  // (new instance UUID and name, same replicaset UUID and name, no spaces)
  // that every router and the topology name from then on. storage(i) stays
  // the old node, up and unchanged (its fault switches still apply). After
  // Start only; returns the new node, owned by the cluster.
  Result<Node*> MoveMaster(size_t i);
  // The next `calls` buckets_info calls of every router answer partly.
  void SetPartialBucketAnswers(int calls);

  Node& storage(size_t i) { return *storages_.at(i); }
  // The node the routers name as the master of storage(i)'s replicaset.
  Node& master(size_t i) { return *masters_.at(i); }
  Node& router(size_t i) { return *routers_.at(i); }
  size_t storage_count() const { return storages_.size(); }

 private:
  // Tells every node the topology and every router the masters.
  void Wire();

  const ClusterOptions options_;
  std::vector<std::unique_ptr<Node>> storages_;
  std::vector<std::unique_ptr<Node>> moved_;    // masters started by MoveMaster
  std::vector<Node*> masters_;                  // per storage: its replicaset's master
  std::vector<std::unique_ptr<Node>> routers_;  // after storages_: destroyed first
};

}  // namespace gxr::testsupport
