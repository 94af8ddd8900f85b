#pragma once
// ScriptedGateway: an in-process gxr.Gateway server that tests drive.
//
// It serves on 127.0.0.1 at a port of its own. GetReplicasets and GetSchema
// answer what the test set (or a scripted error). Every GetEvents and
// GetSnapshots call becomes a ScriptedStream that the test takes from a
// queue and drives: Send events, End with a status (and the trailer that
// names a source replicaset), or leave it open until
// the client cancels it. Tests wait on the queues and on the streams'
// notifications, never on time.
//
//   ScriptedGateway gw;
//   gw.SetReplicasets({"rs-1"});
//   ASSERT_TRUE(gw.Start().ok());
//   ... client connects to gw.Host(), gw.Port() ...
//   auto call = gw.NextEvents(ctx);      // the client opened the live stream
//   EXPECT_EQ(call->request().receivers(0).vclock(0), 7);
//   call->Send(event);
//   call->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
//
// Ownership: the gateway owns the gRPC server and every stream; a test may
// keep a stream's shared pointer past Stop (its operations then do nothing).
// Stop (also run by the destructor) cancels the open calls and waits for
// them. Thread-safety: every method is thread-safe.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/closable_queue.h"
#include "base/context.h"
#include "base/result.h"
#include "src/proto/unimplemented_gateway.h"

namespace gxr::testsupport {

// One server-streaming call as the gateway sees it.
class ScriptedStream : public grpc::ServerWriteReactor<Event> {
 public:
  // `context` is the call's (owned by gRPC, valid until OnDone).
  ScriptedStream(grpc::CallbackServerContext* context, State request)
      : context_(context), request_(std::move(request)) {}

  // The State the client sent.
  const State& request() const { return request_; }
  // Queues an event to send; events go out in order.
  void Send(Event event);
  // Ends the call with `status` after the events queued so far.
  void End(grpc::Status status = grpc::Status::OK);
  // As End, naming the source replicaset whose stream ended the call in the
  // trailing metadata, as the gateway does (kReplicasetMetadataKey).
  void End(grpc::Status status, std::string replicaset);
  // Notified when the call is over (ended, or cancelled by the client).
  const Notification& done() const { return done_; }
  // Notified when the client cancelled the call.
  const Notification& cancelled() const { return cancelled_; }
  // Events written to the client so far.
  size_t Written() const;

  // grpc::ServerWriteReactor.
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  struct Action {
    std::optional<Event> event;  // nullopt: finish with `status`
    grpc::Status status;
    std::string replicaset;  // the trailer's value; empty: none
  };
  // Starts the next write or the finish when none is in progress.
  void Pump();  // under mu_

  grpc::CallbackServerContext* const context_;
  const State request_;
  // Recursive: gRPC may run a reaction inline from StartWrite or Finish.
  mutable std::recursive_mutex mu_;
  std::deque<Action> pending_;  // guarded by mu_
  Event current_;               // guarded by mu_: the event being written
  bool writing_ = false;        // guarded by mu_
  bool finished_ = false;       // guarded by mu_
  bool client_gone_ = false;    // guarded by mu_: the call was cancelled
  size_t written_ = 0;          // guarded by mu_
  Notification done_;
  Notification cancelled_;
};

class ScriptedGateway : public UnimplementedGatewayCallbackServer {
 public:
  ScriptedGateway();
  ~ScriptedGateway() override;  // Stop()

  // Listens on 127.0.0.1 (any free port) and serves.
  Status Start();
  // Cancels the open calls and stops serving. Idempotent.
  void Stop();

  std::string Host() const { return "127.0.0.1"; }
  std::string Port() const { return std::to_string(port_); }

  void SetReplicasets(std::vector<std::string> uuids);
  void SetSchema(SpacesResponse schema);
  // The next GetSchema / GetReplicasets call fails with `status`.
  void FailNextSchema(grpc::Status status);
  void FailNextReplicasets(grpc::Status status);
  // The calls that a busy gateway may refuse.
  enum class Call { kEvents, kSnapshots, kReplicasets, kSchema };
  // The next `n` calls of `call` are refused at once as a gateway at its
  // cap of calls refuses them (RESOURCE_EXHAUSTED, "... try again later");
  // refused streams never reach NextEvents / NextSnapshots. Refused so far,
  // and a wait until `n` calls in all were refused (false when `ctx` ends
  // first).
  void Refuse(Call call, int n);
  size_t Refused(Call call) const;
  bool WaitRefused(const Context& ctx, Call call, size_t n) const;
  size_t SchemaCalls() const { return schema_calls_.load(); }
  size_t ReplicasetsCalls() const { return replicasets_calls_.load(); }

  // The next GetEvents / GetSnapshots call; waits for it or the context's
  // end (then null).
  std::shared_ptr<ScriptedStream> NextEvents(const Context& ctx);
  std::shared_ptr<ScriptedStream> NextSnapshots(const Context& ctx);

  // UnimplementedGatewayCallbackServer.
  grpc::ServerWriteReactor<Event>* GetEvents(grpc::CallbackServerContext* context,
                                             const State* request) override;
  grpc::ServerWriteReactor<Event>* GetSnapshots(grpc::CallbackServerContext* context,
                                                const State* request) override;
  grpc::ServerUnaryReactor* GetSchema(grpc::CallbackServerContext* context,
                                      const google::protobuf::Empty* request,
                                      SpacesResponse* response) override;
  grpc::ServerUnaryReactor* GetReplicasets(grpc::CallbackServerContext* context,
                                           const google::protobuf::Empty* request,
                                           ReplicasetResponse* response) override;

 private:
  grpc::ServerWriteReactor<Event>* NewStream(grpc::CallbackServerContext* context, const State& request,
                                             ClosableQueue<std::shared_ptr<ScriptedStream>>& to);

  mutable std::mutex mu_;
  std::vector<std::string> replicasets_;                // guarded by mu_
  SpacesResponse schema_;                               // guarded by mu_
  std::optional<grpc::Status> schema_failure_;          // guarded by mu_
  std::optional<grpc::Status> replicasets_failure_;     // guarded by mu_
  struct Refusals {
    int to_refuse = 0;
    size_t refused = 0;
  };
  // Counts a refusal of `call` when one is due; true when it is.
  bool refuseNext(Call call);
  // A stream refused as busy.
  grpc::ServerWriteReactor<Event>* refusedStream(grpc::CallbackServerContext* context, const State& request);

  std::map<Call, Refusals> refusals_;                   // guarded by mu_
  mutable std::condition_variable_any refused_cv_;      // a refusal was counted (mu_)
  std::vector<std::shared_ptr<ScriptedStream>> streams_;  // guarded by mu_: kept until Stop
  std::atomic<size_t> schema_calls_{0};
  std::atomic<size_t> replicasets_calls_{0};
  ClosableQueue<std::shared_ptr<ScriptedStream>> events_{64};
  ClosableQueue<std::shared_ptr<ScriptedStream>> snapshots_{64};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// The "users" space [id unsigned, bucket_id unsigned, name string] of the
// scripts: the source schema the gateway answers, and the code that creates
// it on a destination storage.
SpacesResponse UsersSchema();
inline constexpr char kUsersSpaceCode[] =
    "local s = box.schema.space.create('users', {format = {"
    "{name = 'id', type = 'unsigned', is_nullable = false}, "
    "{name = 'bucket_id', type = 'unsigned', is_nullable = false}, "
    "{name = 'name', type = 'string', is_nullable = false}}}) s:create_index('pk')";

// A wire event (helpers for scripts).
Event MakeEvent(EventType type, std::string replicaset, std::vector<uint64_t> vclock,
                std::string space = "users");

}  // namespace gxr::testsupport
