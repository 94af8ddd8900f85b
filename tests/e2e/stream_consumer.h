#pragma once
// StreamConsumer: a reader of the gateway's streams that replays them into
// the model. Owns its thread (Stop joins it); its waits and failures may be
// read from any thread, the rest is the test thread's.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "src/proto/gateway.grpc.pb.h"
#include "tests/e2e/state.h"
#include "tests/support/e2e_model.h"

namespace gxr::testsupport {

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

}  // namespace gxr::testsupport
