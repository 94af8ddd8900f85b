/*
 * Writes and reads the MessagePack map form of update operations, singly and as arrays. Encoding
 * emits the nine keys in a fixed order and writes ValueRaw, when present, in place of Value, so
 * operand bytes from the source pass through unchanged. Decoding accepts keys in any order through
 * one dispatch loop and three nil-tolerant readers, and fills both Value and ValueRaw from the
 * operand. Re-encoding a decoded operation therefore emits the same operand bytes.
 */
#include "sdk/operation.h"

#include <string_view>

namespace gxr::sdk {
namespace {

constexpr std::string_view kKeyOperator = "Operator";
constexpr std::string_view kKeyFieldType = "FieldType";
constexpr std::string_view kKeyFieldNumber = "FieldNumber";
constexpr std::string_view kKeyFieldString = "FieldString";
constexpr std::string_view kKeyValue = "Value";
constexpr std::string_view kKeyPosition = "Position";
constexpr std::string_view kKeyPositionExist = "PositionExist";
constexpr std::string_view kKeyOffset = "Offset";
constexpr std::string_view kKeyOffsetExist = "OffsetExist";

// A nil reads as the zero value, as for every field of the map form.
Status ReadIntField(msgpack::Decoder& dec, int64_t& out) {
  if (dec.TryReadNil()) {
    out = 0;
    return OkStatus();
  }
  GXR_ASSIGN_OR_RETURN(out, dec.ReadInt());
  return OkStatus();
}

Status ReadBoolField(msgpack::Decoder& dec, bool& out) {
  if (dec.TryReadNil()) {
    out = false;
    return OkStatus();
  }
  GXR_ASSIGN_OR_RETURN(out, dec.ReadBool());
  return OkStatus();
}

Status ReadStrField(msgpack::Decoder& dec, std::string& out) {
  if (dec.TryReadNil()) {
    out.clear();
    return OkStatus();
  }
  GXR_ASSIGN_OR_RETURN(out, dec.ReadStr());
  return OkStatus();
}

}  // namespace

Status Operation::EncodeMsgpack(msgpack::Encoder& enc) const {
  // The count must match the nine key/value pairs written below; adding a field means changing
  // both.
  enc.WriteMapHeader(9);
  enc.WriteStr(kKeyOperator);
  enc.WriteStr(Operator);
  enc.WriteStr(kKeyFieldType);
  enc.WriteInt64(FieldType);
  enc.WriteStr(kKeyFieldNumber);
  enc.WriteInt64(FieldNumber);
  enc.WriteStr(kKeyFieldString);
  enc.WriteStr(FieldString);
  enc.WriteStr(kKeyValue);
  if (ValueRaw.empty()) {
    GXR_RETURN_IF_ERROR(enc.WriteValue(Value));
  } else {
    enc.WriteRaw(ValueRaw);
  }
  enc.WriteStr(kKeyPosition);
  enc.WriteInt64(Position);
  enc.WriteStr(kKeyPositionExist);
  enc.WriteBool(PositionExist);
  enc.WriteStr(kKeyOffset);
  enc.WriteInt64(Offset);
  enc.WriteStr(kKeyOffsetExist);
  enc.WriteBool(OffsetExist);
  return OkStatus();
}

Status Operation::DecodeMsgpack(msgpack::Decoder& dec) {
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
  // A key that appears twice is read twice, and the later value wins. A key that is absent leaves
  // its field as it was, so decoding into a reused Operation keeps the old values there.
  for (uint32_t i = 0; i < n; ++i) {
    GXR_ASSIGN_OR_RETURN(std::string_view key, dec.ReadStrView());
    if (key == kKeyOperator) {
      GXR_RETURN_IF_ERROR(ReadStrField(dec, Operator));
    } else if (key == kKeyFieldType) {
      GXR_RETURN_IF_ERROR(ReadIntField(dec, FieldType));
    } else if (key == kKeyFieldNumber) {
      GXR_RETURN_IF_ERROR(ReadIntField(dec, FieldNumber));
    } else if (key == kKeyFieldString) {
      GXR_RETURN_IF_ERROR(ReadStrField(dec, FieldString));
    } else if (key == kKeyValue) {
      // Raw takes the whole next encoded value, and a separate decoder reads Value from it while
      // ValueRaw keeps the exact bytes. For example, a float32 operand stays four bytes wide when
      // re-encoded, whatever the generic encoding would pick. A nil operand stores the nil
      // encoding as ValueRaw.
      GXR_ASSIGN_OR_RETURN(std::string_view raw, dec.Raw());
      msgpack::Decoder operand(raw);
      GXR_ASSIGN_OR_RETURN(Value, operand.ReadValue());
      ValueRaw = raw;
    } else if (key == kKeyPosition) {
      GXR_RETURN_IF_ERROR(ReadIntField(dec, Position));
    } else if (key == kKeyPositionExist) {
      GXR_RETURN_IF_ERROR(ReadBoolField(dec, PositionExist));
    } else if (key == kKeyOffset) {
      GXR_RETURN_IF_ERROR(ReadIntField(dec, Offset));
    } else if (key == kKeyOffsetExist) {
      GXR_RETURN_IF_ERROR(ReadBoolField(dec, OffsetExist));
    } else {
      // The value of an unknown key is skipped so that the decoder lands on the next key.
      GXR_RETURN_IF_ERROR(dec.Skip());
    }
  }
  return OkStatus();
}

Status EncodeOperations(const std::vector<Operation>& ops, msgpack::Encoder& enc) {
  enc.WriteArrayHeader(static_cast<uint32_t>(ops.size()));
  for (const Operation& op : ops) GXR_RETURN_IF_ERROR(op.EncodeMsgpack(enc));
  return OkStatus();
}

Result<std::vector<Operation>> DecodeOperations(msgpack::Decoder& dec) {
  std::vector<Operation> ops;
  // A nil in place of the array reads as the empty list.
  if (dec.TryReadNil()) return ops;
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
  ops.reserve(n);  // the count was checked against the bytes that remain
  for (uint32_t i = 0; i < n; ++i) {
    Operation op;
    // A failing element ends the read, and the operations decoded before it are dropped with the
    // vector.
    GXR_RETURN_IF_ERROR(op.DecodeMsgpack(dec));
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace gxr::sdk
