/*
 * ScriptedGateway serves the gateway's gRPC callback API on a loopback port. A test scripts the
 * streams it serves. GetEvents and GetSnapshots each make a ScriptedStream, keep it in streams_
 * and queue it for NextEvents or NextSnapshots; the test then feeds it with Send and End. Each
 * stream keeps a queue of pending actions under its mu_: Pump starts at most one write at a time,
 * and OnWriteDone starts the next. GetSchema and GetReplicasets answer from the set data or with a
 * one-shot failure. Refuse makes the next calls of one kind fail with RESOURCE_EXHAUSTED before
 * anything else.
 */
#include "tests/support/destination/scripted_gateway.h"

#include <chrono>

#include "src/proto/grpc_status.h"

namespace gxr::testsupport {

// Queued under mu_ and pumped, so the write starts at once when no other write is in flight.
void ScriptedStream::Send(Event event) {
  std::lock_guard lock(mu_);
  pending_.push_back({std::move(event), grpc::Status::OK, ""});
  Pump();
}

void ScriptedStream::End(grpc::Status status) { End(std::move(status), ""); }

// Queued behind the earlier events, so the call ends only after they are written. A non-empty
// replicaset is sent as trailing metadata.
void ScriptedStream::End(grpc::Status status, std::string replicaset) {
  std::lock_guard lock(mu_);
  pending_.push_back({std::nullopt, std::move(status), std::move(replicaset)});
  Pump();
}

size_t ScriptedStream::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

// Caller holds mu_. Order matters: an in-flight write or a finished call does nothing, a gone
// client ends with CANCELLED, then the next action runs.
void ScriptedStream::Pump() {
  if (writing_ || finished_) return;
  if (client_gone_) {
    finished_ = true;
    Finish(grpc::Status::CANCELLED);
    return;
  }
  if (pending_.empty()) return;
  Action next = std::move(pending_.front());
  pending_.pop_front();
  if (next.event) {
    // current_ keeps the event alive until OnWriteDone, as StartWrite needs.
    current_ = std::move(*next.event);
    writing_ = true;
    // As the gateway does: while more events wait, gRPC may hold this one
    // back and send several together.
    grpc::WriteOptions options;
    // The buffer hint is set only when the next action is another event, not when it is an End.
    if (!pending_.empty() && pending_.front().event) options.set_buffer_hint();
    StartWrite(&current_, options);
    return;
  }
  finished_ = true;
  // Trailing metadata must be added before Finish.
  if (!next.replicaset.empty()) context_->AddTrailingMetadata(kReplicasetMetadataKey, next.replicaset);
  Finish(next.status);
}

// On success, counts the write and goes on. A failed write finishes the call once with CANCELLED,
// and pending actions are dropped.
void ScriptedStream::OnWriteDone(bool ok) {
  std::lock_guard lock(mu_);
  writing_ = false;
  if (ok) {
    ++written_;
    Pump();
  } else if (!finished_) {
    finished_ = true;
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
  }
}

// With no write in flight, Pump finishes the call here. Otherwise OnWriteDone finishes it, either
// through Pump or after a failed write.
void ScriptedStream::OnCancel() {
  {
    std::lock_guard lock(mu_);
    client_gone_ = true;
    // A write in progress finishes the call when it completes.
    Pump();
  }
  if (!cancelled_.HasBeenNotified()) cancelled_.Notify();
}

void ScriptedStream::OnDone() { done_.Notify(); }

ScriptedGateway::ScriptedGateway() = default;

ScriptedGateway::~ScriptedGateway() { Stop(); }

// Port 0 lets the system choose one; BuildAndStart fills port_, and 0 after it means it could not
// listen.
Status ScriptedGateway::Start() {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) return Error(Code::kUnavailable, "scripted gateway: cannot listen");
  return OkStatus();
}

// Queues close first, so streams arriving later cannot be queued and are ended with UNAVAILABLE.
// Calling it again after the reset only closes the queues again.
void ScriptedGateway::Stop() {
  events_.Close();
  snapshots_.Close();
  if (server_ == nullptr) return;
  // Open streams are cancelled by the shutdown once the deadline passes.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

void ScriptedGateway::SetReplicasets(std::vector<std::string> uuids) {
  std::lock_guard lock(mu_);
  replicasets_ = std::move(uuids);
}

void ScriptedGateway::SetSchema(SpacesResponse schema) {
  std::lock_guard lock(mu_);
  schema_ = std::move(schema);
}

void ScriptedGateway::FailNextSchema(grpc::Status status) {
  std::lock_guard lock(mu_);
  schema_failure_ = std::move(status);
}

void ScriptedGateway::FailNextReplicasets(grpc::Status status) {
  std::lock_guard lock(mu_);
  replicasets_failure_ = std::move(status);
}

// nullptr whenever the pop does not succeed.
std::shared_ptr<ScriptedStream> ScriptedGateway::NextEvents(const Context& ctx) {
  auto r = events_.Pop(ctx);
  return r.ok() ? *r.item : nullptr;
}

std::shared_ptr<ScriptedStream> ScriptedGateway::NextSnapshots(const Context& ctx) {
  auto r = snapshots_.Pop(ctx);
  return r.ok() ? *r.item : nullptr;
}

// streams_ holds the shared_ptr, so the reactor whose raw pointer gRPC gets lives as long as the
// gateway.
grpc::ServerWriteReactor<Event>* ScriptedGateway::NewStream(
    grpc::CallbackServerContext* context, const State& request, ClosableQueue<std::shared_ptr<ScriptedStream>>& to) {
  auto stream = std::make_shared<ScriptedStream>(context, request);
  {
    std::lock_guard lock(mu_);
    streams_.push_back(stream);
  }
  if (!to.TryPush(stream)) stream->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "stopping"));
  return stream.get();
}

namespace {

constexpr char kBusy[] = "the gateway already serves as many calls as it may: try again later";

}  // namespace

// Replaces the count of calls still to refuse; the refused total is kept.
void ScriptedGateway::Refuse(Call call, int n) {
  std::lock_guard lock(mu_);
  refusals_[call].to_refuse = n;
}

size_t ScriptedGateway::Refused(Call call) const {
  std::lock_guard lock(mu_);
  auto it = refusals_.find(call);
  return it == refusals_.end() ? 0 : it->second.refused;
}

bool ScriptedGateway::WaitRefused(const Context& ctx, Call call, size_t n) const {
  std::unique_lock lock(mu_);
  return ctx.Wait(refused_cv_, lock, [&] {
    auto it = refusals_.find(call);
    return it != refusals_.end() && it->second.refused >= n;
  });
}

// Returns false once none are left to refuse. The notify comes after the lock is released.
bool ScriptedGateway::refuseNext(Call call) {
  {
    // Counted before the client can see the refusal.
    std::lock_guard lock(mu_);
    Refusals& r = refusals_[call];
    if (r.to_refuse <= 0) return false;
    --r.to_refuse;
    ++r.refused;
  }
  refused_cv_.notify_all();
  return true;
}

// Never queued for the test; the call ends at once with RESOURCE_EXHAUSTED.
grpc::ServerWriteReactor<Event>* ScriptedGateway::refusedStream(grpc::CallbackServerContext* context,
                                                                const State& request) {
  auto stream = std::make_shared<ScriptedStream>(context, request);
  {
    std::lock_guard lock(mu_);
    streams_.push_back(stream);
  }
  stream->End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kBusy));
  return stream.get();
}

grpc::ServerWriteReactor<Event>* ScriptedGateway::GetEvents(grpc::CallbackServerContext* context,
                                                            const State* request) {
  if (refuseNext(Call::kEvents)) return refusedStream(context, *request);
  return NewStream(context, *request, events_);
}

grpc::ServerWriteReactor<Event>* ScriptedGateway::GetSnapshots(grpc::CallbackServerContext* context,
                                                               const State* request) {
  if (refuseNext(Call::kSnapshots)) return refusedStream(context, *request);
  return NewStream(context, *request, snapshots_);
}

// Refusal comes first, then the one-shot failure, then a copy of the schema. The exchange clears
// the failure, so only one call fails. On any error the response stays empty.
grpc::ServerUnaryReactor* ScriptedGateway::GetSchema(grpc::CallbackServerContext* context,
                                                     const google::protobuf::Empty*,
                                                     SpacesResponse* response) {
  ++schema_calls_;
  grpc::Status status;
  if (refuseNext(Call::kSchema)) {
    status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kBusy);
  } else {
    std::lock_guard lock(mu_);
    if (schema_failure_) {
      status = *std::exchange(schema_failure_, std::nullopt);
    } else {
      *response = schema_;
    }
  }
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

grpc::ServerUnaryReactor* ScriptedGateway::GetReplicasets(grpc::CallbackServerContext* context,
                                                          const google::protobuf::Empty*,
                                                          ReplicasetResponse* response) {
  ++replicasets_calls_;
  grpc::Status status;
  if (refuseNext(Call::kReplicasets)) {
    status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kBusy);
  } else {
    std::lock_guard lock(mu_);
    if (replicasets_failure_) {
      status = *std::exchange(replicasets_failure_, std::nullopt);
    } else {
      for (const std::string& uuid : replicasets_) response->add_replicasetuuids(uuid);
    }
  }
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

// Vclock components keep their given order; no TSN is set.
Event MakeEvent(EventType type, std::string replicaset, std::vector<uint64_t> vclock,
                std::string space) {
  Event e;
  e.set_eventtype(type);
  e.set_replicasetuuid(std::move(replicaset));
  e.set_spacename(std::move(space));
  for (uint64_t c : vclock) e.add_vclock(c);
  return e;
}

// One space, "users", with id 512 and three fields numbered 0 to 2.
SpacesResponse UsersSchema() {
  SpacesResponse schema;
  Space* users = schema.add_spaces();
  users->set_name("users");
  users->set_id(512);
  const char* names[] = {"id", "bucket_id", "name"};
  const char* types[] = {"unsigned", "unsigned", "string"};
  for (uint32_t i = 0; i < 3; ++i) {
    Field* f = users->add_fields();
    f->set_name(names[i]);
    f->set_typekl(types[i]);
    f->set_index(i);
  }
  return schema;
}

}  // namespace gxr::testsupport
