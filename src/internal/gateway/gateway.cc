// The service record: pause and resume, the calls in flight and the gRPC
// methods.
#include "src/internal/gateway/gateway.h"

#include <fmt/format.h>
#include <pthread.h>

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>

#include <climits>
#include <new>
#include <system_error>
#include <thread>

#include "base/closable_queue.h"
#include "log/logger.h"
#include "src/internal/gateway/internal/settings.h"
#include "src/internal/gateway/listener.h"
#include "src/internal/mergedcontext/merged_context.h"
#include "src/proto/grpc_status.h"

namespace gxr::gateway {

void SetMessageLimits(grpc::ServerBuilder& builder) {
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  builder.SetMaxSendMessageSize(INT_MAX);
}

namespace internal {

config::Gateway Settings() {
  auto cfg = config::Current();
  if (cfg && cfg->Gateway) return *cfg->Gateway;
  return config::Gateway{};
}

retry::Options RetryOptions(const config::Gateway& cfg) {
  return retry::Options::FromMillis(cfg.StartRetryDelay, cfg.MaxRetryDelay, cfg.RetryAttempts);
}

Error ContextError(const Context& ctx) {
  Status s = ctx.Err();
  return s.ok() ? ContextCanceled() : s.error();
}

// One gRPC call in flight. It opens as its HEADERS arrive (EnterCall) and
// waits for its request (Gateway::Await) while it reads it; once the request
// has arrived, the call is admitted (Admit) and its body runs on `thread_`.
// A request that does not arrive in time ends the call (Late, from the
// gateway's watcher). The call's context ends on the client's cancellation
// (OnCancel). gRPC hands the object back in OnDone, after the call's status
// went out; the gateway then joins the thread and destroys it
// (Gateway::Retire, Reap).
//
// Exactly one of OnReadDone (Gateway::Arrived true) and Late goes on with a
// call that waits, so its status is set once; the call is not handed back
// before its status is set, so the watcher may use it until then.
class Call {
 public:
  Call(Gateway& gateway, grpc::CallbackServerContext* context, const char* method)
      : gateway_(gateway), context_(context), method_(method), peer_(context->peer()) {}
  virtual ~Call() = default;
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The call's places in the gateway's gates, taken by Gateway::Retire.
  CallHold TakeHold() { return std::move(hold_); }
  // From the gateway's watcher: the request did not arrive in time. Ends
  // the call; its connection is closed once the status has gone out
  // (Retire), or by the watcher if it is slow to.
  void Late() {
    log::L().Warn("call ended: its request did not arrive in time", log::String("method", method_),
                  log::String("peer", Address().Host()));
    gateway_.CloseAfterStatus(this, close_due_);
    End(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                     fmt::format("the call's request did not arrive within {}ms",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     gateway_.deps_.request_arrival)
                                     .count())));
  }
  // gRPC's peer text of the call.
  const std::string& peer() const { return peer_; }
  // Shuts the call's connection down (nothing without deps_.close_connection);
  // only while the call is in flight.
  void CloseConnection() {
    if (gateway_.deps_.close_connection) (void)gateway_.deps_.close_connection(peer_);
  }

 protected:
  // Sets the call's status (the reactor's Finish).
  virtual void End(grpc::Status status) = 0;
  // Reads the request (the reactor's StartRead).
  virtual void Read() = 0;
  // Admits the call whose request has arrived and starts its body; a
  // refusal is all it must answer.
  virtual std::optional<grpc::Status> Admit() = 0;

  // Called last by each call's constructor: enters the gateway and reads
  // the request, or answers the refusal.
  void Open() {
    if (auto refusal = gateway_.EnterCall(peer_, hold_)) return End(*refusal);
    gateway_.Await(this, due_);
    Read();
  }
  // The end of the request's read.
  void RequestRead(bool ok) {
    if (!gateway_.Arrived(this, due_)) return;  // ended as late
    if (!ok) {
      // The client ended its side (or the call) without a request.
      return End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the call ended without a request"));
    }
    if (auto refusal = Admit()) End(*refusal);
  }
  std::optional<grpc::Status> AdmitStreaming(const State& request) {
    return gateway_.AdmitStreaming(Address(), request, hold_);
  }
  std::optional<grpc::Status> AdmitUnary() { return gateway_.AdmitUnary(hold_); }
  // From OnDone: closes the connection of a late call, its status sent,
  // and hands this call over to the gateway for joining.
  void Retire() {
    if (gateway_.StatusSent(this, close_due_)) CloseConnection();
    gateway_.Retire(this);
  }
  // The client's address.
  PeerAddress Address() const { return gateway_.AddressOf(peer_); }

  // Runs `body` on the call's thread. A thread that cannot start (no task
  // or memory left) is the refusal it answers instead: nothing may be thrown
  // into gRPC, which runs the call's methods.
  template <class F>
  std::optional<grpc::Status> Start(F&& body) {
    try {
      if (gateway_.deps_.before_call_thread) gateway_.deps_.before_call_thread();
      thread_ = std::jthread([body = std::forward<F>(body)]() mutable {
        pthread_setname_np(pthread_self(), kCallThreadName);
        body();
      });
      return std::nullopt;
    } catch (const std::system_error& e) {
      return CannotStart(e.what());
    } catch (const std::bad_alloc& e) {
      return CannotStart(e.what());
    }
  }

  Gateway& gateway_;
  // gRPC's context of the call, valid until OnDone.
  grpc::CallbackServerContext* const context_;
  const char* const method_;
  const std::string peer_;  // gRPC's peer text
  CallHold hold_;
  CancelSource cancel_;  // the call's own context
  std::jthread thread_;  // joined by Gateway::Reap before destruction

 private:
  TimePoint due_;        // when the request is due; the gateway's, under its waiting_mu_
  TimePoint close_due_;  // when a late call's connection is closed at the latest; likewise
  static grpc::Status CannotStart(const char* why) {
    log::L().Error("cannot start a thread for a call", log::String("error", why));
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        std::string("the gateway cannot start a thread for the call: ") + why);
  }
};

namespace {

// A server-streaming call. It is also the writer its body sends through.
// gRPC allows one write in flight per call, so a write queues the event
// (taking it, or a copy through Write) and returns; the writes are chained
// from OnWriteDone, which starts the next queued one. A write blocks once
// kMaxPending events wait (so a slow client holds up the call's streams),
// until gRPC has worked them down to kResumePending (the queue's low-water
// mark), so that the writing thread wakes once per stretch of sends rather
// than once per event. A write fails once a write has failed (gRPC fails
// every write of a call that is gone: the queue is then closed) or the
// client cancelled. Before the status goes out every queued write has
// completed.
class StreamCall final : public Call, public grpc::ServerBidiReactor<State, ::gxr::Event>, public EventStream {
 public:
  using Body = Status (Gateway::*)(const Context&, const State&, grpc::ServerWriterInterface<::gxr::Event>&);
  static constexpr size_t kMaxPending = 1024;
  static constexpr size_t kResumePending = kMaxPending / 2;

  StreamCall(Gateway& gateway, grpc::CallbackServerContext* context, const char* method, Body body)
      : Call(gateway, context, method), body_(body) {
    Open();
  }

  void OnReadDone(bool ok) override { RequestRead(ok); }
  void OnCancel() override { cancel_.Cancel(); }
  void OnWriteDone(bool ok) override {
    const ::gxr::Event* next = nullptr;
    grpc::WriteOptions options;
    {
      std::lock_guard lock(mu_);
      if (!ok) {
        failed_ = true;
        pending_.Close();
        while (pending_.TryPop()) {
        }
      }
      if (!failed_) next = TakeNext(options);
      if (next == nullptr) {
        writing_ = false;
        cv_.notify_all();  // AllWritten
      }
    }
    if (next != nullptr) StartWrite(next, options);
  }
  void OnDone() override { Retire(); }

  // Initial metadata goes out with the first message.
  void SendInitialMetadata() override {}
  bool Write(const ::gxr::Event& msg, grpc::WriteOptions options) override {
    return WriteOwned(::gxr::Event(msg), options);
  }
  bool WriteOwned(::gxr::Event&& msg, grpc::WriteOptions) override {
    if (!pending_.Push(cancel_.ctx(), std::move(msg)).ok()) return false;
    // Start the write chain unless a write is in flight: its OnWriteDone
    // takes this event. Checked under mu_, where OnWriteDone ends a chain,
    // so that no queued event is left without a write to take it.
    const ::gxr::Event* first = nullptr;
    grpc::WriteOptions options;
    {
      std::lock_guard lock(mu_);
      if (failed_) return false;
      if (writing_) return true;
      first = TakeNext(options);
      if (first == nullptr) return true;
      writing_ = true;
    }
    StartWrite(first, options);
    return true;
  }

 private:
  void End(grpc::Status status) override { Finish(std::move(status)); }
  void Read() override { StartRead(&request_); }
  std::optional<grpc::Status> Admit() override {
    if (auto refusal = AdmitStreaming(request_)) return refusal;
    // Everything the thread needs is taken here, before it starts, so it
    // reads nothing of this object that gRPC's threads change.
    return Start([this, body = body_, gateway = &gateway_, ctx = cancel_.ctx()] {
      Status s = (gateway->*body)(ctx, request_, *this);
      if (!AllWritten() && s.ok()) s = Error(Code::kUnavailable, "sendEvent: the call's stream is closed");
      // The replicaset whose stream ended the call, for the caller.
      if (const auto* failure = s.ok() ? nullptr : s.error().As<ReplicasetFailure>()) {
        context_->AddTrailingMetadata(kReplicasetMetadataKey, failure->uuid);
      }
      Finish(ToGrpcStatus(s));
    });
  }

  // Moves the next queued event into the write slot and returns it, with
  // its options: while more events wait behind it, gRPC may hold it back and
  // send several in one go; the last one goes out at once. Null when none
  // waits. Under mu_.
  const ::gxr::Event* TakeNext(grpc::WriteOptions& options) {
    std::optional<::gxr::Event> next = pending_.TryPop();
    if (!next) return nullptr;
    in_flight_ = std::move(*next);
    options = grpc::WriteOptions();
    if (pending_.Size() > 0) options.set_buffer_hint();
    return &in_flight_;
  }

  // Waits until no write is in flight; true when every write succeeded.
  bool AllWritten() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writing_; });
    return !failed_;
  }

  const Body body_;
  State request_;  // read before the thread starts
  // Queued events; the writer waits in Push while it is full.
  ClosableQueue<::gxr::Event> pending_{kMaxPending, kResumePending};
  // Whether a write chain runs, and the event gRPC is writing (set while
  // writing_): it keeps its address until OnWriteDone.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ::gxr::Event in_flight_;  // guarded by mu_
  bool writing_ = false;    // guarded by mu_
  bool failed_ = false;     // guarded by mu_
};

// A unary call: reads its empty request, then runs `body`, which fills the
// response, on its thread.
template <class Response>
class UnaryCall final : public Call, public grpc::ServerBidiReactor<google::protobuf::Empty, Response> {
 public:
  using Body = std::function<Status(const Context&, Response&)>;
  UnaryCall(Gateway& gateway, grpc::CallbackServerContext* context, const char* method, Body body)
      : Call(gateway, context, method), body_(std::move(body)) {
    Open();
  }
  void OnReadDone(bool ok) override { RequestRead(ok); }
  void OnCancel() override { cancel_.Cancel(); }
  void OnDone() override { Retire(); }

 private:
  void End(grpc::Status status) override { this->Finish(std::move(status)); }
  void Read() override { this->StartRead(&request_); }
  std::optional<grpc::Status> Admit() override {
    if (auto refusal = AdmitUnary()) return refusal;
    return Start([this, ctx = cancel_.ctx()] {
      Status s = body_(ctx, response_);
      if (s.ok()) {
        this->StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
      } else {
        this->Finish(ToGrpcStatus(s));
      }
    });
  }

  const Body body_;
  google::protobuf::Empty request_;
  Response response_;  // written by the thread, then sent
};

}  // namespace
}  // namespace internal

template <class Request, class Response, class Method>
void Gateway::Register(const char* name, Method method) {
  // A stream both ways, for gRPC: it hands such a call over at once, where
  // it would hold a unary or server-streaming call until its request has
  // arrived. The client's side of the wire is the same.
  AddMethod(new grpc::internal::RpcServiceMethod(name, grpc::internal::RpcMethod::BIDI_STREAMING, nullptr));
  MarkMethodCallback(registered_++, new grpc::internal::CallbackBidiHandler<Request, Response>(
                                        [this, method](grpc::CallbackServerContext* context) {
                                          return (this->*method)(context);
                                        }));
}

Gateway::Gateway(const Context& root, Deps deps) : root_(root), deps_(std::move(deps)), shutdown_(root) {
  // The names and messages of gxr.Gateway (src/proto/gateway.proto).
  Register<State, ::gxr::Event>("/gxr.Gateway/GetEvents", &Gateway::GetEvents);
  Register<State, ::gxr::Event>("/gxr.Gateway/GetSnapshots", &Gateway::GetSnapshots);
  Register<google::protobuf::Empty, SpacesResponse>("/gxr.Gateway/GetSchema", &Gateway::GetSchema);
  Register<google::protobuf::Empty, ReplicasetResponse>("/gxr.Gateway/GetReplicasets", &Gateway::GetReplicasets);
  watcher_ = std::jthread([this] { WatchArrivals(); });
}

Gateway::~Gateway() {
  Shutdown();
  // Every call ends once its body has seen the shutdown; gRPC then hands it
  // back through OnDone, which leaves the gate. A call that waits for its
  // request ends when gRPC shuts down or the watcher finds it late.
  calls_.Close();
  Reap();
  watch_stop_.Cancel();
  watcher_.join();
}

void Gateway::Stop() {
  std::lock_guard lock(resume_mu_);
  paused_ = true;
}

void Gateway::Start() {
  std::lock_guard lock(resume_mu_);
  paused_ = false;
  resume_.notify_all();
}

uint64_t Gateway::PauseLocksForTest() const { return resume_mu_.LocksForTest(); }

bool Gateway::Paused() const {
  std::lock_guard lock(resume_mu_);
  return paused_;
}

void Gateway::Shutdown() {
  {
    std::lock_guard lock(calls_mu_);
    shut_down_ = true;
  }
  shutdown_.Cancel();
}

std::optional<grpc::Status> Gateway::EnterCall(const std::string& peer, CallHold& hold) {
  Reap();
  hold.call = calls_.TryHold();
  {
    std::lock_guard lock(calls_mu_);
    if (shut_down_ || !hold.call) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the gateway is shutting down");
  }
  hold.connection = connection_calls_.TryHold(peer, 1);
  if (hold.connection) return std::nullopt;
  // Closed at its first call past the bound (the later ones find it closed
  // already): gRPC reads no more of it.
  if (deps_.close_connection && deps_.close_connection(peer)) {
    log::L().Warn("gRPC connection closed: it opened more calls than it may",
                  log::String("peer", AddressOf(peer).Host()),
                  log::Uint("calls", kMaxCallsPerConnection));
  }
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("the connection has {} calls open, the most one may have", kMaxCallsPerConnection));
}

std::optional<grpc::Status> Gateway::AdmitUnary(CallHold& hold) {
  hold.slot = unary_.TryHold();
  if (hold.slot) return std::nullopt;
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("the gateway already serves {} unary calls, its most: try again later",
                                  kMaxUnaryCalls));
}

std::optional<grpc::Status> Gateway::AdmitStreaming(const PeerAddress& address, const State& request,
                                                    CallHold& hold) {
  if (request.receivers().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, internal::kNoReceivers);
  }
  // The call's own thread, and one per receiver.
  const size_t need = static_cast<size_t>(request.receivers_size()) + 1;
  if (need > kStreamingSlotsPerPeer) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        fmt::format("the request names {} receivers, more than the {} a call may name",
                                    request.receivers_size(), kStreamingSlotsPerPeer - 1));
  }
  const std::string client = address.ShareKey();
  hold.peer = peer_slots_.TryHold(client, need);
  if (!hold.peer) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        fmt::format("the streaming calls of {} hold {} of the {} slots one client may hold, and "
                                    "this call needs {}: try again later",
                                    log::PeerText(client), peer_slots_.Held(client), kStreamingSlotsPerPeer, need));
  }
  hold.slot = slots_.TryHold(need);
  if (!hold.slot) {
    hold.peer.Release();
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        fmt::format("the gateway's streaming calls hold {} of its {} slots, and this call needs {}: "
                                    "try again later",
                                    slots_.Count(), kStreamingSlots, need));
  }
  return std::nullopt;
}

PeerAddress Gateway::AddressOf(const std::string& peer) const {
  return deps_.peer_address ? deps_.peer_address(peer) : PeerAddress::FromGrpcPeer(peer);
}

void Gateway::Retire(internal::Call* call) {
  CallHold leaving;
  {
    std::lock_guard lock(calls_mu_);
    leaving = call->TakeHold();
    retired_.emplace_back(call);
  }
  // Leaving last: once the last call has left, the destructor may go on.
}

void Gateway::Reap() {
  std::vector<std::unique_ptr<internal::Call>> done;
  {
    std::lock_guard lock(calls_mu_);
    done.swap(retired_);
  }
  // Their bodies have returned (the status went out); joining is quick.
  for (auto& call : done) call->Join();
}

void Gateway::Await(internal::Call* call, TimePoint& due) {
  std::lock_guard lock(waiting_mu_);
  due = Clock::now() + deps_.request_arrival;
  waiting_.emplace(due, call);
  waiting_cv_.notify_all();
}

bool Gateway::Arrived(internal::Call* call, const TimePoint& due) {
  std::lock_guard lock(waiting_mu_);
  return waiting_.erase({due, call}) == 1;
}

void Gateway::CloseAfterStatus(internal::Call* call, TimePoint& due) {
  std::lock_guard lock(waiting_mu_);
  due = Clock::now() + kLateStatusDelivery;
  closing_.emplace(due, call);
  waiting_cv_.notify_all();
}

bool Gateway::StatusSent(internal::Call* call, const TimePoint& due) {
  std::lock_guard lock(waiting_mu_);
  return closing_.erase({due, call}) == 1;
}

void Gateway::WatchArrivals() {
  const Context& stop = watch_stop_.ctx();
  std::unique_lock lock(waiting_mu_);
  // The first moment the watcher has something to do.
  const auto next = [&] {
    TimePoint t = TimePoint::max();
    if (!waiting_.empty()) t = waiting_.begin()->first;
    if (!closing_.empty()) t = std::min(t, closing_.begin()->first);
    return t;
  };
  while (!stop.Done()) {
    const TimePoint now = Clock::now();
    // A late call whose status has not gone out: its client does not read.
    // Closed under the lock, so that the call, which leaves the set as gRPC
    // hands it back, is still in flight.
    while (!closing_.empty() && closing_.begin()->first <= now) {
      internal::Call* call = closing_.begin()->second;
      closing_.erase(closing_.begin());
      log::L().Warn("gRPC connection closed: the status of a call whose request was late did not go out in time",
                    log::String("peer", AddressOf(call->peer()).Host()));
      call->CloseConnection();
    }
    std::vector<internal::Call*> late;
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
      late.push_back(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
    }
    if (!late.empty()) {
      // Out of the set, a call waits for its status from here: it stays
      // alive until Late has set it. Not under the lock, which its read's
      // end takes.
      lock.unlock();
      for (internal::Call* call : late) call->Late();
      lock.lock();
      continue;
    }
    const TimePoint due = next();
    if (due == TimePoint::max()) {
      stop.Wait(waiting_cv_, lock, [&] { return next() != TimePoint::max(); });
    } else {
      stop.WaitUntil(waiting_cv_, lock, due, [&] { return next() < due; });
    }
  }
}

Gateway::Reactor<State, ::gxr::Event>* Gateway::GetEvents(grpc::CallbackServerContext* context) {
  return new internal::StreamCall(*this, context, "GetEvents", &Gateway::ServeEvents);
}

Gateway::Reactor<State, ::gxr::Event>* Gateway::GetSnapshots(grpc::CallbackServerContext* context) {
  return new internal::StreamCall(*this, context, "GetSnapshots", &Gateway::ServeSnapshots);
}

Gateway::Reactor<google::protobuf::Empty, SpacesResponse>* Gateway::GetSchema(grpc::CallbackServerContext* context) {
  return new internal::UnaryCall<SpacesResponse>(
      *this, context, "GetSchema", [this](const Context& ctx, SpacesResponse& response) -> Status {
        mergedcontext::MergedContext merged(shutdown_.ctx(), ctx);
        auto r = Schema(merged.ctx());
        if (!r.ok()) return r.error();
        response = std::move(r).value();
        return OkStatus();
      });
}

Gateway::Reactor<google::protobuf::Empty, ReplicasetResponse>* Gateway::GetReplicasets(
    grpc::CallbackServerContext* context) {
  return new internal::UnaryCall<ReplicasetResponse>(
      *this, context, "GetReplicasets", [this](const Context& ctx, ReplicasetResponse& response) -> Status {
        mergedcontext::MergedContext merged(shutdown_.ctx(), ctx);
        response = Replicasets(merged.ctx());
        return OkStatus();
      });
}

}  // namespace gxr::gateway
