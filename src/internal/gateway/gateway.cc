// The service record: pause and resume, the calls in flight and the gRPC
// methods.
#include "src/internal/gateway/gateway.h"

#include <thread>

#include "log/logger.h"
#include "src/internal/gateway/internal/settings.h"
#include "src/internal/mergedcontext/merged_context.h"
#include "src/proto/grpc_status.h"

namespace gxr::gateway {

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
  explicit Call(Gateway& gateway) : gateway_(gateway) {}
  virtual ~Call() = default;
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 protected:
  // From OnDone: hands this call over to the gateway for joining.
  void Retire() { gateway_.Retire(this); }

  Gateway& gateway_;
  CancelSource cancel_;  // the call's own context
  std::jthread thread_;  // joined by Gateway::Reap before destruction
};

namespace {

// A server-streaming call. It is also the writer its body sends through:
// Write starts one gRPC write and blocks until gRPC reports it done (gRPC
// completes every started write, failing it when the call is gone).
class StreamCall final : public Call,
                         public grpc::ServerWriteReactor<::gxr::Event>,
                         public grpc::ServerWriterInterface<::gxr::Event> {
 public:
  using Body = Status (Gateway::*)(const Context&, const State&, grpc::ServerWriterInterface<::gxr::Event>&);

  StreamCall(Gateway& gateway, const State& request, Body body, bool refused)
      : Call(gateway), request_(request) {
    if (refused) {
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the gateway is shutting down"));
      return;
    }
    // Everything the thread needs is taken here, before it starts, so it
    // reads nothing of this object while the constructor still runs.
    thread_ = std::jthread([this, body, gateway = &gateway_, ctx = cancel_.ctx()] {
      Status s = (gateway->*body)(ctx, request_, *this);
      Finish(ToGrpcStatus(s));
    });
  }

  void OnCancel() override { cancel_.Cancel(); }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    write_ok_ = ok;
    write_done_ = true;
    cv_.notify_all();
  }
  void OnDone() override { Retire(); }

  // Initial metadata goes out with the first message.
  void SendInitialMetadata() override {}
  bool Write(const ::gxr::Event& msg, grpc::WriteOptions options) override {
    {
      std::lock_guard lock(mu_);
      write_done_ = false;
    }
    StartWrite(&msg, options);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return write_done_; });
    return write_ok_;
  }

 private:
  const State request_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool write_done_ = false;  // guarded by mu_
  bool write_ok_ = false;    // guarded by mu_
};

// A unary call: runs `body`, which fills the response, on its thread.
class UnaryCall final : public Call, public grpc::ServerUnaryReactor {
 public:
  UnaryCall(Gateway& gateway, std::function<Status(const Context&)> body, bool refused)
      : Call(gateway) {
    if (refused) {
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the gateway is shutting down"));
      return;
    }
    thread_ = std::jthread([this, body = std::move(body), ctx = cancel_.ctx()] { Finish(ToGrpcStatus(body(ctx))); });
  }
  void OnCancel() override { cancel_.Cancel(); }
  void OnDone() override { Retire(); }
};

}  // namespace
}  // namespace internal

Gateway::Gateway(const Context& root, Deps deps) : root_(root), deps_(std::move(deps)), shutdown_(root) {}

Gateway::~Gateway() {
  Shutdown();
  {
    // Every call ends once its body has seen the shutdown; gRPC then hands
    // it back through OnDone.
    std::unique_lock lock(calls_mu_);
    calls_cv_.wait(lock, [&] { return running_calls_ == 0; });
  }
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

bool Gateway::EnterCall() {
  Reap();
  std::lock_guard lock(calls_mu_);
  ++running_calls_;
  return !shut_down_;
}

void Gateway::Retire(internal::Call* call) {
  std::lock_guard lock(calls_mu_);
  retired_.emplace_back(call);
  --running_calls_;
  calls_cv_.notify_all();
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

grpc::ServerWriteReactor<::gxr::Event>* Gateway::GetEvents(grpc::CallbackServerContext*, const State* request) {
  const bool ok = EnterCall();
  return new internal::StreamCall(*this, *request, &Gateway::ServeEvents, !ok);
}

grpc::ServerWriteReactor<::gxr::Event>* Gateway::GetSnapshots(grpc::CallbackServerContext*,
                                                              const State* request) {
  const bool ok = EnterCall();
  return new internal::StreamCall(*this, *request, &Gateway::ServeSnapshots, !ok);
}

grpc::ServerUnaryReactor* Gateway::GetSchema(grpc::CallbackServerContext*, const google::protobuf::Empty*,
                                             SpacesResponse* response) {
  const bool ok = EnterCall();
  return new internal::UnaryCall(
      *this,
      [this, response](const Context& ctx) -> Status {
        mergedcontext::MergedContext merged(shutdown_.ctx(), ctx);
        auto r = Schema(merged.ctx());
        if (!r.ok()) return r.error();
        *response = std::move(r).value();
        return OkStatus();
      },
      !ok);
}

grpc::ServerUnaryReactor* Gateway::GetReplicasets(grpc::CallbackServerContext*, const google::protobuf::Empty*,
                                                  ReplicasetResponse* response) {
  const bool ok = EnterCall();
  return new internal::UnaryCall(
      *this,
      [this, response](const Context& ctx) -> Status {
        mergedcontext::MergedContext merged(shutdown_.ctx(), ctx);
        *response = Replicasets(merged.ctx());
        return OkStatus();
      },
      !ok);
}

}  // namespace gxr::gateway
