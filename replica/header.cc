/*
 * Summarizes and decodes replication frame headers. Empty and String look only at the Exist flags.
 * ReadHeader sets each known key's value together with its flag and never clears a flag that is
 * already set.
 */
#include "replica/header.h"

#include <fmt/format.h>

#include "connector/constants.h"

namespace gxr::replica {

bool Header::Empty() const {
  return !CodeExist && !RequestIDExist && !ReplicaIDExist && !LsnExist && !TimestampExist &&
         !SchemaVersionExist && !GroupIDExist && !TsnExist && !FlagsExist && !StreamIDExist;
}

std::string Header::String() const {
  std::string out = "Header{";
  if (CodeExist) out += "Code: " + requests::ToString(Code) + ", ";
  if (RequestIDExist) out += fmt::format("RequestID: {}, ", RequestID);
  if (ReplicaIDExist) out += fmt::format("ReplicaID: {}, ", ReplicaID);
  if (LsnExist) out += fmt::format("Lsn: {}, ", Lsn);
  if (TimestampExist) out += fmt::format("Timestamp: {:.6f}, ", Timestamp);
  if (SchemaVersionExist) out += fmt::format("SchemaVersion: {}, ", SchemaVersion);
  if (GroupIDExist) out += fmt::format("GroupID: {}, ", GroupID);
  if (TsnExist) out += fmt::format("Tsn: {}, ", Tsn);
  if (FlagsExist) out += fmt::format("Flags: {}, ", Flags);
  if (StreamIDExist) out += fmt::format("StreamID: {}, ", StreamID);
  // "Header{" is 7 characters, so the trailing ", " is cut only when something was appended. An
  // empty header prints "Header{}".
  if (out.size() > 7) out.resize(out.size() - 2);
  out += '}';
  return out;
}

Status ReadHeader(msgpack::Decoder& dec, Header& h) {
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
  for (uint32_t i = 0; i < n; ++i) {
    GXR_ASSIGN_OR_RETURN(uint64_t key, dec.ReadUint());
    // The flag is set only after its value has been read, so a failed read leaves the flag false.
    auto read_uint = [&](uint64_t& value, bool& exist) -> Status {
      GXR_ASSIGN_OR_RETURN(value, dec.ReadUint());
      exist = true;
      return OkStatus();
    };
    switch (key) {
      case korvel::kKeyCode: {
        GXR_ASSIGN_OR_RETURN(uint64_t code, dec.ReadUint());
        // The code is stored as read, with no range check, so unknown codes pass through
        // unchanged.
        h.Code = static_cast<requests::Code>(code);
        h.CodeExist = true;
        break;
      }
      case korvel::kKeySync: GXR_RETURN_IF_ERROR(read_uint(h.RequestID, h.RequestIDExist)); break;
      case korvel::kKeyReplicaId: GXR_RETURN_IF_ERROR(read_uint(h.ReplicaID, h.ReplicaIDExist)); break;
      case korvel::kKeyLsn: GXR_RETURN_IF_ERROR(read_uint(h.Lsn, h.LsnExist)); break;
      case korvel::kKeyTimestamp: {
        // The timestamp is a float, so it cannot go through read_uint.
        GXR_ASSIGN_OR_RETURN(h.Timestamp, dec.ReadDouble());
        h.TimestampExist = true;
        break;
      }
      case korvel::kKeySchemaVersion: GXR_RETURN_IF_ERROR(read_uint(h.SchemaVersion, h.SchemaVersionExist)); break;
      case korvel::kKeyGroupId: GXR_RETURN_IF_ERROR(read_uint(h.GroupID, h.GroupIDExist)); break;
      case korvel::kKeyTsn: GXR_RETURN_IF_ERROR(read_uint(h.Tsn, h.TsnExist)); break;
      case korvel::kKeyFlags: GXR_RETURN_IF_ERROR(read_uint(h.Flags, h.FlagsExist)); break;
      case korvel::kKeyStreamId: GXR_RETURN_IF_ERROR(read_uint(h.StreamID, h.StreamIDExist)); break;
      // Skipping the value keeps the decoder on the next key. If a key appears twice, the later
      // value overwrites the earlier one.
      default: GXR_RETURN_IF_ERROR(dec.Skip()); break;
    }
  }
  return OkStatus();
}

}  // namespace gxr::replica
