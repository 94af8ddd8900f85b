#pragma once
// Node: one database instance of the destination cluster double. A BXP
// server (the scripted test server's connection handling: greeting,
// chap-sha1 auth, ID, PING) whose EVAL and CALL requests run in the node's
// own embedded LuaJIT state over an in-memory model of the database's
// server-side API (see lua_engine.h for the values, and the files under
// lua/ for what the model covers: box.space with formats, indexes and every
// update operator, transactions, box.schema, box.info, box.cfg, box.error,
// the json, log, msgpack, ffi, fiber, decimal, uuid and config modules, the
// older cluster framework's topology, and on a router the sharding router).
//
// Not modelled: what code sees inside decimal and UUID values (they are kept as their extension
// bytes and pass through unchanged), binary strings (they arrive as Lua
// strings, as on the database), triggers, sequences, the vinyl engine,
// fibers beyond fiber.sleep aborting an open transaction, json.decode.
//
// Use: a test makes nodes directly (a lone storage) or through Cluster
// (cluster.h: storages and routers that know each other). Eval() runs code
// in-process, exactly as an EVAL request would, for setting up and checking
// state without a connection.
//
// Fault switches, settable at any time from any thread:
//  - FailNextEvals(n, code, message): the next n EVAL/CALL requests fail with
//    that error without running;
//  - DropReplyAfterNextCommit(): the next request whose code commits a
//    transaction runs to its end (the data is stored) and then the
//    connection is closed before the reply is sent: the reply is lost;
//  - FreezeAfterNextCommit(skip): the next request whose code commits (after
//    `skip` such requests) runs to its end (the data is stored), and then
//    neither it nor any later request is answered or run until Thaw();
//    WaitFrozen() waits for that moment;
//  - SetReadOnly(true): every write fails with the read-only error and
//    box.info.ro is true;
//  - SetReplyDelay(d): answers to EVAL/CALL are sent `d` after the code ran;
//  - StopListening()/StartListening(): new connections are refused/accepted
//    again on the same port; CloseConnections() ends the open ones.
//
// Threads and locks: the server's threads (bxp_test_server.h) handle the
// requests; every evaluation of one node holds that node's `lua_mu_`, so
// its Lua state runs one evaluation at a time. A router's evaluation may
// run functions on storage nodes while it holds its own lock (lock order:
// router before storage; storages never call routers). Every public method
// is thread-safe. Nodes a router routes to must outlive it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tests/support/bxp_test_server.h"
#include "tests/support/cluster/lua_engine.h"

namespace gxr::testsupport {

// Server-side code that declares the server's C functions for exact
// MessagePack (as evaluated code must before it calls them through
// ffi.C), for tests that call them themselves.
inline constexpr char kDeclareCFunctions[] =
    "require('ffi').cdef[=[\n"
    "int box_insert(uint32_t space_id, const char *tuple, const char *tuple_end, box_tuple_t **result);\n"
    "int box_replace(uint32_t space_id, const char *tuple, const char *tuple_end, box_tuple_t **result);\n"
    "int box_delete(uint32_t space_id, uint32_t index_id, const char *key, const char *key_end, "
    "box_tuple_t **result);\n"
    "int box_update(uint32_t space_id, uint32_t index_id, const char *key, const char *key_end, "
    "const char *ops, const char *ops_end, int index_base, box_tuple_t **result);\n"
    "int box_upsert(uint32_t space_id, uint32_t index_id, const char *tuple, const char *tuple_end, "
    "const char *ops, const char *ops_end, int index_base, box_tuple_t **result);\n"
    "]=] ";

struct NodeOptions {
  // The version text: the global _KORVEL and box.info.version. Major
  // version 3 nodes have box.info.replicaset and box.info.name and answer
  // require('config'):get('sharding.roles'); older ones answer through the
  // cluster framework (require('lattica'), require('lattica.confapplier')).
  std::string version = "3.1.0-0-g0000000";
  std::string instance_uuid = "00000000-0000-4000-8000-000000000001";
  std::string instance_name = "instance-001";
  std::string replicaset_uuid = "00000000-0000-4000-8000-0000000000a1";
  std::string replicaset_name = "replicaset-001";
  // Version 3: the value of 'sharding.roles' ("storage", "router").
  std::vector<std::string> roles = {"storage"};
  // Users and passwords accepted by AUTH.
  std::map<std::string, std::string> users = {{"test", "test-secret"}};
};

// One replicaset of the older cluster framework's topology.
struct TopologyEntry {
  std::string uuid;
  std::string name;
  std::vector<std::string> roles;  // e.g. "skein-storage", "skein-router"
  std::string uri;                 // master's address
  std::string master_uuid;
};

class Node {
 public:
  explicit Node(NodeOptions options = {});
  ~Node();  // Thaw(), Stop()
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts listening on a loopback port chosen by the system.
  Status Start();
  // Ends every connection and joins the server's threads. Idempotent.
  void Stop();
  void StopListening();
  // Listens again on the same port after StopListening.
  Status StartListening();
  void CloseConnections();
  // "127.0.0.1:<port>" once started.
  std::string Address() const;
  const NodeOptions& options() const { return options_; }

  // Runs `code` as an EVAL request would, in-process. `args` is a msgpack
  // array ("" = no arguments). Blocks while another evaluation of this node
  // runs.
  Outcome Eval(std::string_view code, std::string_view args = "");
  // Runs the global function `name` as a CALL request would.
  Outcome Call(std::string_view name, std::string_view args = "");

  // Fault switches (see the top comment).
  void FailNextEvals(int n, uint32_t code, std::string message);
  void DropReplyAfterNextCommit();
  // Replies dropped by DropReplyAfterNextCommit so far.
  size_t RepliesDropped() const { return replies_dropped_.load(); }
  void SetReadOnly(bool read_only);
  void SetReplyDelay(std::chrono::milliseconds delay);
  void FreezeAfterNextCommit(size_t skip = 0);
  bool WaitFrozen(std::chrono::milliseconds timeout);
  void Thaw();

  // msgpack map {space name: [tuples in primary-key order]} of every space
  // that is not a system space (ids below 512, such as "_truncate").
  std::string Dump();
  // One space's tuples as JSON-like text ("[[1,\"a\"]]"), "" when the
  // space does not exist.
  std::string DumpText(std::string_view space);
  // Lines the server-side code wrote through require('log').
  std::vector<std::string> LogLines();
  // EVAL and CALL requests received so far.
  size_t Requests() const { return requests_.load(); }
  // EVAL and CALL requests finished (answered, failed or dropped) so far,
  // and a wait until more than `seen` have finished (false when `timeout`
  // passes first). A test reads the state, and waits for the next request
  // when it is not there yet.
  size_t Handled() const;
  bool WaitHandled(size_t seen, std::chrono::milliseconds timeout);

  // Settings used by Cluster.
  void SetTopology(const std::vector<TopologyEntry>& topology);
  // Makes this node a router over `storages` (which must outlive it).
  void SetStorages(std::vector<Node*> storages, bool uri_as_table);
  // Owner replicaset UUID of each bucket (bucket id = position + 1).
  void SetBuckets(const std::vector<std::string>& owners);
  // The next `calls` buckets_info calls answer only half of the buckets
  // asked for.
  void SetPartialBucketAnswers(int calls);

 private:
  void HandleRequest(testsupport::Session& session, const testsupport::Frame& frame, bool call);
  // Refreshes what a router knows about its storages; lua_mu_ held.
  void RefreshStoragesLocked();

  const NodeOptions options_;
  testsupport::BxpTestServer server_;

  std::mutex lua_mu_;                 // serialises the Lua state
  LuaEngine engine_;                  // guarded by lua_mu_
  std::vector<Node*> storages_;       // guarded by lua_mu_
  bool uri_as_table_ = false;         // guarded by lua_mu_

  std::mutex faults_mu_;              // guards the fault switches below
  int fail_next_ = 0;
  uint32_t fail_code_ = 0;
  std::string fail_message_;
  int drop_after_commit_ = 0;
  std::chrono::milliseconds delay_{0};
  bool freeze_after_commit_ = false;
  size_t freeze_skip_ = 0;  // commits to let through first
  bool frozen_ = false;
  std::condition_variable frozen_cv_;  // frozen_ changed (faults_mu_)

  std::atomic<size_t> requests_{0};
  std::atomic<size_t> replies_dropped_{0};
  mutable std::mutex handled_mu_;
  std::condition_variable handled_cv_;
  size_t handled_ = 0;  // guarded by handled_mu_
};

}  // namespace gxr::testsupport
