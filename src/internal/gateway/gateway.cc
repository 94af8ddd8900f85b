// The service record: pause and resume, the calls in flight and the gRPC
// methods.
#include "src/internal/gateway/gateway.h"

#include <fmt/format.h>
#include <pthread.h>

#include <climits>
#include <new>
#include <system_error>
#include <thread>

#include "base/closable_queue.h"
#include "log/logger.h"
#include "src/internal/gateway/internal/settings.h"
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

// One gRPC call in flight: its body runs on `thread_`, its context ends on
// the client's cancellation (OnCancel). gRPC hands the object back in
// OnDone, after the call's status went out; the gateway then joins the
// thread and destroys it (Gateway::Retire, Reap).
class Call {
 public:
  // `hold` keeps the gateway's gates from OnDone's hand-over on.
  Call(Gateway& gateway, CallHold hold) : gateway_(gateway), hold_(std::move(hold)) {}
  virtual ~Call() = default;
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The call's places in the gateway's gates, taken by Gateway::Retire.
  CallHold TakeHold() { return std::move(hold_); }

 protected:
  // From OnDone: hands this call over to the gateway for joining.
  void Retire() { gateway_.Retire(this); }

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
  CallHold hold_;
  CancelSource cancel_;  // the call's own context
  std::jthread thread_;  // joined by Gateway::Reap before destruction

 private:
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
class StreamCall final : public Call, public grpc::ServerWriteReactor<::gxr::Event>, public EventStream {
 public:
  using Body = Status (Gateway::*)(const Context&, const State&, grpc::ServerWriterInterface<::gxr::Event>&);
  static constexpr size_t kMaxPending = 1024;
  static constexpr size_t kResumePending = kMaxPending / 2;

  StreamCall(Gateway& gateway, CallHold hold, grpc::CallbackServerContext* context, const State* request, Body body,
             std::optional<grpc::Status> refusal)
      : Call(gateway, std::move(hold)) {
    if (!refusal) {
      request_ = *request;
      // Everything the thread needs is taken here, before it starts, so it
      // reads nothing of this object while the constructor still runs.
      refusal = Start([this, body, context, gateway = &gateway_, ctx = cancel_.ctx()] {
        Status s = (gateway->*body)(ctx, request_, *this);
        if (!AllWritten() && s.ok()) s = Error(Code::kUnavailable, "sendEvent: the call's stream is closed");
        // The replicaset whose stream ended the call, for the caller.
        if (const auto* failure = s.ok() ? nullptr : s.error().As<ReplicasetFailure>()) {
          context->AddTrailingMetadata(kReplicasetMetadataKey, failure->uuid);
        }
        Finish(ToGrpcStatus(s));
      });
    }
    if (refusal) Finish(*refusal);
  }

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

  State request_;  // set before the thread starts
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

// A unary call: runs `body`, which fills the response, on its thread.
class UnaryCall final : public Call, public grpc::ServerUnaryReactor {
 public:
  UnaryCall(Gateway& gateway, CallHold hold, std::function<Status(const Context&)> body,
            std::optional<grpc::Status> refusal)
      : Call(gateway, std::move(hold)) {
    if (!refusal) {
      refusal = Start([this, body = std::move(body), ctx = cancel_.ctx()] { Finish(ToGrpcStatus(body(ctx))); });
    }
    if (refusal) Finish(*refusal);
  }
  void OnCancel() override { cancel_.Cancel(); }
  void OnDone() override { Retire(); }
};

}  // namespace
}  // namespace internal

Gateway::Gateway(const Context& root, Deps deps) : root_(root), deps_(std::move(deps)), shutdown_(root) {}

Gateway::~Gateway() {
  Shutdown();
  // Every call ends once its body has seen the shutdown; gRPC then hands it
  // back through OnDone, which leaves the gate.
  calls_.Close();
  Reap();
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

Gateway::CallHold Gateway::EnterCall(Gate& kind, size_t most, const char* what,
                                     std::optional<grpc::Status>& refusal) {
  Reap();
  CallHold hold{calls_.TryHold(), kind.TryHold()};
  std::lock_guard lock(calls_mu_);
  if (shut_down_ || !hold.call) {
    refusal = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the gateway is shutting down");
  } else if (!hold.slot) {
    refusal = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                           fmt::format("the gateway already serves {} {} calls, its most: try again later", most,
                                       what));
  }
  return hold;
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

grpc::ServerWriteReactor<::gxr::Event>* Gateway::GetEvents(grpc::CallbackServerContext* context,
                                                           const State* request) {
  std::optional<grpc::Status> refusal;
  CallHold hold = EnterCall(streaming_, kMaxStreamingCalls, "streaming", refusal);
  return new internal::StreamCall(*this, std::move(hold), context, request, &Gateway::ServeEvents,
                                  std::move(refusal));
}

grpc::ServerWriteReactor<::gxr::Event>* Gateway::GetSnapshots(grpc::CallbackServerContext* context,
                                                              const State* request) {
  std::optional<grpc::Status> refusal;
  CallHold hold = EnterCall(streaming_, kMaxStreamingCalls, "streaming", refusal);
  return new internal::StreamCall(*this, std::move(hold), context, request, &Gateway::ServeSnapshots,
                                  std::move(refusal));
}

grpc::ServerUnaryReactor* Gateway::GetSchema(grpc::CallbackServerContext*, const google::protobuf::Empty*,
                                             SpacesResponse* response) {
  std::optional<grpc::Status> refusal;
  CallHold hold = EnterCall(unary_, kMaxUnaryCalls, "unary", refusal);
  return new internal::UnaryCall(
      *this, std::move(hold),
      [this, response](const Context& ctx) -> Status {
        mergedcontext::MergedContext merged(shutdown_.ctx(), ctx);
        auto r = Schema(merged.ctx());
        if (!r.ok()) return r.error();
        *response = std::move(r).value();
        return OkStatus();
      },
      std::move(refusal));
}

grpc::ServerUnaryReactor* Gateway::GetReplicasets(grpc::CallbackServerContext*, const google::protobuf::Empty*,
                                                  ReplicasetResponse* response) {
  std::optional<grpc::Status> refusal;
  CallHold hold = EnterCall(unary_, kMaxUnaryCalls, "unary", refusal);
  return new internal::UnaryCall(
      *this, std::move(hold),
      [this, response](const Context& ctx) -> Status {
        mergedcontext::MergedContext merged(shutdown_.ctx(), ctx);
        *response = Replicasets(merged.ctx());
        return OkStatus();
      },
      std::move(refusal));
}

}  // namespace gxr::gateway
