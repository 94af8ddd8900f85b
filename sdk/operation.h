#pragma once
// Operation: one update operation of an UPDATE or UPSERT change event, and
// the MessagePack map form in which operations travel between the gateway
// and the destination.
//
// The record has the nine fields of a replicated row's operation, in the
// same order and with the same meaning. Map form of one operation: a map of
// exactly nine entries keyed by the field names, in field order:
//   "Operator"      str
//   "FieldType"     int, always 0xd3 + 8 bytes (0 = by number, 1 = by name)
//   "FieldNumber"   int, always 0xd3 + 8 bytes (as the source row gave it)
//   "FieldString"   str
//   "Value"         the operand: its bytes as the source wrote them (a
//                   decimal keeps its scale, a float32 its width, an
//                   integer its encoding); an operation made without them
//                   is written in the generic encoding (nil when there is
//                   no operand)
//   "Position"      int, always 0xd3 + 8 bytes
//   "PositionExist" bool
//   "Offset"        int, always 0xd3 + 8 bytes
//   "OffsetExist"   bool
// A list of operations is an array of such maps; reading also takes nil as
// the empty list.
//
// Thread-safety: plain values.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "msgpack/decoder.h"
#include "msgpack/encoder.h"
#include "msgpack/value.h"

namespace gxr::sdk {

// Values of Operation::FieldType.
inline constexpr int64_t kFieldByNumber = 0;
inline constexpr int64_t kFieldByName = 1;

struct Operation {
  std::string Operator;
  int64_t FieldType = kFieldByNumber;
  int64_t FieldNumber = 0;   // set when FieldType is kFieldByNumber
  std::string FieldString;   // set when FieldType is kFieldByName
  msgpack::Value Value;      // the operand; nil for two-element operations
  int64_t Position = 0;      // splice position
  bool PositionExist = false;
  int64_t Offset = 0;        // splice length
  bool OffsetExist = false;
  // The operand's encoded bytes as the source wrote them; empty when the
  // operation was made from a value only. Written in place of Value.
  std::string ValueRaw;

  friend bool operator==(const Operation&, const Operation&) = default;

  // Appends the map form. Fails only when the operand cannot be encoded (an
  // extension value whose payload fails); the buffer may then hold part of
  // the map.
  Status EncodeMsgpack(msgpack::Encoder& enc) const;
  // Reads one map form. Keys may come in any order; unknown keys are
  // skipped, a nil value leaves its field at its zero value. On failure the
  // record is partly filled.
  Status DecodeMsgpack(msgpack::Decoder& dec);
};

// Appends an array of the operations' map forms (an empty list gives an
// empty array).
Status EncodeOperations(const std::vector<Operation>& ops, msgpack::Encoder& enc);
// Reads an array of map forms, or nil (the empty list).
Result<std::vector<Operation>> DecodeOperations(msgpack::Decoder& dec);

}  // namespace gxr::sdk
