#include "src/internal/destination/client.h"

#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <climits>
#include <random>
#include <set>
#include <utility>

#include "src/internal/destination/metrics/metrics.h"
#include "src/internal/reporter/reporter.h"
#include "src/internal/retry/retry.h"
#include "src/proto/event_type.h"
#include "src/proto/grpc_status.h"

namespace gxr::destination {

namespace {

// Capacity of the queue between a stream's reader and its event loop.
size_t StreamCapacity(const config::Destination& cfg) {
  return static_cast<size_t>(std::max<int64_t>(1, cfg.BufferSize));
}

// Logs "<name> start" on entry and "<name> done" on every exit, at debug.
class DebugScope {
 public:
  explicit DebugScope(std::string_view name) : name_(name) {
    log::L().Debug(fmt::format("{} start", name_));
  }
  ~DebugScope() { log::L().Debug(fmt::format("{} done", name_)); }
  DebugScope(const DebugScope&) = delete;
  DebugScope& operator=(const DebugScope&) = delete;

 private:
  std::string_view name_;
};

// How long one wait for the channel's state lasts: a root context that ends
// during the dial is seen within this time.
constexpr Duration kDialSlice = std::chrono::milliseconds(100);

nlohmann::json VClockJson(const Event& e) {
  nlohmann::json out = nlohmann::json::array();
  for (uint64_t c : e.vclock()) out.push_back(c);
  return out;
}

retry::Options RetryOptions(const config::Destination& cfg) {
  return retry::Options::FromMillis(cfg.StartRetryDelay, cfg.MaxRetryDelay, cfg.RetryAttempts);
}

std::vector<std::string> Uuids(const ReplicasetResponse& r) {
  return {r.replicasetuuids().begin(), r.replicasetuuids().end()};
}

// Ties a gRPC call to a Context: the call is cancelled when the context ends.
class CallContext {
 public:
  explicit CallContext(const Context& ctx)
      : on_cancel_(ctx.OnCancel([this] { call_.TryCancel(); })) {}
  grpc::ClientContext& call() { return call_; }

 private:
  grpc::ClientContext call_;
  // Registered after call_ exists; unregistered first.
  std::unique_ptr<Context::CancelCallback> on_cancel_;
};

}  // namespace

Client::Client(const Context& parent, config::Destination cfg, ClientOptions options)
    : parent_(parent), cfg_(std::move(cfg)), options_(std::move(options)) {}

Client::~Client() { (void)Close(); }

void Client::setStatus(std::string_view status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

std::string Client::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Client::fatal(std::string_view msg, std::vector<log::Field> fields) const {
  if (options_.fatal) {
    options_.fatal(msg, std::move(fields));
    return;
  }
  klpusher::DefaultFatal(msg, std::move(fields));
}

std::shared_ptr<GatewayClient> Client::stub() const {
  std::lock_guard lock(mu_);
  return stub_;
}

std::string Client::address() const { return cfg_.Gateway->Host + ":" + cfg_.Gateway->Port; }

std::shared_ptr<grpc::Channel> Client::newChannel() const {
  grpc::ChannelArguments args;
  // Large snapshot rows and transactions pass.
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  // Connections of its own, not shared with earlier channels: a new channel
  // then starts without the reconnect back-off of one that saw the gateway
  // down.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args);
}

void Client::renewChannel() {
  std::shared_ptr<grpc::Channel> channel = newChannel();
  std::lock_guard lock(mu_);
  channel_ = std::move(channel);
  stub_ = Gateway::NewStub(channel_);
}

gxr::Status Client::dial() {
  const std::string address = this->address();
  std::shared_ptr<grpc::Channel> channel = newChannel();
  const Duration limit = options_.dial_timeout;
  GXR_RETURN_IF_ERROR_WRAP(
      retry::Do(parent_, RetryOptions(cfg_),
                [&]() -> gxr::Status {
                  const TimePoint deadline = Clock::now() + limit;
                  for (;;) {
                    if (parent_.Done()) return parent_.Err();
                    if (channel->GetState(true) == GRPC_CHANNEL_READY) return OkStatus();
                    const TimePoint now = Clock::now();
                    if (now >= deadline) break;
                    const Duration wait = std::min(deadline - now, kDialSlice);
                    if (channel->WaitForConnected(std::chrono::system_clock::now() + wait)) {
                      return OkStatus();
                    }
                  }
                  return Error(Code::kUnavailable,
                               fmt::format("gateway {} not ready after {} ms", address,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(limit)
                                               .count()));
                }),
      "grpc.Dial");
  std::lock_guard lock(mu_);
  channel_ = std::move(channel);
  stub_ = Gateway::NewStub(channel_);
  return OkStatus();
}

gxr::Status Client::Connect() {
  DebugScope scope("Connect");
  log::L().Info("Connecting to gateway server", log::String("Host", cfg_.Gateway->Host),
                log::String("Port", cfg_.Gateway->Port));
  GXR_RETURN_IF_ERROR(dial());
  log::L().Info("Connected to gateway server");
  auto pusher = startPusher(parent_);
  if (!pusher.ok()) return Error::Wrap("Client.startPusher", pusher.error());
  std::lock_guard lock(mu_);
  pusher_ = std::move(pusher).value();
  pusher_fresh_ = true;
  status_ = kStatusConnected;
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

Result<std::vector<std::string>> Client::sourceReplicasets(const Context& ctx) {
  auto replicasets = GetReplicasets(ctx);
  if (!replicasets.ok()) return replicasets.error();
  // A gateway that sees none of its sources (yet) answers with an empty
  // list; following nothing would look like following everything.
  if (replicasets->replicasetuuids().empty()) {
    return Error(Code::kUnavailable, "the gateway reports no source replicasets");
  }
  return Uuids(*replicasets);
}

Result<std::unique_ptr<klpusher::EventPusher>> Client::startPusher(const Context& ctx) {
  auto schema = getSourceSchema(ctx);
  if (!schema.ok()) return Error::Wrap("Client.getSourceSchema", schema.error());
  return options_.pusher_factory(ctx, std::move(schema).value());
}

template <class Response, class Method>
Result<Response> Client::Unary(const Context& ctx, Method method, std::string_view logged,
                               std::string_view field) {
  std::shared_ptr<GatewayClient> s = stub();
  if (!s) return Error(Code::kFailedPrecondition, "Client not connected");
  CallContext call(ctx);
  Response resp;
  GXR_RETURN_IF_ERROR(FromGrpcStatus(((*s).*method)(&call.call(), google::protobuf::Empty(), &resp)));
  std::string text;
  google::protobuf::TextFormat::PrintToString(resp, &text);
  log::L().Info(logged, log::String(field, text));
  return resp;
}

Result<ReplicasetResponse> Client::GetReplicasets(const Context& ctx) {
  DebugScope scope("GetReplicasets");
  return Unary<ReplicasetResponse>(ctx, &GatewayClient::GetReplicasets,
                                   "Source replicasets from gateway successfully fetched", "replicasets");
}

Result<SpacesResponse> Client::GetSchema(const Context& ctx) {
  DebugScope scope("GetSchema");
  return Unary<SpacesResponse>(ctx, &GatewayClient::GetSchema,
                               "Source schema from gateway successfully fetched", "schema");
}

Result<klpusher::SourceSchema> Client::getSourceSchema(const Context& ctx) {
  DebugScope scope("getSourceSchema");
  auto resp = GetSchema(ctx);
  if (!resp.ok()) return Error::Wrap("Client.GetSchema", resp.error());
  klpusher::SourceSchema out;
  for (const Space& wire : resp->spaces()) {
    std::map<std::string, klpusher::schema::Field> fields;
    for (const Field& f : wire.fields()) {
      fields[f.name()] = klpusher::schema::Field{f.name(), f.typekl(), f.isnullable(), f.index()};
    }
    out[wire.name()] = klpusher::schema::Space{wire.name(), wire.id(), std::move(fields)};
  }
  return out;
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
  if (!s.ok() && !run.cancel.ctx().Done()) setStatus(kStatusDisconnected);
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
  {
    std::lock_guard lock(mu_);
    stub_.reset();
    channel_.reset();
    status_ = kStatusDisconnected;
  }
  return OkStatus();
}

std::map<std::string, uint64_t> Client::Signature() const {
  std::map<std::string, uint64_t> out;
  std::shared_ptr<klpusher::EventPusher> pusher;
  std::map<std::string, uint64_t> snap;
  {
    std::lock_guard lock(mu_);
    pusher = pusher_;
    snap = snap_signature_;
  }
  if (pusher != nullptr) out = pusher->Signature();
  for (const auto& [uuid, sig] : snap) out.emplace(uuid, sig);
  return out;
}

gxr::Status Client::start(const Context& ctx, bool rebootstrap) {
  DebugScope scope("start");
  auto uuids = retry::DoResult<std::vector<std::string>>(ctx, RetryOptions(cfg_),
                                                         [&] { return sourceReplicasets(ctx); });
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
  GXR_RETURN_IF_ERROR_WRAP(fetchSnapshot(ctx, **pusher, *uuids, rebootstrap), "Client.fetchSnapshot");
  GXR_RETURN_IF_ERROR_WRAP(subscribe(ctx, **pusher, std::move(uuids).value()), "Client.subscribe");
  return OkStatus();
}

namespace {

// The refusal of a source replicaset whose snapshot load never finished.
Error LoadUnfinished(const std::string& uuid) {
  return Error(Code::kFailedPrecondition,
               fmt::format("the snapshot load of source replicaset {} did not finish; the destination cluster "
                           "must be reloaded: start the destination with --rebootstrap or send POST "
                           "/api/v1/rebootstrap",
                           uuid));
}

}  // namespace

gxr::Status Client::fetchSnapshot(const Context& ctx, klpusher::EventPusher& pusher,
                                  const std::vector<std::string>& uuids, bool rebootstrap) {
  {
    std::lock_guard lock(mu_);
    snap_signature_.clear();
  }
  if (rebootstrap) {
    log::L().Debug("fetchSnapshot: rebootstrap");
    setStatus(kStatusRebootstraping);
    gxr::Status s = loadSnapshots(ctx, uuids, /*wipe=*/true);
    log::L().Debug("fetchSnapshot: rebootstrap done");
    return s;
  }
  auto states = pusher.GetState(uuids);
  if (!states.ok()) {
    log::L().Error(states.error().ToString());
    return Error::Wrap("Pusher.GetState", states.error());
  }
  size_t unloaded = 0;
  for (const klpusher::SourceState& s : *states) {
    if (s.LoadUnfinished) return LoadUnfinished(s.ReplicasetUUID);
    if (!s.VClock.has_value()) ++unloaded;
  }
  if (unloaded == 0) {
    log::L().Debug("fetchSnapshot: no snapshot interaction required");
    return OkStatus();
  }
  log::L().Debug("fetchSnapshot: initial bootstrap");
  if (unloaded != states->size()) {
    return Error(Code::kFailedPrecondition,
                 "some instances are bootstrapped and some are not, only rebootstrap is "
                 "supported in this case");
  }
  setStatus(kStatusInitbootstraping);
  gxr::Status s = loadSnapshots(ctx, uuids, /*wipe=*/false);
  log::L().Debug("fetchSnapshot: initial bootstrap done");
  return s;
}

gxr::Status Client::loadSnapshots(const Context& ctx, const std::vector<std::string>& uuids,
                                  bool wipe) {
  // Each try loads with a pusher of its own, stopped before the try ends,
  // so that a failed try's queued events never mix with the next try's
  // wipe or rows. A try after one that may have stored rows wipes first, as
  // a rebootstrap does: the snapshot of the next try need not hold them
  // (the source deleted them meanwhile), and a load is never merged into
  // the rows of another.
  bool stored = false;
  auto load = [&]() -> gxr::Status {
    auto made = startPusher(ctx);
    if (!made.ok()) return Error::Wrap("Client.startPusher", made.error());
    std::unique_ptr<klpusher::EventPusher> pusher = std::move(made).value();
    gxr::Status s = OkStatus();
    if (wipe || stored) {
      s = pusher->Rebootstrap();
      if (!s.ok()) s = Error::Wrap("Pusher.Rebootstrap", s.error());
    }
    // Every storage says the load runs until it has all of it, also one
    // that gets no row before the load breaks.
    if (s.ok()) {
      s = pusher->MarkLoadStarted(uuids);
      if (!s.ok()) s = Error::Wrap("Pusher.MarkLoadStarted", s.error());
    }
    uint64_t events = 0;
    if (s.ok()) s = readSnapshotStream(ctx, uuids, *pusher, &events);
    if (events > 0) stored = true;
    if (!s.ok()) {
      pusher->StopPusher();
      return s;
    }
    // A storage that could not take all of the load (or its last position)
    // holds less than the snapshot: the try failed.
    if (gxr::Status drained = pusher->StopPusherWhenDrained(); !drained.ok()) {
      return Error::Wrap("Pusher.StopPusherWhenDrained", drained.error());
    }
    std::map<std::string, uint64_t> signature = pusher->Signature();
    std::lock_guard lock(mu_);
    snap_signature_ = std::move(signature);
    return OkStatus();
  };
  return retry::Do(ctx, RetryOptions(cfg_), [&]() -> gxr::Status {
    gxr::Status s = load();
    if (!s.ok() && !ctx.Done()) {
      log::L().Warn("Snapshot load failed", log::Err(s.error()), log::Bool("WipeFirst", stored));
    }
    return s;
  });
}

gxr::Status Client::readSnapshotStream(const Context& ctx, const std::vector<std::string>& uuids,
                                       klpusher::EventPusher& pusher, uint64_t* events) {
  std::shared_ptr<GatewayClient> s = stub();
  if (!s) return Error(Code::kFailedPrecondition, "Client not connected");
  State request;
  for (const std::string& uuid : uuids) request.add_receivers()->set_replicasetuuid(uuid);
  CallContext call(ctx);
  std::unique_ptr<grpc::ClientReaderInterface<Event>> reader = s->GetSnapshots(&call.call(), request);

  StreamQueue queue(StreamCapacity(cfg_));
  gxr::Status loop_status = OkStatus();
  std::jthread loop([&] {
    loop_status = processEvents(ctx, pusher, queue);
    // A loop that failed takes no more: the reader stops at the next event.
    queue.Close();
  });
  // Each replicaset's snapshot ends with a NOP that carries its position.
  std::set<std::string> closed;
  gxr::Status read = readStream(ctx, call.call(), *reader, queue, events, [&](const Event& e) {
    if (e.eventtype() == NOP && !e.issnap() && e.vclock_size() > 0) closed.insert(e.replicasetuuid());
  });
  // Whatever ended the stream, the loop pushes what is queued and ends.
  queue.Close();
  loop.join();
  if (!read.ok()) return Error::Wrap("Client.readStream", read.error());
  if (!loop_status.ok()) return loop_status;
  if (ctx.Done()) return ctx.Err();
  for (const std::string& uuid : uuids) {
    if (closed.count(uuid) == 0) {
      return Error(Code::kUnavailable,
                   fmt::format("the snapshot of source replicaset {} ended without its closing position", uuid));
    }
  }
  return OkStatus();
}

template <class Reader>
gxr::Status Client::readStream(const Context& ctx, grpc::ClientContext& call, Reader& reader,
                               StreamQueue& queue, uint64_t* events,
                               const std::function<void(const Event&)>& seen) {
  DebugScope scope("readStream");
  gxr::Status handed = OkStatus();
  // The events read and not handed over yet: those of a source transaction
  // whose commit has not arrived. The event loop could not push them
  // before it anyway, so they go over together with their commit event, in
  // one hand-off and one wake-up, or a queue's worth at a time. An event
  // that ends a transaction (or has none) goes at once: nothing waits for
  // a batch to fill.
  std::vector<StreamItem> run;
  const size_t most = std::max<size_t>(1, queue.Capacity());
  auto hand_over = [&] {
    const size_t n = run.size();
    handed = queue.PushBatch(ctx, run);
    *events += n - run.size();
    run.clear();
    return handed.ok();
  };
  for (;;) {
    auto event = std::make_shared<Event>();
    if (!reader.Read(event.get())) break;
    if (seen) seen(*event);
    const bool open = event->hastsn() && !event->iscommit();
    run.push_back(StreamItem{std::move(event)});
    if (open && run.size() < most) continue;
    if (!hand_over()) {
      // The event loop is gone or the start was stopped: end the call.
      call.TryCancel();
      break;
    }
  }
  // The start of a transaction the stream broke in: the event loop drops it
  // at the next stream's mark, as it would have events handed one by one.
  if (handed.ok() && !run.empty()) (void)hand_over();
  const grpc::Status end = reader.Finish();
  if (ctx.Done() || end.error_code() == grpc::StatusCode::CANCELLED || end.ok()) {
    reporter::R().Inc("StreamClosed");
    metrics::M().RecvErrorsTotal.WithLabelValues({"StreamClosed"}).Increment();
    log::L().Error("Stream closed (context cancelled)",
                   log::String("error", end.ok() ? "EOF" : end.error_message()));
    if (ctx.Done()) return ctx.Err();
    if (!handed.ok()) return handed;
    if (end.ok()) return OkStatus();
  }
  return FromGrpcStatus(end);
}

gxr::Status Client::subscribe(const Context& ctx, klpusher::EventPusher& pusher,
                              std::vector<std::string> uuids) {
  StreamQueue tap(StreamCapacity(cfg_));
  CancelSource loop_cancel(ctx);
  std::jthread loop([&] {
    (void)processEvents(loop_cancel.ctx(), pusher, tap);
    // A loop that ended (a fatal failure) takes no more: the reader stops.
    tap.Close();
  });
  gxr::Status s = follow(ctx, pusher, tap, std::move(uuids));
  // The event loop and the writers end before the start does. What they
  // still hold is dropped, not applied: the stored positions bring it back
  // on the next start, and nothing of this start commits after a stop
  // returned (a rebootstrap wipes only then).
  loop_cancel.Cancel();
  pusher.StopPusher();  // also wakes a Push that waits on a full queue
  tap.Close();
  loop.join();
  return s;
}

gxr::Status Client::follow(const Context& ctx, klpusher::EventPusher& pusher, StreamQueue& tap,
                           std::vector<std::string> uuids) {
  const retry::Options backoff = RetryOptions(cfg_);
  uint64_t failures = 0;
  for (bool first = true;; first = false) {
    // Every step of a reconnect that fails counts against the same retries
    // as a broken stream: the loop never ends quietly.
    gxr::Status ended = OkStatus();
    if (!first) {
      // A source replicaset that did not answer the gateway at the start may
      // be there now.
      auto listed = sourceReplicasets(ctx);
      if (listed.ok()) {
        uuids = std::move(listed).value();
      } else {
        ended = Error::Wrap("Client.GetReplicasets", listed.error());
      }
    }
    State request;
    if (ended.ok()) {
      auto states = pusher.GetState(uuids);
      if (states.ok()) {
        for (const klpusher::SourceState& st : *states) {
          // Never streamed, never skipped: a source replicaset that has not
          // been loaded ends the start as at its beginning.
          if (st.LoadUnfinished) return LoadUnfinished(st.ReplicasetUUID);
          if (!st.VClock) {
            return Error(Code::kFailedPrecondition,
                         fmt::format("source replicaset {} has not been loaded into the destination cluster; "
                                     "it must be reloaded: start the destination with --rebootstrap or send "
                                     "POST /api/v1/rebootstrap",
                                     st.ReplicasetUUID));
          }
          Receiver* r = request.add_receivers();
          r->set_replicasetuuid(st.ReplicasetUUID);
          r->mutable_vclock()->Add(st.VClock->begin(), st.VClock->end());
        }
      } else {
        ended = Error::Wrap("Pusher.GetState", states.error());
      }
    }

    uint64_t events = 0;
    if (ended.ok()) {
      std::shared_ptr<GatewayClient> s = stub();
      if (!s) return Error(Code::kFailedPrecondition, "Client not connected");
      // An unfinished transaction of the previous stream is sent again whole
      // by this one. Marked before the call opens: a call once open is
      // always read to its end (and its end counted).
      ended = tap.Push(ctx, StreamItem{});
      if (ended.ok()) {
        CallContext call(ctx);
        setStatus(kStatusStreaming);
        std::unique_ptr<grpc::ClientReaderInterface<Event>> reader =
            s->GetEvents(&call.call(), request);
        ended = readStream(ctx, call.call(), *reader, tap, &events);
        if (ended.ok()) ended = Error(Code::kUnavailable, "the gateway ended the live stream");
      }
    }
    if (ctx.Done()) return OkStatus();
    if (tap.IsClosed()) return ended;
    // A stream that delivered events earns a fresh set of retries.
    if (events > 0) failures = 0;
    ++failures;
    if (failures >= backoff.attempts) {
      fatal("Stream error",
            {log::String("error", fmt::format("the live stream failed {} times in a row: {}",
                                              failures, ended.error().ToString()))});
      return ended;
    }
    setStatus(kStatusReconnecting);
    log::L().Warn("Live stream ended, reconnecting", log::Err(ended.error()),
                  log::Uint("attempt", failures));
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const Duration jitter = std::chrono::microseconds(rng() % 100'000);
    if (!ctx.SleepFor(retry::Delay(backoff, failures - 1, jitter)).ok()) return OkStatus();
    // A channel that saw the gateway down fails every call until its own
    // reconnect back-off (seconds, growing with each failure) has passed,
    // long after the gateway is back: the retries would run out against a
    // gateway that is up.
    renewChannel();
  }
}

namespace {

// Calls `count(first event, n)` once per run of `n` events of one space and
// source replicaset, so that a labelled counter is looked up once per run.
void CountRuns(std::span<const std::shared_ptr<const Event>> events,
               const std::function<void(const Event& first, size_t n)>& count) {
  for (size_t i = 0; i < events.size();) {
    const Event& first = *events[i];
    size_t j = i + 1;
    while (j < events.size() && events[j]->spacename() == first.spacename() &&
           events[j]->replicasetuuid() == first.replicasetuuid()) {
      ++j;
    }
    count(first, j - i);
    i = j;
  }
}

}  // namespace

gxr::Status Client::processEvents(const Context& ctx, klpusher::EventPusher& pusher,
                                  StreamQueue& queue) {
  DebugScope scope("processEvents");
  // What the loop takes from the queue at once: whatever is there, up to a
  // queue's worth; it never waits for more.
  const size_t most = std::max<size_t>(1, queue.Capacity());
  std::vector<StreamItem> items;
  items.reserve(most);
  // The events taken: first `whole` events of finished source transactions,
  // pushed after each batch, then those of the transaction still open,
  // kept until its commit event arrives.
  std::vector<std::shared_ptr<const Event>> taken;
  taken.reserve(most);
  size_t whole = 0;
  auto push_whole = [&]() -> gxr::Status {
    if (whole == 0) return OkStatus();
    GXR_RETURN_IF_ERROR(pushEvents(ctx, pusher, std::span(taken.data(), whole)));
    taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(whole));
    whole = 0;
    return OkStatus();
  };
  for (;;) {
    items.clear();
    const PopResult<StreamItem>::State state = queue.PopBatch(ctx, items, most);
    if (state == PopResult<StreamItem>::State::kCancelled) return ctx.Err();
    if (state == PopResult<StreamItem>::State::kClosed) {
      log::L().Debug("processEvents channels closed");
      return OkStatus();
    }
    // The received events by kind, and by space and source replicaset (one
    // counter look-up per run of one label set).
    const Event* run = nullptr;
    size_t run_length = 0;
    uint64_t nops = 0;
    uint64_t received = 0;
    auto count_run = [&] {
      if (run != nullptr) {
        metrics::M().RecvTotal.WithLabelValues({run->spacename(), run->replicasetuuid()}).Increment(
            static_cast<double>(run_length));
      }
      run = nullptr;
      run_length = 0;
    };
    for (const StreamItem& item : items) {
      if (item.event == nullptr) continue;
      const Event& e = *item.event;
      if (e.eventtype() == NOP) {
        ++nops;
        continue;
      }
      ++received;
      if (run != nullptr && (e.spacename() != run->spacename() || e.replicasetuuid() != run->replicasetuuid())) {
        count_run();
      }
      if (run == nullptr) run = &e;
      ++run_length;
    }
    count_run();
    if (nops > 0) reporter::R().Add("NopReceived", nops);
    if (received > 0) reporter::R().Add("TotalReceived", received);
    for (StreamItem& item : items) {
      if (item.event == nullptr) {
        if (taken.size() > whole) {
          const Event& open = *taken[whole];
          log::L().Warn("Unfinished transaction of a broken stream dropped; the new stream sends it again",
                        log::String("ReplicasetUUID", open.replicasetuuid()), log::Int("TSN", open.tsn()),
                        log::Uint("Events", taken.size() - whole));
          taken.resize(whole);
        }
        continue;
      }
      const Event& event = *item.event;
      if (taken.size() > whole) {
        const Event& open = *taken[whole];
        if (!event.hastsn() || event.tsn() != open.tsn() || event.replicasetuuid() != open.replicasetuuid()) {
          Error err(Code::kDataLoss, fmt::format("transaction {} of replicaset {} ended without its commit event",
                                                 open.tsn(), open.replicasetuuid()));
          // The transactions before it are whole: they go first.
          GXR_RETURN_IF_ERROR(push_whole());
          fatal("Stream error", {log::Err(err)});
          return err;
        }
      }
      const bool closes = !event.hastsn() || event.iscommit();
      taken.push_back(std::move(item.event));
      if (closes) whole = taken.size();
    }
    GXR_RETURN_IF_ERROR(push_whole());
  }
}

gxr::Status Client::pushEvents(const Context& ctx, klpusher::EventPusher& pusher,
                               std::span<const std::shared_ptr<const Event>> events) {
  auto fields = [](const Event& event, const Error& err) {
    return std::vector<log::Field>{log::Err(err), log::String("SpaceName", event.spacename()),
                                   log::String("EventType", EventTypeName(event.eventtype())),
                                   log::Any("VClock", VClockJson(event))};
  };
  while (!events.empty()) {
    gxr::Status s = retry::Do(ctx, RetryOptions(cfg_), [&]() -> gxr::Status {
      size_t n = 0;
      gxr::Status pushed = pusher.PushEvents(events, &n);
      for (size_t i = 0; i < n; ++i) reporter::R().Inc("TotalPushed");
      CountRuns(events.first(n), [](const Event& first, size_t runs) {
        metrics::M().PushTotal.WithLabelValues({first.spacename(), first.replicasetuuid()}).Increment(
            static_cast<double>(runs));
      });
      events = events.subspan(n);
      if (pushed.ok()) return pushed;
      // Stopped: the pusher refuses events, and that is no routing failure.
      if (ctx.Done()) return ctx.Err();
      const Event& failed = *events.front();
      reporter::R().Inc("PushFailed");
      metrics::M().PushErrorsTotal.WithLabelValues({failed.spacename(), failed.replicasetuuid()}).Increment();
      log::L().Log(log::Level::kError, "Push", fields(failed, pushed.error()));
      auto schema = getSourceSchema(parent_);
      if (!schema.ok()) return Error::Wrap("Client.getSourceSchema", schema.error());
      pusher.Recover(std::move(schema).value());
      // Events before it went: the one that failed gets retries of its own,
      // as if it had been pushed alone.
      if (n > 0) return OkStatus();
      return pushed;
    });
    if (s.ok()) continue;
    if (ctx.Done()) return ctx.Err();
    const Event& failed = *events.front();
    std::vector<log::Field> f = fields(failed, s.error());
    f.push_back(log::String("ReplicasetUUID", failed.replicasetuuid()));
    f.push_back(log::Int("TSN", failed.tsn()));
    fatal("Failed to push event", std::move(f));
    return s;
  }
  return OkStatus();
}

}  // namespace gxr::destination
