#pragma once
// Pieces of the end-to-end tests: the seed of a run, the source side (the
// scripted source cluster fed by the workload), the gateway program as a
// process that can be killed and started again on the same gRPC address,
// and a consumer of the gateway's streams that replays them into a model.
//
// Ports: a program is given port 0 wherever nobody needs the address to
// outlive one start, and each start's bound port is read from its output;
// the gateway's gRPC port, which the destination's configuration and the
// readers keep across the gateway's restarts, is a HeldPort of the runner.
//
//   uint64_t seed = RunSeed();                  // printed; GXR_E2E_SEED repeats a run
//   SourceSide src(seed, 0.05);
//   src.Preload(20);                             // transactions behind the snapshot
//   GatewayRunner gw(dir, src.Addresses());
//   StreamConsumer c(gw.GrpcAddress(), src);
//   c.Start();
//   src.Write(200);                              // while the consumer streams
//   ASSERT_TRUE(c.WaitCaughtUp(src.Ends(), kDeadline));
//
// Ownership: each object owns what it starts (servers, processes, threads)
// and its destructor stops and joins it. Thread-safety: StreamConsumer's
// waits and failures may be read from any thread; the rest is the test
// thread's.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/proto/gateway.grpc.pb.h"
#include "tests/support/child_process.h"
#include "tests/support/cluster/cluster.h"
#include "tests/support/e2e_model.h"
#include "tests/support/e2e_workload.h"
#include "tests/support/held_port.h"
#include "tests/support/source_cluster.h"

namespace gxr::e2e {

// The seed of this run: GXR_E2E_SEED when set, a random one otherwise.
// Printed, so that a failing run can be repeated.
uint64_t RunSeed();

// Positions of one replicaset, by replica id.
using Positions = bxptest::VclockMap;
// The vclock of an event as a map of its non-zero components.
Positions VclockOf(const Event& e);
// Every component of `have` is at least the one of `want`.
bool Covers(const Positions& have, const Positions& want);

// Rows by space: {space name: {canonical primary key: canonical tuple}}.
using Rows = std::map<std::string, std::map<std::string, std::string>>;
// What differs between `want` and `got`, space by space: counts of missing,
// extra and different rows with a few of each shown; "" when they agree.
std::string DiffRows(const Rows& want, const Rows& got);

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
  bxptest::SourceCluster& cluster() { return *cluster_; }
  Workload& workload() { return workload_; }
  // Every instance address, replicaset by replicaset.
  std::vector<std::string> Addresses() const { return cluster_->Addresses(); }

 private:
  Workload workload_;
  std::unique_ptr<bxptest::SourceCluster> cluster_;
};

// A program under test as a process that is killed and started again, with
// one output file per start.
class ProgramRunner {
 public:
  // SIGKILL, and the exit reaped.
  void Kill();
  // The exit status once the process ended, nullopt while it runs.
  std::optional<int> Exited(std::chrono::milliseconds wait);
  // Waits until this start's output holds `text` `count` times.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds timeout, size_t count = 1) const;
  // The end of this start's output, for failure messages.
  std::string Output() const;

 protected:
  // `name` names the output files; the program's path is in the
  // environment variable `bin_env`.
  ProgramRunner(const testutil::TempDir& dir, std::string name, std::string bin_env);
  // Starts the program with `args` and waits until its output holds
  // `ready`; false (with the output in `why`) when it does not.
  bool Launch(const std::vector<std::string>& args, const std::string& ready, std::string* why);
  // The port this start reports after `text` ("... listening at HOST:PORT");
  // 0 (with the output in `why`) when it reports none.
  int BoundPort(const std::string& text, std::string* why) const;

  const testutil::TempDir& dir_;

 private:
  const std::string name_;
  const std::string bin_env_;
  std::string log_;
  int starts_ = 0;
  std::unique_ptr<testutil::ChildProcess> proc_;
};

// The gateway program (path in GXR_GATEWAY_BIN) serving `instances`.
class GatewayRunner : public ProgramRunner {
 public:
  GatewayRunner(const testutil::TempDir& dir, std::vector<std::string> instances);
  // Starts the process and waits until it listens.
  bool Start(std::string* why);
  // The same for every start.
  std::string GrpcAddress() const { return "127.0.0.1:" + std::to_string(GrpcPort()); }
  int GrpcPort() const { return grpc_.port(); }
  // The control API's port of the current start.
  int HttpPort() const { return http_port_; }

 private:
  const std::vector<std::string> instances_;
  const testutil::HeldPort grpc_;
  int http_port_ = 0;
  std::string config_;
};

// Base of the end-to-end fixtures: the run's seed (printed and recorded),
// the source side preloaded, and the gateway serving it.
class E2eTest : public ::testing::Test {
 protected:
  // Transactions of up to max(1, 3000 * scale) rows; `preload` of them on
  // each replicaset behind the snapshot.
  void StartSourceAndGateway(double scale, size_t preload);

  uint64_t seed_ = 0;
  testutil::TempDir dir_;
  std::unique_ptr<SourceSide> src_;
  std::unique_ptr<GatewayRunner> gw_;
};

// The destination cluster: two storages and a router of the cluster double,
// the copied spaces created on both storages in the source's format, and
// the workload's buckets spread over the storages in two equal runs.
// Reads and compares what the storages hold.
class DestinationSide {
 public:
  static constexpr const char* kUser = "cdc";
  static constexpr const char* kPassword = "cdc-secret";

  explicit DestinationSide(uint32_t bucket_count);
  Status Start();
  std::string RouterAddress() { return cluster_.router(0).Address(); }
  clusterdouble::Node& storage(size_t i) { return cluster_.storage(i); }
  size_t storage_count() { return cluster_.storage_count(); }
  // The storage that owns `bucket`.
  size_t Owner(uint64_t bucket) const;

  // The copied spaces of storage `i`, in the expected state's form with
  // the entries of maps in key order.
  Result<Rows> Stored(size_t i);
  // Storage `i`'s `_cdc_state`: {source replicaset: position}, nullopt
  // for a load marked unfinished.
  Result<std::map<std::string, std::optional<Positions>>> States(size_t i);
  // Waits until every storage's (or only storage `only`'s) record of
  // replicaset `uuids[r]` covers `ends[r]`. False when `timeout` passes
  // first.
  bool WaitPositions(const std::vector<std::string>& uuids, const std::vector<Positions>& ends,
                     std::chrono::milliseconds timeout, std::optional<size_t> only = std::nullopt);
  // Rows of `expected` whose buckets storage `i` owns.
  size_t OwnedRows(const Rows& expected, size_t i) const;
  // Every storage against `expected`: each row on the storage that owns its
  // bucket and nowhere else, and each source's record equal to its end
  // (the instance-local component 0 aside). "" when all agree.
  std::string Compare(const Rows& expected, const std::vector<std::string>& uuids,
                      const std::vector<Positions>& ends);
  // Each storage's `_cdc_state` as text, for failure messages.
  std::string StatesText();

 private:
  // Waits until `done` holds, reading again after each request a storage
  // finishes.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  const uint32_t bucket_count_;
  clusterdouble::Cluster cluster_;
};

// The destination program (path in GXR_DESTINATION_BIN) between the gateway
// at `gateway_port` and the router of the destination cluster.
class DestinationRunner : public ProgramRunner {
 public:
  DestinationRunner(const testutil::TempDir& dir, int gateway_port, const std::string& router);
  // Starts the process with `args` after the configuration and waits until
  // its HTTP server answers.
  bool Start(std::string* why, const std::vector<std::string>& args = {});
  // POST to the control API; the HTTP status, -1 without an answer.
  int Post(const std::string& path) const;
  // GET from the control API: the body of a 200 answer, nullopt otherwise.
  std::optional<std::string> Get(const std::string& path) const;
  // The control API's port of the current start.
  int HttpPort() const { return http_port_; }

 private:
  int http_port_ = 0;  // the current start's
  std::string config_;
};

// A reader of the gateway's streams as a destination would use them: the
// snapshots first (again from the start when a snapshot call breaks), then
// the change stream from the positions it applied, reconnecting whenever a
// call ends. Events are applied per whole transaction (kept until the
// commit event; forgotten when the call breaks). What breaks the stream
// contract is recorded as a failure: an event of another replicaset inside
// an open transaction, a transaction with data that is not past the applied
// position (sent twice), an event of a skipped or unknown space, or a
// change the model refuses.
class StreamConsumer {
 public:
  StreamConsumer(std::string address, std::vector<std::string> replicasets);
  ~StreamConsumer();  // Stop()
  void Start();
  void Stop();

  // Waits until each replicaset's applied position covers `want`.
  bool WaitCaughtUp(const std::vector<Positions>& want, std::chrono::milliseconds timeout);
  // Waits until at least `n` transactions of the change stream were
  // applied (or a failure was recorded).
  bool WaitTransactions(size_t n, std::chrono::milliseconds timeout);
  // Transactions of the change stream applied so far.
  size_t Transactions() const;
  std::vector<std::string> Failures() const;
  // The replayed state, after Stop: {space name: {key: tuple}}.
  std::map<std::string, std::map<std::string, std::string>> Replayed() const;
  size_t Calls() const { return calls_.load(); }
  // What the reader did so far, for failure messages.
  std::string Progress() const;

 private:
  void Run();
  bool LoadSnapshots();
  void StreamOnce();
  void Fail(std::string what);
  Status Apply(size_t rs, const Event& e);
  // Waits up to `d` unless stopped; false once stopped.
  bool Pause(std::chrono::milliseconds d);
  // Runs a call with a context Stop can cancel.
  std::shared_ptr<grpc::ClientContext> NewCall();

  // A new channel and stub for the next call.
  void Connect();

  const std::vector<std::string> replicasets_;
  const std::string address_;
  std::shared_ptr<grpc::Channel> channel_;  // the consumer thread's
  std::unique_ptr<Gateway::Stub> stub_;
  std::thread thread_;
  std::atomic<size_t> calls_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                              // guarded by mu_
  std::shared_ptr<grpc::ClientContext> current_;   // guarded by mu_
  std::vector<std::string> failures_;              // guarded by mu_
  std::vector<Positions> applied_;                 // guarded by mu_
  size_t transactions_ = 0;                        // guarded by mu_
  bool loaded_ = false;                            // the consumer thread's
  std::vector<Model> models_;                      // the consumer thread's until Stop
};

}  // namespace gxr::e2e
