// The two streaming calls: stream threads, the output loop and resume.
#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <new>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "log/logger.h"
#include "src/internal/gateway/gateway.h"
#include "src/internal/gateway/internal/settings.h"
#include "src/internal/gateway/metrics/metrics.h"
#include "src/internal/mergedcontext/merged_context.h"
#include "src/internal/reporter/reporter.h"
#include "src/internal/retry/retry.h"
#include "src/internal/utils/event_conversion.h"
#include "src/proto/event_type.h"
#include "src/proto/grpc_status.h"

namespace gxr::gateway {
namespace {

const char kVclockNil[] = "vclock is nil, ensure that initial bootstrap has finished with success";

// Logs "<name> start" now and "<name> done" when it goes out of scope.
class Trace {
 public:
  explicit Trace(const char* name) : name_(name) { log::L().Debugf("{} start", name_); }
  ~Trace() { log::L().Debugf("{} done", name_); }

 private:
  const char* name_;
};

// The stream threads of one call and its first failure. The first failure
// ends the whole call's work; Join (also run by the destructor, so that an
// early return never leaves a thread running) ends the work and joins. A
// thread that cannot start is an error the call returns (after Join has
// ended the others): nothing is thrown out of the call's thread.
class CallTasks {
 public:
  explicit CallTasks(const Context& parent) : work_(parent) {}
  ~CallTasks() { Join(); }

  const Context& ctx() const { return work_.ctx(); }
  void Fail(Error error) {
    {
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = std::move(error);
    }
    work_.Cancel();
  }
  std::optional<Error> Failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }
  // Starts `f` on a stream thread; `before` (when set) runs first, where a
  // test makes the start fail.
  template <class F>
  Status Spawn(const std::function<void()>& before, F&& f) {
    try {
      if (before) before();
      threads_.emplace_back(std::forward<F>(f));
      return OkStatus();
    } catch (const std::system_error& e) {
      return CannotStart(e.what());
    } catch (const std::bad_alloc& e) {
      return CannotStart(e.what());
    }
  }
  void Join() {
    work_.Cancel();
    threads_.clear();  // jthreads join on destruction
  }
  // After the output loop returned `out`: a failed send fails the call
  // (unless the work had ended already); ends the work, joins, and answers
  // the call's first failure.
  std::optional<Error> End(const Status& out) {
    if (!out.ok() && !ctx().Done()) Fail(out.error());
    Join();
    return Failure();
  }

 private:
  static Error CannotStart(const char* why) {
    log::L().Error("cannot start a stream thread for a call", log::String("error", why));
    return Error(Code::kResourceExhausted, std::string("the gateway cannot start a stream thread for the call: ") + why);
  }

  CancelSource work_;
  mutable std::mutex mu_;
  std::optional<Error> failure_;  // guarded by mu_
  std::vector<std::jthread> threads_;
};

std::string ReceiverVClock(const Receiver& r) {
  return log::PeerText(utils::VClockText(sdk::VClock(r.vclock().begin(), r.vclock().end())));
}

// 8-4-4-4-12 hexadecimal digits.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : std::isxdigit(static_cast<unsigned char>(s[i])) == 0) return false;
  }
  return true;
}

// A request is checked whole before any stream starts. Its replicasets are
// named by UUID, each at most once, and so no more receivers than the
// gateway has replicasets: each receiver costs a thread and a source
// subscription, and a replicaset named twice would be streamed twice into
// one call. A change stream starts from a vclock that a source can hold.
Status CheckReceivers(const State& request, bool vclocks) {
  if (request.receivers().empty()) return Error(Code::kInvalidArgument, internal::kNoReceivers);
  std::set<std::string_view> seen;
  for (const Receiver& receiver : request.receivers()) {
    const std::string& uuid = receiver.replicasetuuid();
    if (!IsUUID(uuid)) {
      return Error(Code::kInvalidArgument, fmt::format("Replica set UUID \"{}\" is not a UUID", log::PeerText(uuid)));
    }
    if (!seen.insert(uuid).second) {
      return Error(Code::kInvalidArgument, fmt::format("Replica set with UUID \"{}\" is requested twice", uuid));
    }
    if (vclocks && static_cast<size_t>(receiver.vclock_size()) > kMaxVClockComponents) {
      return Error(Code::kInvalidArgument,
                   fmt::format("the vclock of replica set {} has {} components, more than {}", uuid,
                               receiver.vclock_size(), kMaxVClockComponents));
    }
  }
  return OkStatus();
}

// CheckReceivers, with the refusal logged.
Status CheckRequest(const char* call, const State& request, bool vclocks) {
  Status s = CheckReceivers(request, vclocks);
  if (!s.ok()) log::L().Warn(fmt::format("{} refused", call), log::Err(s.error()));
  return s;
}

// Where the sources table is short of what a call asks for: while some
// source could not be reached (`refresh` failed) the replicaset may be one of
// theirs, which a client asks for again (UNAVAILABLE); otherwise `code`.
Error Missing(Code code, std::string text, const Status& refresh) {
  if (refresh.ok()) return Error(code, std::move(text));
  return Error(Code::kUnavailable,
               fmt::format("{}; some sources could not be reached: {}", text, refresh.error().ToString()));
}

Status CheckReceiverCount(const State& request, size_t replicasets, const Status& refresh) {
  if (static_cast<size_t>(request.receivers_size()) <= replicasets) return OkStatus();
  return Missing(Code::kInvalidArgument,
                 fmt::format("{} receivers requested, but the gateway has {} replicasets", request.receivers_size(),
                             replicasets),
                 refresh);
}

// An error of one replicaset's stream that ends its call; the call names
// the replicaset to the caller (kReplicasetMetadataKey).
Error StreamFailure(Code code, const std::string& uuid, std::string text) {
  return Error(code, std::make_shared<ReplicasetFailure>(uuid, std::move(text)));
}

// The stream's position is gone from every instance of its replicaset,
// each of which answered (`oldest`: "<its oldest kept position> on <URI>"
// for each): no retry brings those rows back, so the whole call ends with
// OUT_OF_RANGE, which a caller tells from a failure it may wait out, and the
// destination is loaded again.
Error PositionGone(const std::string& uuid, const sdk::VClock& requested, const std::vector<std::string>& oldest) {
  Error err = StreamFailure(
      Code::kOutOfRange, uuid,
      fmt::format("the source replicaset {} no longer holds the position {} that the stream asks for: the oldest "
                  "kept position is {}; the destination must be loaded again (rebootstrap)",
                  uuid, utils::VClockText(requested), fmt::join(oldest, ", ")));
  log::L().Error("the source replicaset no longer holds the stream's position", log::String("Replica set", uuid),
                 log::String("From", utils::VClockText(requested)),
                 log::String("Oldest", fmt::format("{}", fmt::join(oldest, ", "))));
  return err;
}

// No instance that answered holds the stream's position, but some could not
// be asked: one of them may hold it, so the stream tries again.
Error PositionNotFound(const std::string& uuid, const sdk::VClock& requested, const std::vector<std::string>& oldest,
                       const std::vector<std::string>& not_asked) {
  const std::string answered =
      oldest.empty() ? "none answered" : fmt::format("the oldest kept position is {}", fmt::join(oldest, ", "));
  Error err(Code::kUnavailable,
            fmt::format("the source replicaset {} does not hold the position {} that the stream asks for on the "
                        "instances that answered ({}), and some could not be asked: {}",
                        uuid, utils::VClockText(requested), answered, fmt::join(not_asked, "; ")));
  log::L().Warn("no instance that answered holds the stream's position", log::Err(err));
  return err;
}

// True for the error of PositionGone (an OUT_OF_RANGE of another kind, such
// as an oversized frame, is a stream failure like any other).
bool IsPositionGone(const Error& err) {
  return err.code() == Code::kOutOfRange && err.As<ReplicasetFailure>() != nullptr;
}

Error NotFound(const std::string& uuid, const Status& refresh) {
  Error err = Missing(Code::kNotFound, fmt::format("Replica set with UUID \"{}\" not found", uuid), refresh);
  log::L().Error("getSources", log::Err(err));
  return err;
}

}  // namespace

Status Gateway::ServeEvents(const Context& call, const State& request,
                            grpc::ServerWriterInterface<::gxr::Event>& writer) {
  Trace trace("GetEvents");
  mergedcontext::MergedContext merged(shutdown_.ctx(), call);
  OutputQueue queue(kOutputQueueCapacity);
  // Declared after the queue and the streams: its threads use both and are
  // joined first.
  std::vector<std::unique_ptr<Stream>> streams;
  CallTasks tasks(merged.ctx());
  GXR_RETURN_IF_ERROR(CheckRequest("GetEvents", request, /*vclocks=*/true));
  auto table = Sources();
  bool refreshed = false;
  Status refresh = OkStatus();
  auto refresh_sources = [&] {
    refreshed = true;
    refresh = updateSources(merged.ctx());
    if (!refresh.ok()) log::L().Warn("updateSources", log::Err(refresh.error()));
    table = Sources();
  };
  // Perhaps a gateway that has not looked its sources up yet (see below).
  if (static_cast<size_t>(request.receivers_size()) > table->size()) refresh_sources();
  GXR_RETURN_IF_ERROR(CheckReceiverCount(request, table->size(), refresh));
  for (const Receiver& receiver : request.receivers()) {
    const std::string& uuid = receiver.replicasetuuid();
    log::L().Info("Receiver", log::String("Replica set", uuid), log::String("VClock", ReceiverVClock(receiver)));
    auto found = table->find(uuid);
    if (found == table->end() && !refreshed) {
      // A gateway that has just started knows no replicaset yet, while a
      // destination resuming after the restart asks for its stream at once:
      // look the sources up before refusing the call.
      refresh_sources();
      found = table->find(uuid);
    }
    if (found == table->end()) return NotFound(uuid, refresh);
    if (receiver.vclock().empty()) return Error(Code::kFailedPrecondition, kVclockNil);
    auto& stream = streams.emplace_back(std::make_unique<Stream>(uuid, queue));
    stream->Sources = found->second;
    stream->StartFrom = sdk::VClock(receiver.vclock().begin(), receiver.vclock().end());
    GXR_RETURN_IF_ERROR(tasks.Spawn(deps_.before_stream_thread_for_test, [this, &tasks, s = stream.get()] {
      Status st = streamChangesWithRetry(*s, tasks.ctx());
      if (!st.ok()) tasks.Fail(st.error());
    }));
    log::L().Info("Started streaming", log::String("Replica set", uuid));
  }
  if (auto failure = tasks.End(outputProcessor(writer, queue, tasks.ctx()))) return *failure;
  // The call or the gateway ended.
  return OkStatus();
}

Status Gateway::ServeSnapshots(const Context& call, const State& request,
                               grpc::ServerWriterInterface<::gxr::Event>& writer) {
  Trace trace("GetSnapshots");
  mergedcontext::MergedContext merged(shutdown_.ctx(), call);
  OutputQueue queue(kOutputQueueCapacity);
  std::vector<std::unique_ptr<Stream>> streams;
  // The queue is closed when the last snapshot stream is done; the call
  // holds one count while it starts them.
  std::atomic<size_t> live{1};
  auto release = [&queue, &live] {
    if (live.fetch_sub(1) == 1) queue.Close();
  };
  // Last: its threads use everything above and are joined first.
  CallTasks tasks(merged.ctx());
  GXR_RETURN_IF_ERROR(CheckRequest("GetSnapshots", request, /*vclocks=*/false));
  bool counted = false;
  for (const Receiver& receiver : request.receivers()) {
    const std::string& uuid = receiver.replicasetuuid();
    log::L().Info("Receiver", log::String("Replica set", uuid), log::String("VClock", ReceiverVClock(receiver)));
    const Status refresh = updateSources(merged.ctx());
    if (!refresh.ok()) log::L().Warn("updateSources", log::Err(refresh.error()));
    const auto table = Sources();
    if (!counted) {
      counted = true;
      GXR_RETURN_IF_ERROR(CheckReceiverCount(request, table->size(), refresh));
    }
    auto found = table->find(uuid);
    if (found == table->end()) return NotFound(uuid, refresh);
    auto& stream = streams.emplace_back(std::make_unique<Stream>(uuid, queue));
    stream->Sources = found->second;
    live.fetch_add(1);
    Status started = tasks.Spawn(deps_.before_stream_thread_for_test, [this, &tasks, &release, s = stream.get()] {
      Status st = streamSnapshots(*s, tasks.ctx());
      if (!st.ok()) tasks.Fail(st.error());
      release();
    });
    if (!started.ok()) {
      live.fetch_sub(1);
      return started;
    }
  }
  release();
  Status out = outputProcessor(writer, queue, tasks.ctx());
  if (auto failure = tasks.End(out)) return *failure;
  // Not drained: the call or the gateway ended first.
  if (!out.ok()) return out.error();
  return OkStatus();
}

retry::Options Gateway::RetryOptions() const {
  retry::Options options = internal::RetryOptions(internal::Settings());
  if (deps_.retry_jitter) options.jitter = deps_.retry_jitter;
  return options;
}

Status Gateway::streamChangesWithRetry(Stream& stream, const Context& ctx) {
  Trace trace("streamChangesWithRetry");
  retry::Options options = RetryOptions();
  options.permanent = IsPositionGone;
  Status st = retry::Do(ctx, options, [&]() -> Status {
    if (Status s = updateSources(ctx); !s.ok()) log::L().Warn("updateSources", log::Err(s.error()));
    auto [sources, unreached] = InstancesOf(stream.ReplicaSetUUID);
    stream.Sources = std::move(sources);
    return streamChanges(stream, unreached, ctx);
  });
  if (ctx.Done()) return OkStatus();  // the call ended
  if (!st.ok()) {
    // Not a failure that retries used up: the call ends with it as it is.
    if (IsPositionGone(st.error())) return st;
    log::L().Error("streamChangesWithRetry", log::Err(st.error()));
    reporter::R().Inc("StreamError");
    return StreamFailure(Code::kUnavailable, stream.ReplicaSetUUID,
                         fmt::format("stream of replicaset {} gave up: {}", stream.ReplicaSetUUID, st.error().ToString()));
  }
  return OkStatus();
}

Result<std::unique_ptr<sdk::ReplicasetStreamer>> Gateway::connectStream(Stream& stream, const Context& ctx,
                                                                        size_t* picked) {
  const config::Gateway cfg = internal::Settings();
  size_t index = 0;
  auto streamer = connectToReplicaSet(stream.Sources, cfg.RetryAttempts,
                                      std::chrono::milliseconds(cfg.StartRetryDelay), ctx, index);
  if (!streamer.ok()) {
    reporter::R().Inc("ConnectError");
    log::L().Error("connectToReplicaSet", log::String("Replica set", stream.ReplicaSetUUID),
                   log::Err(streamer.error()));
    return streamer.error();
  }
  if (picked != nullptr) *picked = index;
  useStreamer(stream, **streamer);
  return streamer;
}

void Gateway::useStreamer(Stream& stream, const sdk::ReplicasetStreamer& source) {
  log::L().Info("Connected", log::String("Replica set", source.GetReplicasetUUID()),
                log::String("Host", source.GetHost()),
                log::String("From", stream.StartFrom ? utils::VClockText(*stream.StartFrom) : "null"));
  // Whatever was buffered on the previous connection comes again from the
  // resume position.
  stream.tx = Transaction{};
  stream.skip = false;
  stream.pending.clear();
  // Rows are resolved against the schema of the instance they come from.
  stream.schema = std::make_shared<const sdk::Schema>(source.GetSchema());
}

Status Gateway::streamChanges(Stream& stream, const std::vector<std::string>& unreached, const Context& ctx) {
  Trace trace("streamChanges");
  while (!ctx.Done()) {
    size_t picked = 0;
    GXR_ASSIGN_OR_RETURN(std::unique_ptr<sdk::ReplicasetStreamer> connected, connectStream(stream, ctx, &picked));
    if (!stream.StartFrom) return Error(Code::kFailedPrecondition, kVclockNil);
    // An instance accepts a subscription from a position its log no longer
    // holds and then sends nothing, with no error: checked at every start.
    GXR_ASSIGN_OR_RETURN(std::unique_ptr<sdk::ReplicasetStreamer> streamer,
                         holderOf(stream, std::move(connected), picked, unreached, ctx));
    sdk::ReplicasetApplierFn applier = Applier(stream);
    Status st = streamer->GetEvents(ctx, stream.StartFrom, applier);
    if (!st.ok()) {
      // The streamer checks the same before it resumes by itself: its
      // instance no longer holds the position, which another one may.
      if (st.error().As<sdk::PositionNotHeldError>() != nullptr) {
        log::L().Warn("GetEvents", log::String("Replica set", stream.ReplicaSetUUID), log::Err(st.error()));
        continue;
      }
      log::L().Error("GetEvents", log::Err(st.error()));
      return st;
    }
    // The streamer (and its connections) goes with this attempt.
  }
  return OkStatus();
}

Result<std::unique_ptr<sdk::ReplicasetStreamer>> Gateway::holderOf(Stream& stream,
                                                                   std::unique_ptr<sdk::ReplicasetStreamer> connected,
                                                                   size_t picked,
                                                                   const std::vector<std::string>& unreached,
                                                                   const Context& ctx) {
  const sdk::VClock& from = *stream.StartFrom;
  std::vector<std::string> oldest;     // "<position> on <URI>" of the instances that collected it
  std::vector<std::string> not_asked;  // "<URI>: <why>"
  auto holds = [&](const Source& source, const sdk::ReplicasetStreamer& streamer) {
    auto read = streamer.GetOldestVClock(ctx);
    if (!read.ok()) {
      log::L().Error("GetOldestVClock", log::String("Replica set", stream.ReplicaSetUUID),
                     log::String("Host", source.URI), log::Err(read.error()));
      not_asked.push_back(fmt::format("{}: {}", source.URI, read.error().ToString()));
      return false;
    }
    // An instance that reports no oldest position gives nothing to check.
    if (!read->has_value() || !sdk::PositionBehind(from, **read)) return true;
    oldest.push_back(fmt::format("{} on {}", utils::VClockText(**read), source.URI));
    return false;
  };
  if (holds(stream.Sources[picked], *connected)) return connected;
  // Closed before the next instance is asked: one connection at a time.
  connected.reset();
  for (size_t i = 0; i < stream.Sources.size(); ++i) {
    if (i == picked) continue;
    if (ctx.Done()) return internal::ContextError(ctx);
    const Source& source = stream.Sources[i];
    auto streamer = deps_.streamer_factory(source);
    if (!streamer.ok()) {
      log::L().Warn("VEVUVI.NewReplicasetStreamer", log::Err(streamer.error()));
      not_asked.push_back(fmt::format("{}: {}", source.URI, streamer.error().ToString()));
      continue;
    }
    if (holds(source, **streamer)) {
      log::L().Info("The position is held on another instance", log::String("Replica set", stream.ReplicaSetUUID),
                    log::String("Host", source.URI), log::String("From", utils::VClockText(from)));
      useStreamer(stream, **streamer);
      return streamer;
    }
  }
  // A read cut short by the call's end is no answer.
  if (ctx.Done()) return internal::ContextError(ctx);
  for (const std::string& uri : unreached) {
    not_asked.push_back(fmt::format("{}: not reached when the sources were looked up", uri));
  }
  if (not_asked.empty()) return PositionGone(stream.ReplicaSetUUID, from, oldest);
  return PositionNotFound(stream.ReplicaSetUUID, from, oldest, not_asked);
}

Status Gateway::streamSnapshots(Stream& stream, const Context& ctx) {
  Trace trace("streamSnapshots");
  auto failed = [&](const Error& err) {
    return StreamFailure(err.code(), stream.ReplicaSetUUID,
                         fmt::format("snapshot of replicaset {} failed: {}", stream.ReplicaSetUUID, err.ToString()));
  };
  auto streamer = connectStream(stream, ctx);
  if (!streamer.ok()) return failed(streamer.error());
  sdk::ReplicasetStreamer& source = **streamer;
  sdk::ReplicasetApplierFn applier = Applier(stream);
  auto vclock = source.GetSnapshot(ctx, applier);
  if (!vclock.ok()) {
    reporter::R().Inc("GetSnapshotError");
    log::L().Error("GetSnapshot", log::Err(vclock.error()));
    return failed(vclock.error());
  }
  // The closing NOP carries the snapshot's position, outside any
  // transaction.
  std::vector<::gxr::Event> unit(1);
  unit[0].set_eventtype(::gxr::NOP);
  unit[0].set_replicasetuuid(source.GetReplicasetUUID());
  unit[0].mutable_vclock()->Add(vclock->begin(), vclock->end());
  Status queued = queueUnit(stream, std::move(unit), ctx);
  if (queued.ok()) queued = flushOutput(stream, ctx);
  if (Status s = queued; !s.ok()) {
    log::L().Warn("sendNop", log::Err(s.error()));
    return failed(s.error());
  }
  log::L().Info("Finished streaming snapshot", log::String("ReplicasetUUID", source.GetReplicasetUUID()),
                log::String("VClock", utils::VClockText(*vclock)));
  return OkStatus();
}

sdk::ReplicasetApplierFn Gateway::Applier(Stream& stream) {
  // The streamer flushes after every batch of rows and before it returns.
  stream.batched = true;
  return sdk::ReplicasetApplierFn(
      [this, &stream](const Context& c, std::unique_ptr<sdk::Event> e) { return processEvent(stream, std::move(e), c); },
      [this, &stream](const Context& c) { return flushOutput(stream, c); });
}

Result<std::unique_ptr<sdk::ReplicasetStreamer>> Gateway::connectToReplicaSet(const std::vector<Source>& sources,
                                                                              uint64_t attempts, Duration pause,
                                                                              const Context& ctx, size_t& picked) {
  const uint64_t n = sources.size();
  const uint64_t tries = n == 0 ? 0 : attempts * n;
  for (uint64_t i = 1; i <= tries; ++i) {
    if (ctx.Done()) return internal::ContextError(ctx);
    // The sources in turn, from the first.
    const size_t index = (i - 1) % n;
    auto streamer = deps_.streamer_factory(sources[index]);
    if (streamer.ok()) {
      picked = index;
      return streamer;
    }
    log::L().Warn("VEVUVI.NewReplicasetStreamer", log::Err(streamer.error()));
    // A pause after every round; it ends when the call ends.
    if (i % n == 0 && i < tries && !ctx.SleepFor(pause).ok()) return internal::ContextError(ctx);
  }
  return Error(Code::kUnavailable, "No source found");
}

Status Gateway::outputProcessor(grpc::ServerWriterInterface<::gxr::Event>& writer, OutputQueue& queue,
                                const Context& ctx) {
  Trace trace("outputProcessor");
  metrics::CounterCache send_total(metrics::M().SendTotal);
  // A stream that can take the events is handed them instead of copies.
  EventStream* owning = dynamic_cast<EventStream*>(&writer);
  // The units that are ready, in one go (the stream threads queue theirs a
  // batch at a time); few enough that the ones taken out add little to what
  // the full queue already holds.
  constexpr size_t kMaxUnits = 32;
  std::vector<outputMessage> units;
  for (;;) {
    units.clear();
    const auto state = queue.PopBatch(ctx, units, kMaxUnits);
    if (state == PopResult<outputMessage>::State::kClosed) {
      log::L().Debug("outputProcessor outputBuffer closed");
      return OkStatus();
    }
    if (state != PopResult<outputMessage>::State::kItem) return internal::ContextError(ctx);
    for (outputMessage& unit : units) {
      for (::gxr::Event& e : unit.events) GXR_RETURN_IF_ERROR(sendEvent(writer, owning, e, send_total));
    }
  }
}

Status Gateway::sendEvent(grpc::ServerWriterInterface<::gxr::Event>& writer, EventStream* owning,
                          ::gxr::Event& event, metrics::CounterCache& send_total) {
  const log::Logger logger = log::L();
  if (logger.Enabled(log::Level::kDebug)) {
    logger.Debug("Sending", log::String("SpaceName", event.spacename()),
                 log::String("EventType", EventTypeName(event.eventtype())),
                 log::String("ReplicasetUUID", event.replicasetuuid()),
                 log::String("VClock", utils::VClockText({event.vclock().begin(), event.vclock().end()})));
  }
  const bool nop = event.eventtype() == ::gxr::NOP;
  // Looked up before the event may be handed over.
  prometheus::Counter* sent = nop ? nullptr : &send_total.Get(event.spacename(), event.replicasetuuid());
  if (owning != nullptr ? !owning->WriteOwned(std::move(event), grpc::WriteOptions()) : !writer.Write(event)) {
    Error err(Code::kUnavailable, "sendEvent: the call's stream is closed");
    reporter::R().Inc("SendError");
    metrics::M().SendErrorsTotal.WithLabelValues({event.spacename(), event.replicasetuuid()}).Increment();
    logger.Error("sendEvent", log::Err(err));
    return err;
  }
  if (nop) {
    reporter::R().Inc("NopSent");
  } else {
    reporter::R().Inc("TotalSent");
    sent->Increment();
  }
  return OkStatus();
}

}  // namespace gxr::gateway
