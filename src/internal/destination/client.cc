#include "src/internal/destination/client.h"

#include <fmt/format.h>

#include <utility>

#include "src/internal/destination/busy_gateway.h"
#include "src/internal/destination/client_support.h"
#include "src/internal/retry/retry.h"

namespace gxr::destination {

namespace {

FatalHandler OrDefault(FatalHandler fatal) {
  if (fatal) return fatal;
  return [](std::string_view msg, std::vector<log::Field> fields) {
    klpusher::DefaultFatal(msg, std::move(fields));
  };
}

}  // namespace

Client::Client(const Context& parent, config::Destination cfg, ClientOptions options)
    : parent_(parent),
      cfg_(std::move(cfg)),
      options_(std::move(options)),
      fatal_(OrDefault(options_.fatal)),
      channel_(parent_, cfg_, options_.dial_timeout),
      loop_(RetryOptions(cfg_), [this] { return channel_.SourceSchema(parent_); }, fatal_),
      loader_(cfg_, channel_, loop_, status_, [this](const Context& ctx) { return startPusher(ctx); }),
      live_(cfg_, channel_, loop_, status_, fatal_, options_.source_list_interval, options_.retry_window),
      connect_cancel_(parent_) {}

Client::~Client() { (void)Close(); }

std::string Client::Status() const { return status_.Get(); }

std::vector<std::string> Client::Missing() const { return status_.Missing(); }

gxr::Status Client::Connect() {
  DebugScope scope("Connect");
  log::L().Info("Connecting to gateway server", log::String("Host", cfg_.Gateway->Host),
                log::String("Port", cfg_.Gateway->Port));
  GXR_RETURN_IF_ERROR(channel_.Dial());
  log::L().Info("Connected to gateway server");
  // Governed by a context of its own: the start that takes it ends it when
  // it is stopped, as it ends those it makes.
  auto pusher = startPusher(connect_cancel_.ctx());
  if (!pusher.ok()) return Error::Wrap("Client.startPusher", pusher.error());
  std::lock_guard lock(mu_);
  pusher_ = std::move(pusher).value();
  pusher_fresh_ = true;
  status_.Set(kStatusConnected);
  return OkStatus();
}

Result<std::shared_ptr<klpusher::EventPusher>> Client::mainPusher(StartRun& run) {
  std::shared_ptr<klpusher::EventPusher> fresh;
  {
    std::lock_guard lock(mu_);
    if (pusher_ != nullptr && pusher_fresh_) {
      pusher_fresh_ = false;
      fresh = pusher_;
    }
  }
  if (fresh != nullptr) {
    // Stopping this start stops what its pusher waits on, as for the
    // pushers made with the start's context.
    run.stop_connect_pusher = run.cancel.ctx().OnCancel([this] { connect_cancel_.Cancel(); });
    return fresh;
  }
  auto made = startPusher(run.cancel.ctx());
  if (!made.ok()) return made.error();
  std::shared_ptr<klpusher::EventPusher> pusher = std::move(made).value();
  std::lock_guard lock(mu_);
  pusher_ = pusher;
  return pusher;
}

Result<std::unique_ptr<klpusher::EventPusher>> Client::startPusher(const Context& ctx) {
  auto schema = channel_.SourceSchema(ctx);
  if (!schema.ok()) return Error::Wrap("Client.getSourceSchema", schema.error());
  return options_.pusher_factory(ctx, std::move(schema).value());
}

Result<Client::StartRun*> Client::record(bool rebootstrap) {
  std::unique_ptr<StartRun> ended_run;
  std::lock_guard lock(mu_);
  if (closed_) return Error(Code::kUnavailable, "the client is closed");
  if (start_ != nullptr && !start_->done.HasBeenNotified()) {
    return Error(Code::kFailedPrecondition,
                 "a start is running: send POST /api/v1/restart, or POST /api/v1/stop first");
  }
  // A start that ended on its own is forgotten; its thread is done but for
  // its return, and is joined after the lock (`ended_run` goes last).
  ended_run = std::move(start_);
  start_ = std::make_unique<StartRun>(parent_, rebootstrap);
  return start_.get();
}

Client::ControlTurn::~ControlTurn() {
  if (client_ == nullptr) return;
  {
    std::lock_guard lock(client_->turn_mu_);
    client_->turn_taken_ = false;
  }
  client_->turn_cv_.notify_all();
}

Result<Client::ControlTurn> Client::controlTurn(std::string_view what, std::optional<Duration> wait) {
  std::unique_lock lock(turn_mu_);
  auto free = [&] { return !turn_taken_; };
  if (!wait) {
    turn_cv_.wait(lock, free);
  } else if (!CancelSource::WithTimeout(Context(), *wait).ctx().Wait(turn_cv_, lock, free)) {
    return Error(Code::kUnavailable,
                 fmt::format("{} was not carried out: the control request before it ({}) has not finished after {} "
                             "ms; try again later",
                             what, turn_holder_, std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count()));
  }
  turn_taken_ = true;
  turn_holder_ = what;
  return ControlTurn(*this);
}

gxr::Status Client::StartAsync(bool rebootstrap) {
  GXR_ASSIGN_OR_RETURN(ControlTurn turn, controlTurn("a start", options_.control_wait));
  return startAsync(rebootstrap);
}

gxr::Status Client::startAsync(bool rebootstrap) {
  DebugScope scope("StartAsync");
  auto run = record(rebootstrap);
  if (!run.ok()) return run.error();
  StartRun* r = *run;
  r->thread = std::jthread([this, r, rebootstrap] {
    gxr::Status s = start(*r, rebootstrap);
    // Ended first: whoever reads the log entry may start again at once.
    ended(*r, s);
    if (!s.ok()) log::L().Error("Client.start", log::Err(s.error()));
  });
  return OkStatus();
}

gxr::Status Client::Restart(bool rebootstrap) {
  GXR_ASSIGN_OR_RETURN(ControlTurn turn, controlTurn(rebootstrap ? "a rebootstrap" : "a restart", options_.control_wait));
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error(Code::kUnavailable, "the client is closed");
    if (start_ != nullptr && start_->loading && !start_->done.HasBeenNotified()) {
      return Error(Code::kFailedPrecondition,
                   "a rebootstrap is loading the destination cluster: wait until the status says "
                   "\"streaming\", or send POST /api/v1/stop first");
    }
  }
  stop();
  return startAsync(rebootstrap);
}

gxr::Status Client::Start(bool rebootstrap) {
  DebugScope scope("Start");
  StartRun* run;
  {
    GXR_ASSIGN_OR_RETURN(ControlTurn turn, controlTurn("a start", options_.control_wait));
    auto recorded = record(rebootstrap);
    if (!recorded.ok()) return recorded.error();
    run = *recorded;
  }
  gxr::Status s = start(*run, rebootstrap);
  ended(*run, s);
  return s;
}

void Client::ended(StartRun& run, const gxr::Status& s) {
  // A start that failed on its own (not stopped) follows the gateway no
  // more, whatever it reported last; a stop leaves the status as it is.
  if (!s.ok() && !run.cancel.ctx().Done()) status_.Set(kStatusDisconnected);
  run.done.Notify();
}

void Client::Stop() {
  DebugScope scope("Stop");
  auto turn = controlTurn("a stop", std::nullopt);
  stop();
}

gxr::Status Client::RequestStop() {
  DebugScope scope("Stop");
  GXR_ASSIGN_OR_RETURN(ControlTurn turn, controlTurn("a stop", options_.control_wait));
  stop();
  return OkStatus();
}

void Client::stop() {
  std::unique_ptr<StartRun> run;
  {
    std::lock_guard lock(mu_);
    run = std::move(start_);
  }
  if (run == nullptr) return;
  run->cancel.Cancel();
  run->done.WaitForNotification();
  // `run` goes here: its thread, if any, is joined.
}

gxr::Status Client::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return OkStatus();
    closed_ = true;
  }
  DebugScope scope("Close");
  // A start stops its own pusher; the one Connect made may not have been
  // used by any.
  Stop();
  std::shared_ptr<klpusher::EventPusher> unused;
  {
    std::lock_guard lock(mu_);
    if (pusher_fresh_) unused = pusher_;
    pusher_fresh_ = false;
  }
  if (unused != nullptr) unused->StopPusher();
  channel_.Close();
  status_.Set(kStatusDisconnected);
  return OkStatus();
}

std::map<std::string, uint64_t> Client::Signature() const {
  std::map<std::string, uint64_t> out;
  std::shared_ptr<klpusher::EventPusher> pusher;
  {
    std::lock_guard lock(mu_);
    pusher = pusher_;
  }
  if (pusher != nullptr) out = pusher->Signature();
  for (const auto& [uuid, sig] : loader_.Signature()) out.emplace(uuid, sig);
  return out;
}

gxr::Status Client::start(StartRun& run, bool rebootstrap) {
  DebugScope scope("start");
  const Context& ctx = run.cancel.ctx();
  const retry::Options backoff = RetryOptions(cfg_);
  // While the gateway refuses the start's calls as busy, the start says it
  // waits to reconnect (not what a start before it said); the steps after
  // it set their own status.
  BusyGateway busy("the start", [this](bool refused) {
    if (refused) status_.Set(kStatusReconnecting);
  });
  // Once more from the top when the live stream meets the mark of a load
  // that did not finish: the load decision then reloads, as at a start.
  for (;;) {
    auto uuids = RetryUnlessBusy<std::vector<std::string>>(ctx, backoff, busy,
                                                           [&] { return channel_.SourceReplicasets(ctx); });
    if (!uuids.ok()) return Error::Wrap("Client.GetReplicasets", uuids.error());
    // A new pusher reads the source schema: a refusal of it is waited out
    // too (a failure of another kind ends the start).
    auto pusher = WaitOutBusy<std::shared_ptr<klpusher::EventPusher>>(ctx, backoff, busy,
                                                                      [&] { return mainPusher(run); });
    if (!pusher.ok()) return Error::Wrap("Client.startPusher", pusher.error());
    // However the start ends, its writers are stopped before it returns: a
    // stop, and the wipe of a rebootstrap after it, find nothing of this
    // start still committing; so are they before a reload.
    struct StopAtEnd {
      klpusher::EventPusher& pusher;
      ~StopAtEnd() { pusher.StopPusher(); }
    } stop_at_end{**pusher};
    gxr::Status fetched = loader_.Fetch(ctx, **pusher, *uuids, rebootstrap);
    {
      std::lock_guard lock(mu_);
      run.loading = false;
    }
    GXR_RETURN_IF_ERROR_WRAP(fetched, "Client.fetchSnapshot");
    auto live = live_.Run(ctx, **pusher, std::move(uuids).value());
    if (!live.ok()) return Error::Wrap("Client.subscribe", live.error());
    if (*live != LiveEnd::kReload) return OkStatus();
    rebootstrap = false;
  }
}

}  // namespace gxr::destination
