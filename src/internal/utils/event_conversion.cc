/*
 * Converts change-capture events into gateway wire events. SDKEvent2PBEvent first runs checkEvent.
 * It then maps the type with getEventType, finds the bucket id with extractBucketID and encodes
 * the update operations with encodeOperations. Only after all of these succeed does it fill a new
 * wire Event, so a failing step leaves no partly filled event. The space predicates and VClockText
 * are shared helpers; checkEvent raises reporter counters and logs on its failures.
 */
#include "src/internal/utils/event_conversion.h"

#include <fmt/format.h>

#include <chrono>

#include "log/logger.h"
#include "msgpack/encoder.h"
#include "src/internal/utils/num.h"
#include "src/internal/reporter/reporter.h"

namespace gxr::utils {
namespace {

constexpr std::string_view kTruncateSpace = "_truncate";

// duration_cast truncates any precision finer than nanoseconds, and the count is measured from the
// clock's epoch.
int64_t Nanos(sdk::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool IsUserSpace(uint64_t id, std::string_view name) {
  // The id is read as a signed 32-bit number. An id of 4294967295 becomes -1, so it is not a user
  // space even though it is above 512 as an unsigned value.
  return static_cast<int32_t>(static_cast<uint32_t>(id)) >= 512 && !name.starts_with("qvx") &&
         !name.starts_with("_");
}

bool IsReplicatedSpace(uint64_t id, std::string_view name) {
  return name == kTruncateSpace || IsUserSpace(id, name);
}

std::string VClockText(const sdk::VClock& vclock) { return fmt::format("[{}]", fmt::join(vclock, " ")); }

Result<::gxr::EventType> getEventType(const sdk::Event& event) {
  // The space name is checked first, so every row of "_truncate" is TRUNCATE whatever its type
  // text.
  if (event.SpaceName() == kTruncateSpace) return ::gxr::TRUNCATE;
  const std::string& t = event.Type();
  if (t == sdk::kEventInsert) return ::gxr::INSERT;
  if (t == sdk::kEventReplace) return ::gxr::REPLACE;
  if (t == sdk::kEventUpdate) return ::gxr::UPDATE;
  if (t == sdk::kEventDelete) return ::gxr::DELETE;
  if (t == sdk::kEventUpsert) return ::gxr::UPSERT;
  return Error(Code::kDataLoss, fmt::format("Wrong event type: {}, replicaset: {}, vclock: {}", t,
                                            event.ReplicasetUUID(), VClockText(event.VClock())));
}

Status checkEvent(const sdk::Event& event) {
  log::L().Debug("checkEvent start");
  // The destructor logs "done" on every return path, early errors included.
  struct Done {
    ~Done() { log::L().Debug("checkEvent done"); }
  } done;
  if (auto type = getEventType(event); !type.ok()) {
    reporter::R().Inc("WrongEventType");
    log::L().Error("WrongEventType", log::Err(type.error()));
    return Error::Wrap("getEventType", type.error());
  }
  if (event.SpaceName().empty()) {
    reporter::R().Inc("EmptySpaceName");
    return Error(Code::kDataLoss, fmt::format("Empty space name for space ID {}, replicaset: {}, vclock: {}",
                                              event.SpaceID(), event.ReplicasetUUID(),
                                              VClockText(event.VClock())));
  }
  return OkStatus();
}

Result<int32_t> extractBucketID(const sdk::Event& event, const Spaces& spaces, const SpacesByID&) {
  // "_truncate" begins with "_", so its rows give -1 here. The unsigned test also drops ids below
  // 512 before the signed reading in IsUserSpace.
  if (event.SpaceID() < 512 || !IsUserSpace(event.SpaceID(), event.SpaceName())) return -1;
  auto type = getEventType(event);
  if (!type.ok()) return Error::Wrap("getEventType", type.error());
  // DELETE and UPDATE rows carry no bucket and get -1 without any look-up.
  if (*type != ::gxr::INSERT && *type != ::gxr::REPLACE && *type != ::gxr::UPSERT) return -1;
  auto space = spaces.find(event.SpaceName());
  if (space == spaces.end()) {
    return Error(Code::kFailedPrecondition, "failed to extract bucket_id: space not found");
  }
  auto field = space->second.Fields.find("bucket_id");
  if (field == space->second.Fields.end()) {
    log::L().Warn("Space", log::String("SpaceName", event.SpaceName()));
    for (const auto& [name, f] : space->second.Fields) {
      log::L().Warn("Field", log::String("Name", name), log::Uint("ID", f.ID));
    }
    return Error(Code::kFailedPrecondition, "failed to extract bucket_id: bucket field not found");
  }
  auto tuple = event.DecodeAfter2Tuple();
  if (!tuple.ok()) return Error::Wrap("failed to decode after tuple", tuple.error());
  // The field's ID indexes the decoded after tuple, so an ID of 5 needs at least 6 elements; with
  // exactly 5 it fails.
  if (field->second.ID >= tuple->size()) {
    return Error(Code::kDataLoss,
                 "failed to extract bucket_id: bucket field index is larger then length of tuple");
  }
  // Keeps the low 32 bits of the integer; a non-integer value fails in the converter.
  return Num2int32((*tuple)[field->second.ID]);
}

bool EventIsEmpty(const sdk::Event* event) {
  return event == nullptr || event->Type().empty() || event->ReplicasetUUID().empty();
}

Result<std::string> encodeOperations(const sdk::Event& event) {
  std::string buf;
  msgpack::Encoder enc(buf);
  const auto& ops = event.Updates();
  // An UPDATE or UPSERT with no operations is still encoded through EncodeOperations rather than
  // as nil.
  if (ops.empty() && event.Type() != sdk::kEventUpdate && event.Type() != sdk::kEventUpsert) {
    enc.WriteNil();
    return buf;
  }
  GXR_RETURN_IF_ERROR(sdk::EncodeOperations(ops, enc));
  return buf;
}

Result<::gxr::Event> SDKEvent2PBEvent(const sdk::Event& event, const Spaces& spaces,
                                      const SpacesByID& spaces_by_id) {
  GXR_RETURN_IF_ERROR_WRAP(checkEvent(event), "checkEvent");
  auto type = getEventType(event);
  if (!type.ok()) return Error::Wrap("getEventType", type.error());
  auto bucket = extractBucketID(event, spaces, spaces_by_id);
  if (!bucket.ok()) return Error::Wrap("extractBucketID", bucket.error());
  auto updates = encodeOperations(event);
  if (!updates.ok()) return Error::Wrap("unable to encode operations", updates.error());

  ::gxr::Event e;
  e.set_replicasetuuid(event.ReplicasetUUID());
  e.set_instanceuuid(event.InstanceUUID());
  e.set_replicauuid(event.ReplicaUUID());
  e.set_eventtype(*type);
  e.set_issnap(event.IsSnap());
  e.set_isresharding(event.IsResharding());
  e.set_isdml(event.IsDML());
  e.set_isddl(event.IsDDL());
  e.set_isextwal(event.IsExtWAL());
  e.set_instanceid(static_cast<int32_t>(event.InstanceID()));
  e.set_lsn(static_cast<int64_t>(event.LSN()));
  e.set_tsn(static_cast<int64_t>(event.TSN()));
  e.set_hastsn(event.HasTSN());
  e.set_startlsn(static_cast<int64_t>(event.StartLSN()));
  e.set_iscommit(event.IsCommit());
  e.mutable_vclock()->Add(event.VClock().begin(), event.VClock().end());
  e.set_waltimestamp(Nanos(event.WALTimestamp()));
  e.set_replicatimestamp(Nanos(event.ReplicaTimestamp()));
  // Narrowed to 32 bits, so a space id of 4294967295 goes on the wire as -1.
  e.set_spaceid(static_cast<int32_t>(static_cast<uint32_t>(event.SpaceID())));
  e.set_spacename(event.SpaceName());
  // Empty byte lists are the fields' defaults: left unset, they cost
  // nothing to build or to send.
  if (!event.PK().empty()) e.set_pk(event.PK());
  e.set_updatebaseindex(static_cast<uint32_t>(event.UpdateBaseIndex()));
  e.set_deleteindex(static_cast<uint32_t>(event.DeleteIndex()));
  // Always set, since encodeOperations yields at least the nil byte.
  e.set_updates(std::move(updates).value());
  if (!event.Before().empty()) e.set_before(event.Before());
  if (!event.After().empty()) e.set_after(event.After());
  // Set even when the value is -1, which marks a row without a bucket.
  e.set_bucketid(*bucket);
  return e;
}

}  // namespace gxr::utils
