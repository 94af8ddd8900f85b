/*
 * Turns one wire Event of the gateway into a change-capture record. NewEvent finds the event's
 * space by name and builds its field map with FieldMap, then hands off to NewEventWithFields. That
 * function checks the type through TypeOf and getVEVUVIEventType, decodes the MessagePack updates
 * and copies every wire field into a GXREvent. sdk::ConvertEvent then makes the final record
 * against the field map. GXREvent::String renders such an event as JSON.
 */
#include "src/internal/utils/event.h"

#include "base/base64.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "msgpack/decoder.h"
#include "sdk/convert.h"
#include "sdk/event_json.h"
#include "src/proto/event_type.h"

namespace gxr::utils {
namespace {

// Reads the value as signed nanoseconds since the epoch, so 0 is the epoch itself.
sdk::Time FromUnixNanos(int64_t ns) { return sdk::Time(std::chrono::nanoseconds(ns)); }

// Decodes the whole raw string with a fresh decoder. An empty string or a bad encoding comes back
// as the decoder's error.
Result<std::vector<sdk::Operation>> DecodeUpdates(const std::string& raw) {
  msgpack::Decoder dec(raw);
  return sdk::DecodeOperations(dec);
}

}  // namespace

Result<sdk::EventType> getVEVUVIEventType(int type) {
  switch (type) {
    case gxr::INSERT: return sdk::EventType(sdk::kEventInsert);
    case gxr::REPLACE: return sdk::EventType(sdk::kEventReplace);
    case gxr::UPDATE: return sdk::EventType(sdk::kEventUpdate);
    case gxr::DELETE: return sdk::EventType(sdk::kEventDelete);
    case gxr::UPSERT: return sdk::EventType(sdk::kEventUpsert);
    default:
      // The text uses EventTypeName, so a known enum value shows its name rather than its number.
      return Error(Code::kInvalidArgument, fmt::format("Wrong event type: {}", EventTypeName(type)));
  }
}

// A space without Fields gives an empty map, never a null one, so NewEvent never hits the null-map
// error of NewEventWithFields.
sdk::SpaceSchemaRef FieldMap(const klpusher::schema::Space& space) {
  auto fields = std::make_shared<sdk::SpaceSchema>();
  if (space.Fields) {
    for (const auto& [name, field] : *space.Fields) {
      // The key is the field's Index, narrowed to 32 bits. Two fields with the same Index leave
      // only the one that is visited last.
      const auto pos = static_cast<uint32_t>(field.Index);
      (*fields)[pos] = korvel::Field{pos, field.Name, field.Type};
    }
  }
  return fields;
}

namespace {

// The checks of the type, which come before the look-up of the space.
Result<sdk::EventType> TypeOf(const gxr::Event& ev) {
  // NOP and UNKNOWN are tested before the mapping so that they get their own texts. Other unmapped
  // types come back wrapped as "getVEVUVIEventType: Wrong event type: ...".
  if (ev.eventtype() == gxr::NOP) return Error(Code::kInvalidArgument, "NOP event");
  if (ev.eventtype() == gxr::UNKNOWN) return Error(Code::kInvalidArgument, "Unknown event type");
  Result<sdk::EventType> type = getVEVUVIEventType(ev.eventtype());
  if (!type.ok()) return Error::Wrap("getVEVUVIEventType", type.error());
  return type;
}

}  // namespace

Result<sdk::CDCEvent> NewEventWithFields(const gxr::Event& ev, const sdk::SpaceSchemaRef& fields) {
  Result<sdk::EventType> type = TypeOf(ev);
  if (!type.ok()) return type.error();
  // The type is checked before the map, so a bad type wins over a missing space.
  if (!fields) {
    return Error(Code::kNotFound, fmt::format("space {} not found in schema", ev.spacename()));
  }
  Result<std::vector<sdk::Operation>> updates = DecodeUpdates(ev.updates());
  if (!updates.ok()) return Error::Wrap("failed to decode updates", updates.error());

  GXREvent::Fields f;
  // The signed wire integers are cast to unsigned. A negative LSN of -1 becomes
  // 18446744073709551615.
  f.lsn = static_cast<uint64_t>(ev.lsn());
  f.tsn = static_cast<uint64_t>(ev.tsn());
  f.hasTSN = ev.hastsn();
  f.instanceID = static_cast<uint32_t>(ev.instanceid());
  f.instanceUUID = ev.instanceuuid();
  f.replicaUUID = ev.replicauuid();
  f.replicasetUUID = ev.replicasetuuid();
  f.eventType = std::move(type).value();
  f.isSnap = ev.issnap();
  f.isResharding = ev.isresharding();
  f.isDML = ev.isdml();
  f.isDDL = ev.isddl();
  f.isExtWAL = ev.isextwal();
  f.isCommit = ev.iscommit();
  f.vClock.assign(ev.vclock().begin(), ev.vclock().end());
  f.walTimestamp = FromUnixNanos(ev.waltimestamp());
  f.replicaTimestamp = FromUnixNanos(ev.replicatimestamp());
  f.spaceID = static_cast<uint32_t>(ev.spaceid());
  f.spaceName = ev.spacename();
  f.pk = ev.pk();
  f.updateBaseIndex = ev.updatebaseindex();
  f.deleteIndex = ev.deleteindex();
  // The encoded bytes are kept next to their decoded form; String prints the raw bytes.
  f.rawUpdates = ev.updates();
  f.updates = std::move(updates).value();
  f.before = ev.before();
  f.after = ev.after();
  return sdk::ConvertEvent(GXREvent(std::move(f)), fields);
}

Result<sdk::CDCEvent> NewEvent(const gxr::Event& ev, const Schema& schema) {
  Result<sdk::EventType> type = TypeOf(ev);
  if (!type.ok()) return type.error();
  auto it = schema.find(ev.spacename());
  if (it == schema.end()) {
    return Error(Code::kNotFound, fmt::format("space {} not found in schema", ev.spacename()));
  }
  // The field map is rebuilt from the space description on every call.
  return NewEventWithFields(ev, FieldMap(it->second));
}

std::string GXREvent::String() const {
  using nlohmann::json;
  auto times = [](sdk::Time t) { return sdk::internal::FormatRfc3339Nano(t, absl::UTCTimeZone()); };
  auto b64 = [](const std::string& s) { return Base64Encode(s); };
  try {
    json j = json::object();
    j["ReplicasetUUID"] = f_.replicasetUUID;
    j["InstanceUUID"] = f_.instanceUUID;
    j["ReplicaUUID"] = f_.replicaUUID;
    j["Type"] = f_.eventType;
    j["IsSnap"] = f_.isSnap;
    j["IsResharding"] = f_.isResharding;
    j["IsDML"] = f_.isDML;
    j["IsDDL"] = f_.isDDL;
    j["IsExtWAL"] = f_.isExtWAL;
    j["IsMaster"] = f_.isMaster;
    j["InstanceID"] = f_.instanceID;
    j["LSN"] = f_.lsn;
    j["TSN"] = f_.tsn;
    // StartLSN is written from the LSN, as the StartLSN accessor answers.
    j["StartLSN"] = f_.lsn;
    j["IsCommit"] = f_.isCommit;
    j["VClock"] = f_.vClock;
    j["WALTimestamp"] = times(f_.walTimestamp);
    j["ReplicaTimestamp"] = times(f_.replicaTimestamp);
    j["SDKTimestamp"] = times(f_.sdkTimestamp);
    j["SpaceID"] = f_.spaceID;
    j["Name"] = f_.spaceName;
    j["PK"] = b64(f_.pk);
    j["UpdateBaseIndex"] = f_.updateBaseIndex;
    j["DeleteIndex"] = f_.deleteIndex;
    j["Updates"] = b64(f_.rawUpdates);
    j["Before"] = b64(f_.before);
    j["After"] = b64(f_.after);
    return j.dump();
  } catch (const std::exception& e) {
    return fmt::format("failed to encode event as JSON: {}", e.what());
  }
}

}  // namespace gxr::utils
