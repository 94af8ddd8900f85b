/*
 * Builds a double of a destination cluster from Node objects: storages each master their own
 * replicaset, routers route to the current masters. Add* calls create nodes with made-up UUIDs,
 * Start starts them all and then calls Wire, which sends one topology to every node and the master
 * list to each router. MoveMaster starts a replacement node, points `masters_` at it and wires
 * again, so the topology and routers name the new master while the old storage keeps running.
 */
#include "tests/support/cluster/cluster.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace gxr::testsupport {
namespace {

std::string MadeUpUuid(int group, size_t n) {
  char buf[64];
  // Group and position make up the last 12 digits: group 1000 and position 1 give
  // "...-100000000001".
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%04d%08zx", group, n);
  return buf;
}

}  // namespace

Cluster::Cluster(ClusterOptions options) : options_(std::move(options)) {}

Cluster::~Cluster() {
  // Routers go first because they route to the storages.
  routers_.clear();
  storages_.clear();
}

Node& Cluster::AddStorage(const std::string& replicaset_name) {
  size_t n = storages_.size() + 1;
  NodeOptions o;
  o.version = options_.version;
  o.instance_uuid = MadeUpUuid(1000, n);
  o.instance_name = replicaset_name + "-master";
  o.replicaset_uuid = MadeUpUuid(2000, n);
  o.replicaset_name = replicaset_name;
  o.roles = {"storage"};
  o.users = options_.users;
  storages_.push_back(std::make_unique<Node>(o));
  return *storages_.back();
}

Node& Cluster::AddRouter() {
  size_t n = routers_.size() + 1;
  NodeOptions o;
  o.version = options_.version;
  o.instance_uuid = MadeUpUuid(3000, n);
  o.instance_name = "router-" + std::to_string(n);
  o.replicaset_uuid = MadeUpUuid(4000, n);
  o.replicaset_name = "router-" + std::to_string(n);
  o.roles = {"router"};
  o.users = options_.users;
  routers_.push_back(std::make_unique<Node>(o));
  return *routers_.back();
}

Status Cluster::Start() {
  for (auto& s : storages_) {
    if (Status st = s->Start(); !st.ok()) return st;
  }
  for (auto& r : routers_) {
    if (Status st = r->Start(); !st.ok()) return st;
  }
  masters_.clear();
  // Each storage starts as its own replicaset's master, in the order they were added.
  for (auto& s : storages_) masters_.push_back(s.get());
  Wire();
  return OkStatus();
}

Result<Node*> Cluster::MoveMaster(size_t i) {
  NodeOptions o = storages_.at(i)->options();
  // Moved masters are numbered across all replicasets, so their UUIDs stay unique.
  const size_t n = moved_.size() + 1;
  o.instance_uuid = MadeUpUuid(5000, n);
  // The first move of "rs-1" is named "rs-1-master-2".
  o.instance_name = o.replicaset_name + "-master-" + std::to_string(n + 1);
  moved_.push_back(std::make_unique<Node>(o));
  Node* node = moved_.back().get();
  // If the new node fails to start, it stays owned by the cluster but `masters_` and the wiring
  // are unchanged.
  if (Status st = node->Start(); !st.ok()) return st.error();
  masters_.at(i) = node;
  Wire();
  return node;
}

void Cluster::Wire() {
  std::vector<TopologyEntry> topology;
  // Only current masters appear among the storages, so a moved master replaces the old node in the
  // topology.
  for (Node* s : masters_) {
    const NodeOptions& o = s->options();
    topology.push_back({o.replicaset_uuid, o.replicaset_name, {options_.older_storage_role}, s->Address(),
                        o.instance_uuid});
  }
  for (auto& r : routers_) {
    const NodeOptions& o = r->options();
    topology.push_back({o.replicaset_uuid, o.replicaset_name, {"skein-router"}, r->Address(), o.instance_uuid});
  }
  for (auto& s : storages_) s->SetTopology(topology);
  // Moved masters get the topology too, so they describe the cluster as the others do.
  for (auto& s : moved_) s->SetTopology(topology);
  for (auto& r : routers_) {
    r->SetTopology(topology);
    r->SetStorages(masters_, options_.uri_as_table);
  }
}

void Cluster::SetBuckets(const std::vector<std::string>& owners) {
  for (auto& r : routers_) r->SetBuckets(owners);
}

void Cluster::SetBucketsEvenly(int count) {
  std::vector<std::string> owners;
  if (storages_.empty()) return;
  // Rounded up: 10 buckets over 3 storages give runs of 4, so buckets 0-3, 4-7 and 8-9 go to
  // storages 0, 1 and 2.
  size_t per = (static_cast<size_t>(count) + storages_.size() - 1) / storages_.size();
  for (int b = 0; b < count; ++b) {
    owners.push_back(storages_[static_cast<size_t>(b) / per]->options().replicaset_uuid);
  }
  SetBuckets(owners);
}

void Cluster::SetPartialBucketAnswers(int calls) {
  for (auto& r : routers_) r->SetPartialBucketAnswers(calls);
}

}  // namespace gxr::testsupport
