#include "src/internal/destination/event_loop.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "src/internal/destination/busy_gateway.h"
#include "src/internal/destination/client_support.h"
#include "src/internal/destination/metrics/metrics.h"
#include "src/internal/reporter/reporter.h"
#include "src/proto/event_type.h"
#include "src/proto/grpc_status.h"

namespace gxr::destination {

namespace {

nlohmann::json VClockJson(const Event& e) {
  nlohmann::json out = nlohmann::json::array();
  for (uint64_t c : e.vclock()) out.push_back(c);
  return out;
}

// The error of a call that ended with `end`. When the gateway names the
// source replicaset whose stream ended the call (its trailing metadata), the
// error carries it as a ReplicasetFailure.
gxr::Status CallError(grpc::ClientContext& call, const grpc::Status& end) {
  gxr::Status s = FromGrpcStatus(end);
  if (s.ok()) return s;
  const auto& trailers = call.GetServerTrailingMetadata();
  auto it = trailers.find(grpc::string_ref(kReplicasetMetadataKey));
  if (it == trailers.end()) return s;
  // A peer's text: cut (a UUID is far shorter than the cut).
  std::string uuid = log::PeerText(std::string_view(it->second.data(), it->second.size()));
  return Error(s.error().code(), std::make_shared<const ReplicasetFailure>(std::move(uuid), s.error().ToString()));
}

}  // namespace

gxr::Status ReadStream(const Context& ctx, grpc::ClientContext& call,
                       grpc::ClientReaderInterface<Event>& reader, StreamQueue& queue, uint64_t* events,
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
  return CallError(call, end);
}

EventLoop::EventLoop(retry::Options retry, SchemaSource schema, klpusher::FatalHandler fatal)
    : retry_(retry), schema_(std::move(schema)), fatal_(std::move(fatal)) {}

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

gxr::Status EventLoop::Run(const Context& ctx, klpusher::EventPusher& pusher, StreamQueue& queue) const {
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
    GXR_RETURN_IF_ERROR(push(ctx, pusher, std::span(taken.data(), whole)));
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
          fatal_("Stream error", {log::Err(err)});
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

gxr::Status EventLoop::push(const Context& ctx, klpusher::EventPusher& pusher,
                            std::span<const std::shared_ptr<const Event>> events) const {
  auto fields = [](const Event& event, const Error& err) {
    return std::vector<log::Field>{log::Err(err), log::String("SpaceName", event.spacename()),
                                   log::String("EventType", EventTypeName(event.eventtype())),
                                   log::Any("VClock", VClockJson(event))};
  };
  BusyGateway busy("the recovery of a failed push");
  while (!events.empty()) {
    gxr::Status s = retry::Do(ctx, retry_, [&]() -> gxr::Status {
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
      auto schema = WaitOutBusy<klpusher::SourceSchema>(ctx, retry_, busy, schema_);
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
    fatal_("Failed to push event", std::move(f));
    return s;
  }
  return OkStatus();
}

}  // namespace gxr::destination
