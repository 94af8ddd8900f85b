#include "src/internal/destination/live_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "log/logger.h"
#include "src/internal/destination/client_support.h"
#include "src/internal/destination/start_decision.h"

namespace gxr::destination {

LiveStream::LiveStream(const config::Destination& cfg, GatewayChannel& channel, const EventLoop& loop,
                       StatusBoard& status, klpusher::FatalHandler fatal, Duration list_interval)
    : cfg_(cfg),
      channel_(channel),
      loop_(loop),
      status_(status),
      fatal_(std::move(fatal)),
      list_interval_(list_interval) {}

gxr::Status LiveStream::Run(const Context& ctx, klpusher::EventPusher& pusher, std::vector<std::string> uuids) {
  StreamQueue tap(StreamCapacity(cfg_));
  CancelSource loop_cancel(ctx);
  std::jthread loop([&] {
    (void)loop_.Run(loop_cancel.ctx(), pusher, tap);
    // A loop that ended (a fatal failure) takes no more: the reader stops.
    tap.Close();
  });
  status_.Known(uuids);
  gxr::Status s = follow(ctx, pusher, tap, std::move(uuids));
  status_.Following(std::nullopt);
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

gxr::Status LiveStream::follow(const Context& ctx, klpusher::EventPusher& pusher, StreamQueue& tap,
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
        status_.Set(kStatusStreaming);
        std::unique_ptr<grpc::ClientReaderInterface<Event>> reader =
            s->GetEvents(&call.call(), request);
        std::jthread watch([&] { relisted = watchSources(call_end, uuids); });
        ended = ReadStream(ctx, call.call(), *reader, tap, &events);
        call_end.Cancel();
        watch.join();
        if (ended.ok()) ended = Error(Code::kUnavailable, "the gateway ended the live stream");
      }
    }
    if (ctx.Done()) return OkStatus();
    if (tap.IsClosed()) return ended;
    // A stream that delivered events earns a fresh set of retries.
    if (events > 0) failures = 0;
    // Ended on purpose to follow a source replicaset that is back: reopened
    // at once, and no failure.
    if (relisted) continue;
    ++failures;
    if (failures >= backoff.attempts) {
      fatal_("Stream error",
            {log::String("error", fmt::format("the live stream failed {} times in a row: {}",
                                              failures, ended.error().ToString()))});
      return ended;
    }
    status_.Set(kStatusReconnecting);
    log::L().Warn("Live stream ended, reconnecting", log::Err(ended.error()),
                  log::Uint("attempt", failures));
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const Duration jitter = std::chrono::microseconds(rng() % 100'000);
    if (!ctx.SleepFor(retry::Delay(backoff, failures - 1, jitter)).ok()) return OkStatus();
    // A channel that saw the gateway down fails every call until its own
    // reconnect back-off (seconds, growing with each failure) has passed,
    // long after the gateway is back: the retries would run out against a
    // gateway that is up.
    channel_.Renew();
  }
}

bool LiveStream::watchSources(CancelSource& call, const std::vector<std::string>& followed) {
  const Context& ctx = call.ctx();
  while (ctx.SleepFor(list_interval_).ok()) {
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
  return false;
}

}  // namespace gxr::destination
