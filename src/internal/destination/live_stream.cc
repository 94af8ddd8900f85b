#include "src/internal/destination/live_stream.h"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "log/logger.h"
#include "src/internal/destination/busy_gateway.h"
#include "src/internal/destination/client_support.h"
#include "src/internal/destination/start_decision.h"
#include "src/proto/grpc_status.h"

namespace gxr::destination {

LiveStream::LiveStream(const config::Destination& cfg, GatewayChannel& channel, const EventLoop& loop,
                       StatusBoard& status, klpusher::FatalHandler fatal, Duration list_interval,
                       Duration retry_window)
    : cfg_(cfg),
      channel_(channel),
      loop_(loop),
      status_(status),
      fatal_(std::move(fatal)),
      list_interval_(list_interval),
      retry_window_(retry_window) {}

Result<LiveEnd> LiveStream::Run(const Context& ctx, klpusher::EventPusher& pusher, std::vector<std::string> uuids) {
  StreamQueue tap(StreamCapacity(cfg_));
  CancelSource loop_cancel(ctx);
  std::jthread loop([&] {
    (void)loop_.Run(loop_cancel.ctx(), pusher, tap);
    // A loop that ended (a fatal failure) takes no more: the reader stops.
    tap.Close();
  });
  status_.Known(uuids);
  Result<LiveEnd> end = follow(ctx, pusher, tap, std::move(uuids));
  status_.Following(std::nullopt);
  // The event loop and the writers end before the start does. What they
  // still hold is dropped, not applied: the stored positions bring it back
  // on the next start, and nothing of this start commits after a stop
  // returned (a rebootstrap wipes only then).
  loop_cancel.Cancel();
  pusher.StopPusher();  // also wakes a Push that waits on a full queue
  tap.Close();
  loop.join();
  return end;
}

Error LiveStream::cannotFollow(const std::string& uuid, const Error& why, bool position_gone) {
  const std::string named = uuid.empty() ? std::string("a source replicaset") : "source replicaset " + uuid;
  if (position_gone) {
    log::L().Error("Source replicaset cannot be followed; a rebootstrap is needed",
                   log::String("ReplicasetUUID", uuid), log::Err(why));
    return Error::WithCause(why.code(),
                            fmt::format("{} cannot be followed: {}; a rebootstrap is needed: send POST "
                                        "/api/v1/rebootstrap or start the destination with --rebootstrap",
                                        named, why.ToString()),
                            why);
  }
  log::L().Error("Source replicaset cannot be followed; check the source, then send POST /api/v1/start",
                 log::String("ReplicasetUUID", uuid), log::Err(why));
  return Error::WithCause(why.code(),
                          fmt::format("{} cannot be followed: {}; check {} (its instances, and whether the gateway "
                                      "reaches them), then send POST /api/v1/start",
                                      named, why.ToString(), named),
                          why);
}

Result<LiveEnd> LiveStream::follow(const Context& ctx, klpusher::EventPusher& pusher, StreamQueue& tap,
                                   std::vector<std::string> uuids) {
  const retry::Options backoff = RetryOptions(cfg_);
  // Calls in a row that failed with no source replicaset named (the gateway
  // or the connection down, a failed step of a reconnect).
  uint64_t failures = 0;
  // Per followed source replicaset: the calls in a row that the gateway
  // ended because of it without an event of its own since. Events of the
  // others reset nothing: each call delivers them first.
  std::map<std::string, uint64_t> stuck;
  // Both counts start again after a call that stayed open past the
  // gateway's retry window (for the source replicasets it followed): the
  // failures before it were not in a row with those after it.
  BusyGateway busy("the live stream");
  auto followed = [&](const std::string& uuid) {
    return std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
  };
  for (bool first = true;; first = false) {
    // Every step of a reconnect that fails counts against the same retries
    // as a broken stream: the loop never ends quietly.
    gxr::Status ended = OkStatus();
    if (!first) {
      // A source replicaset that did not answer the gateway at the start may
      // be there now.
      auto listed = channel_.SourceReplicasets(ctx);
      if (listed.ok()) {
        uuids = std::move(listed).value();
        status_.Known(uuids);
      } else {
        ended = Error::Wrap("Client.GetReplicasets", listed.error());
      }
    }
    State request;
    if (ended.ok()) {
      auto states = pusher.GetState(uuids);
      if (states.ok()) {
        // A followed source replicaset whose load did not finish (a wipe or
        // a load while it was down, or cut): the destination is loaded
        // again, as a start that finds the mark does. A mark of one that is
        // not listed waits until it is: it cannot be loaded now.
        std::vector<std::string> marked;
        for (const klpusher::SourceState& st : *states) {
          if (st.LoadUnfinished) marked.push_back(st.ReplicasetUUID);
        }
        if (!marked.empty()) {
          log::L().Warn("A followed source replicaset holds the mark of a snapshot load that did not finish; "
                        "loading the destination cluster again",
                        log::String("unfinished", fmt::format("{}", fmt::join(marked, ", "))));
          return LiveEnd::kReload;
        }
        auto wanted = LiveRequest(*states);
        if (!wanted.ok()) return wanted.error();
        request = std::move(wanted).value();
        // A source replicaset that the destination cluster knows but that
        // the gateway has not listed since this start (down all along) is
        // missing too. Not worth a broken stream: the set known so far stays.
        auto recorded = pusher.RecordedSources();
        if (recorded.ok()) {
          status_.Known(*recorded);
        } else {
          log::L().Warn("Could not read the source replicasets recorded in the destination cluster",
                        log::Err(recorded.error()));
        }
      } else {
        ended = Error::Wrap("Pusher.GetState", states.error());
      }
    }

    uint64_t events = 0;
    bool relisted = false;
    std::atomic<bool> outlasted{false};
    // The followed source replicasets that delivered events in this call.
    std::set<std::string> delivered;
    if (ended.ok()) {
      std::shared_ptr<GatewayClient> s = channel_.Stub();
      if (!s) return Error(Code::kFailedPrecondition, "Client not connected");
      // An unfinished transaction of the previous stream is sent again whole
      // by this one. Marked before the call opens: a call once open is
      // always read to its end (and its end counted).
      ended = tap.Push(ctx, StreamItem{});
      if (ended.ok()) {
        // The call ends with the start, or when the watch below finds a
        // source replicaset that it does not follow.
        CancelSource call_end(ctx);
        CallContext call(call_end.ctx());
        status_.Following(uuids);
        // While the gateway refuses calls as busy, the status stays
        // "reconnecting" until this one proves accepted.
        auto accepted = [&] {
          if (busy.Busy() && busy.Accepted()) status_.Set(kStatusStreaming);
        };
        if (!busy.Busy()) status_.Set(kStatusStreaming);
        std::unique_ptr<grpc::ClientReaderInterface<Event>> reader =
            s->GetEvents(&call.call(), request);
        const bool counted = failures > 0 || std::any_of(uuids.begin(), uuids.end(), [&](const std::string& uuid) {
                               return stuck.count(uuid) > 0;
                             });
        std::jthread watch([&] {
          relisted = watchCall(call_end, uuids, accepted, [&] {
            outlasted.store(true);
            if (!counted) return;
            log::L().Info("The live stream has stayed open longer than the gateway retries a call; the calls that "
                          "failed before it no longer count",
                          log::Int("window_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    retry_window_).count()));
          });
        });
        const std::string* last = nullptr;
        ended = ReadStream(ctx, call.call(), *reader, tap, &events, [&](const Event& e) {
          accepted();
          if (last != nullptr && *last == e.replicasetuuid()) return;
          last = nullptr;
          if (!followed(e.replicasetuuid())) return;
          last = &*delivered.insert(e.replicasetuuid()).first;
        });
        call_end.Cancel();
        watch.join();
        if (ended.ok()) ended = Error(Code::kUnavailable, "the gateway ended the live stream");
      }
    }
    if (ctx.Done()) return LiveEnd::kStopped;
    if (tap.IsClosed()) return ended.error();
    for (const std::string& uuid : delivered) stuck.erase(uuid);
    // A stream that delivered events earns a fresh set of retries.
    if (events > 0) failures = 0;
    if (outlasted.load()) {
      for (const std::string& uuid : uuids) stuck.erase(uuid);
      failures = 0;
    }
    // Ended on purpose to follow a source replicaset that is back: reopened
    // at once, and no failure.
    if (relisted) continue;
    const Error& why = ended.error();
    const gxr::ReplicasetFailure* named = why.As<gxr::ReplicasetFailure>();
    // No instance of the source holds the position asked for: no retry
    // brings it back, only a new load.
    if (why.code() == Code::kOutOfRange) {
      return cannotFollow(named != nullptr ? named->uuid : "", why, /*position_gone=*/true);
    }
    // A busy gateway: wait for room, as often as it takes.
    if (busy.Refused(why)) {
      status_.Set(kStatusReconnecting);
      log::L().Debug("Live stream refused by a busy gateway, waiting", log::Err(why));
      if (!ctx.SleepFor(busy.Wait(backoff)).ok()) return LiveEnd::kStopped;
      continue;
    }
    // Accepted, then ended.
    (void)busy.Accepted();
    uint64_t attempt;
    if (named != nullptr && followed(named->uuid)) {
      uint64_t& n = stuck[named->uuid];
      if (delivered.count(named->uuid) == 0) ++n;
      if (n >= backoff.attempts) {
        return cannotFollow(named->uuid,
                            Error::WithCause(why.code(),
                                             fmt::format("its stream ended {} calls in a row without an event of "
                                                         "its own, the last with: {}",
                                                         n, why.ToString()),
                                             why),
                            /*position_gone=*/false);
      }
      attempt = std::max<uint64_t>(n, 1);
    } else {
      ++failures;
      if (failures >= backoff.attempts) {
        fatal_("Stream error",
              {log::String("error", fmt::format("the live stream failed {} times in a row: {}",
                                                failures, why.ToString()))});
        return why;
      }
      attempt = failures;
    }
    status_.Set(kStatusReconnecting);
    log::L().Warn("Live stream ended, reconnecting", log::Err(why), log::Uint("attempt", attempt));
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const Duration jitter = std::chrono::microseconds(rng() % 100'000);
    if (!ctx.SleepFor(retry::Delay(backoff, attempt - 1, jitter)).ok()) return LiveEnd::kStopped;
    // A channel that saw the gateway down fails every call until its own
    // reconnect back-off (seconds, growing with each failure) has passed,
    // long after the gateway is back: the retries would run out against a
    // gateway that is up.
    channel_.Renew();
  }
}

bool LiveStream::watchCall(CancelSource& call, const std::vector<std::string>& followed,
                           const std::function<void()>& open_a_while, const std::function<void()>& outlasted) {
  const Context& ctx = call.ctx();
  const TimePoint opened = Clock::now();
  std::optional<TimePoint> window = opened + retry_window_;
  TimePoint next_read = opened + list_interval_;
  for (bool first = true;;) {
    const TimePoint next = window ? std::min(*window, next_read) : next_read;
    if (!ctx.SleepFor(next - Clock::now()).ok()) return false;
    const TimePoint now = Clock::now();
    if (window && now >= *window) {
      window.reset();
      outlasted();
    }
    if (now < next_read) continue;
    next_read = now + list_interval_;
    if (first) open_a_while();
    first = false;
    // A failed read changes nothing: the stream reports its own failures.
    auto listed = channel_.SourceReplicasets(ctx, /*quiet=*/true);
    if (!listed.ok()) continue;
    status_.Known(*listed);
    for (const std::string& uuid : *listed) {
      if (std::find(followed.begin(), followed.end(), uuid) != followed.end()) continue;
      log::L().Info("The gateway lists a source replicaset that the live stream does not follow; reopening it",
                    log::String("ReplicasetUUID", uuid));
      call.Cancel();
      return true;
    }
  }
}

}  // namespace gxr::destination
