// Event processing: the applier body of every stream and the grouping of a
// stream's rows into whole transactions.
#include <fmt/format.h>

#include <numeric>

#include "log/logger.h"
#include "src/internal/utils/num.h"
#include "src/internal/gateway/gateway.h"
#include "src/internal/gateway/internal/settings.h"
#include "src/internal/gateway/metrics/metrics.h"
#include "src/internal/reporter/reporter.h"
#include "src/internal/utils/event_conversion.h"
#include "src/proto/event_type.h"

namespace gxr::gateway {
namespace {

constexpr std::string_view kStateSpace = "_cdc_state";

// NOP, VCLOCK and TRUNCATE events made by the gateway itself.
::gxr::Event MakeEvent(::gxr::EventType type, const std::string& replicaset_uuid, const sdk::VClock& vclock) {
  ::gxr::Event e;
  e.set_eventtype(type);
  e.set_replicasetuuid(replicaset_uuid);
  e.mutable_vclock()->Add(vclock.begin(), vclock.end());
  return e;
}

uint64_t Sum(const sdk::VClock& vclock) { return std::accumulate(vclock.begin(), vclock.end(), uint64_t{0}); }

// NOP rows (type "UNKNOWN") and the synchronous-replication control rows
// (no type) of a source only move its position.
bool IsPositionOnly(const sdk::Event& event) {
  return !event.ReplicasetUUID().empty() && (event.Type().empty() || event.Type() == sdk::kEventUnknown);
}

std::vector<log::Field> EventFields(const ::gxr::Event& e) {
  return {log::String("SpaceName", e.spacename()), log::String("EventType", EventTypeName(e.eventtype())),
          log::String("ReplicasetUUID", e.replicasetuuid()),
          log::String("VClock", utils::VClockText({e.vclock().begin(), e.vclock().end()}))};
}

}  // namespace

Status Gateway::waitResumed(const Context& ctx) {
  std::unique_lock lock(resume_mu_);
  if (!ctx.Wait(resume_, lock, [&] { return !paused_; })) return internal::ContextError(ctx);
  return OkStatus();
}

Status Gateway::queueUnit(Stream& stream, std::vector<::gxr::Event> events, const Context& ctx) {
  if (events.empty()) return OkStatus();
  const auto& last = events.back().vclock();
  if (stream.batched) {
    // Queued with the rest of the batch by flushOutput.
    stream.pendingFrom.assign(last.begin(), last.end());
    stream.pending.push_back(outputMessage{std::move(events)});
    return OkStatus();
  }
  sdk::VClock from(last.begin(), last.end());
  GXR_RETURN_IF_ERROR(stream.outputBuffer.Push(ctx, outputMessage{std::move(events)}));
  // Queued: a broken subscription starts again after it.
  stream.StartFrom = std::move(from);
  return OkStatus();
}

Status Gateway::flushOutput(Stream& stream, const Context& ctx) {
  if (stream.pending.empty()) return OkStatus();
  // Only a closed queue or the end of the call fails this; the call is then
  // over and its position no longer matters, so StartFrom stays put.
  GXR_RETURN_IF_ERROR(stream.outputBuffer.PushBatch(ctx, stream.pending));
  stream.StartFrom = stream.pendingFrom;
  return OkStatus();
}

void Gateway::dropTransaction(Stream& stream, const char* why, const char* counter) {
  const log::Logger logger = log::L();
  const bool debug = logger.Enabled(log::Level::kDebug);
  for (const ::gxr::Event& e : stream.tx.events) {
    if (debug) logger.Log(log::Level::kDebug, why, EventFields(e));
    reporter::R().Inc(counter);
  }
  stream.tx.events.clear();
}

Status Gateway::commitTransaction(Stream& stream, bool commit_row_is_last, const sdk::VClock& commit_vclock,
                                  const Context& ctx) {
  std::vector<::gxr::Event> events = std::move(stream.tx.events);
  const bool in_tx = stream.tx.open;
  const uint64_t tsn = stream.tx.tsn;
  stream.tx = Transaction{};
  stream.skip = false;
  if (in_tx) {
    // The last event of a transaction carries IsCommit and the
    // transaction's final position.
    if (commit_row_is_last) {
      events.back().set_iscommit(true);
    } else {
      ::gxr::Event close = MakeEvent(::gxr::NOP, stream.ReplicaSetUUID, commit_vclock);
      close.set_hastsn(true);
      close.set_tsn(static_cast<int64_t>(tsn));
      close.set_iscommit(true);
      events.push_back(std::move(close));
    }
  } else if (!commit_row_is_last) {
    events.push_back(MakeEvent(::gxr::NOP, stream.ReplicaSetUUID, commit_vclock));
  }
  return queueUnit(stream, std::move(events), ctx);
}

Result<std::optional<::gxr::Event>> Gateway::processTruncate(Stream& stream, const sdk::Event& event) {
  auto row = event.DecodeAfter2Map();
  msgpack::Value id_value;
  if (row.ok()) {
    if (auto it = row->find("id"); it != row->end()) id_value = it->second;
  }
  GXR_ASSIGN_OR_RETURN(const uint32_t id, utils::Num2uint32(id_value));
  const sdk::Space* space = nullptr;
  if (stream.schema) {
    if (auto it = stream.schema->SpacesByID.find(id); it != stream.schema->SpacesByID.end()) space = &it->second;
  }
  if (space == nullptr) return Error(Code::kFailedPrecondition, fmt::format("Space with ID {} not found", id));
  // Destinations hold only the replicated spaces: the truncation of any
  // other (a system space, the state space, a skipped prefix) only moves
  // the position.
  if (!utils::IsUserSpace(space->ID, space->Name)) return std::nullopt;
  ::gxr::Event e = MakeEvent(::gxr::TRUNCATE, event.ReplicasetUUID(), event.VClock());
  e.set_spacename(space->Name);
  e.set_issnap(event.IsSnap());
  return e;
}

Status Gateway::processEvent(Stream& stream, std::unique_ptr<sdk::Event> event, const Context& ctx) {
  GXR_RETURN_IF_ERROR(waitResumed(ctx));
  const log::Logger logger = log::L();
  static const std::string kNone;
  const std::string& space_name = event ? event->SpaceName() : kNone;
  const std::string& replicaset_uuid = event ? event->ReplicasetUUID() : kNone;
  if (event && logger.Enabled(log::Level::kDebug)) {
    logger.Debug("Event received", log::String("SpaceName", space_name), log::String("EventType", event->Type()),
                 log::String("ReplicasetUUID", replicaset_uuid),
                 log::String("VClock", utils::VClockText(event->VClock())), log::Uint("LSN", event->LSN()),
                 log::Bool("HasTSN", event->HasTSN()), log::Uint("TSN", event->TSN()),
                 log::Bool("IsCommit", event->IsCommit()), log::Bool("IsSnap", event->IsSnap()));
  }
  reporter::R().Inc("TotalRead");
  stream.read_total.Get(space_name, replicaset_uuid).Increment();

  const bool position_only = event && IsPositionOnly(*event);
  if (!position_only && utils::EventIsEmpty(event.get())) {
    Error err(Code::kDataLoss, "Empty event, probably rebootstrap is needed");
    logger.Error("processEvent", log::Err(err));
    reporter::R().Inc("EmptyEvent");
    metrics::M().ReadErrorsTotal.WithLabelValues({space_name, replicaset_uuid}).Increment();
    return err;
  }
  ::gxr::Event wire;
  if (!position_only) {
    static const sdk::Schema kEmptySchema;
    const sdk::Schema& schema = stream.schema ? *stream.schema : kEmptySchema;
    auto converted = utils::SDKEvent2PBEvent(*event, schema.Spaces, schema.SpacesByID);
    if (!converted.ok()) {
      logger.Error("SDKEvent2PBEvent", log::Err(converted.error()));
      reporter::R().Inc("ConvertError");
      metrics::M().ReadErrorsTotal.WithLabelValues({space_name, replicaset_uuid}).Increment();
      return converted.error();
    }
    wire = std::move(converted).value();
  }

  const bool snap = event->IsSnap();
  const bool has_tsn = event->HasTSN() && !snap;
  const uint64_t tsn = event->TSN();
  const sdk::VClock& vclock = event->VClock();

  // Signature: a change row moves the vclock sum by one, a snapshot row not
  // at all; rows inside one transaction are not checked.
  const uint64_t sum = Sum(vclock);
  const bool continues = stream.tx.open && has_tsn && stream.tx.tsn == tsn;
  if (stream.Signature != 0 && sum != stream.Signature + (snap ? 0 : 1) && !continues) {
    logger.Warn("Signature mismatch", log::Uint("Expected", stream.Signature + (snap ? 0 : 1)), log::Uint("Actual", sum),
                log::String("SpaceName", space_name), log::String("EventType", EventTypeName(wire.eventtype())),
                log::String("ReplicasetUUID", replicaset_uuid), log::String("VClock", utils::VClockText(vclock)));
    reporter::R().Inc("SignatureMismatch");
  }
  stream.Signature = sum;

  // A row of another transaction: the open one was abandoned by the source.
  if (stream.tx.open && !continues) {
    dropTransaction(stream, "Rollback", "Rollbacked");
    reporter::R().Inc("Rollback");
    stream.tx = Transaction{};
    stream.skip = false;
  }

  if (snap) {
    // Snapshot rows stand alone: rows of replicated spaces go out at once,
    // without a transaction number; everything else is dropped.
    if (position_only || wire.eventtype() == ::gxr::TRUNCATE || !utils::IsReplicatedSpace(event->SpaceID(), space_name)) {
      if (!position_only) {
        if (logger.Enabled(log::Level::kDebug)) logger.Log(log::Level::kDebug, "Skipping space", EventFields(wire));
        reporter::R().Inc("SkipSpace");
      }
      return OkStatus();
    }
    wire.set_hastsn(false);
    wire.set_tsn(0);
    reporter::R().Inc("TotalBuffered");
    std::vector<::gxr::Event> unit;
    unit.push_back(std::move(wire));
    return queueUnit(stream, std::move(unit), ctx);
  }

  if (has_tsn) {
    stream.tx.open = true;
    stream.tx.tsn = tsn;
  }
  stream.tx.vclock = vclock;

  // Loop prevention: a transaction that wrote the state space came from a
  // destination; its rows become VCLOCK events up to its end.
  if (!position_only && space_name == kStateSpace && !stream.skip) {
    dropTransaction(stream, "Skipping replicated", "SkipReplicated");
    stream.skip = true;
  }

  std::optional<::gxr::Event> produced;
  if (stream.skip) {
    if (logger.Enabled(log::Level::kDebug)) logger.Log(log::Level::kDebug, "Skipping replicated", EventFields(wire));
    reporter::R().Inc("SkipReplicated");
    produced = MakeEvent(::gxr::VCLOCK, replicaset_uuid, vclock);
  } else if (position_only) {
    // Only the position moves (see the commit below).
  } else if (utils::IsReplicatedSpace(event->SpaceID(), space_name)) {
    if (wire.eventtype() == ::gxr::TRUNCATE) {
      GXR_ASSIGN_OR_RETURN(produced, processTruncate(stream, *event));
    } else {
      produced = std::move(wire);
    }
    reporter::R().Inc(produced ? "TotalBuffered" : "SkipSpace");
  } else {
    if (logger.Enabled(log::Level::kDebug)) {
      logger.Debug("Skipping space", log::String("SpaceName", space_name), log::String("EventType", event->Type()),
                   log::String("ReplicasetUUID", replicaset_uuid));
    }
    reporter::R().Inc("SkipSpace");
  }
  if (produced) {
    if (has_tsn) {
      produced->set_hastsn(true);
      produced->set_tsn(static_cast<int64_t>(tsn));
    }
    stream.tx.events.push_back(std::move(*produced));
  }
  if (!has_tsn || event->IsCommit()) return commitTransaction(stream, produced.has_value(), vclock, ctx);
  return OkStatus();
}

}  // namespace gxr::gateway
