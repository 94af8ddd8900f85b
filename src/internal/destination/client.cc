#include "src/internal/destination/client.h"

#include <utility>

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
      live_(cfg_, channel_, loop_, status_, fatal_) {}

Client::~Client() { (void)Close(); }

std::string Client::Status() const { return status_.Get(); }

gxr::Status Client::Connect() {
  DebugScope scope("Connect");
  log::L().Info("Connecting to gateway server", log::String("Host", cfg_.Gateway->Host),
                log::String("Port", cfg_.Gateway->Port));
  GXR_RETURN_IF_ERROR(channel_.Dial());
  log::L().Info("Connected to gateway server");
  auto pusher = startPusher(parent_);
  if (!pusher.ok()) return Error::Wrap("Client.startPusher", pusher.error());
  std::lock_guard lock(mu_);
  pusher_ = std::move(pusher).value();
  pusher_fresh_ = true;
  status_.Set(kStatusConnected);
  return OkStatus();
}

Result<std::shared_ptr<klpusher::EventPusher>> Client::mainPusher(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (pusher_ != nullptr && pusher_fresh_) {
      pusher_fresh_ = false;
      return pusher_;
    }
  }
  auto made = startPusher(ctx);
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

void Client::StartAsync(bool rebootstrap) {
  DebugScope scope("StartAsync");
  std::lock_guard lock(mu_);
  if (start_ != nullptr) {
    log::L().Error("Client.start", log::String("error", "Client already started"));
    return;
  }
  start_ = std::make_unique<StartRun>(parent_);
  StartRun* run = start_.get();
  run->thread = std::jthread([this, run, rebootstrap] {
    gxr::Status s = start(run->cancel.ctx(), rebootstrap);
    if (!s.ok()) log::L().Error("Client.start", log::Err(s.error()));
    ended(*run, s);
  });
}

gxr::Status Client::Start(bool rebootstrap) {
  DebugScope scope("Start");
  StartRun* run;
  {
    std::lock_guard lock(mu_);
    if (start_ != nullptr) return Error(Code::kFailedPrecondition, "Client already started");
    start_ = std::make_unique<StartRun>(parent_);
    run = start_.get();
  }
  gxr::Status s = start(run->cancel.ctx(), rebootstrap);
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

gxr::Status Client::start(const Context& ctx, bool rebootstrap) {
  DebugScope scope("start");
  auto uuids = retry::DoResult<std::vector<std::string>>(ctx, RetryOptions(cfg_),
                                                         [&] { return channel_.SourceReplicasets(ctx); });
  if (!uuids.ok()) return Error::Wrap("Client.GetReplicasets", uuids.error());
  auto pusher = mainPusher(ctx);
  if (!pusher.ok()) return Error::Wrap("Client.startPusher", pusher.error());
  // However the start ends, its writers are stopped before it returns: a
  // stop, and the wipe of a rebootstrap after it, find nothing of this
  // start still committing.
  struct StopAtEnd {
    klpusher::EventPusher& pusher;
    ~StopAtEnd() { pusher.StopPusher(); }
  } stop_at_end{**pusher};
  GXR_RETURN_IF_ERROR_WRAP(loader_.Fetch(ctx, **pusher, *uuids, rebootstrap), "Client.fetchSnapshot");
  GXR_RETURN_IF_ERROR_WRAP(live_.Run(ctx, **pusher, std::move(uuids).value()), "Client.subscribe");
  return OkStatus();
}

}  // namespace gxr::destination
