#pragma once
// Operation: one update operation of a replicated UPDATE or UPSERT row.
//
// An operation arrives as a MessagePack array of 2, 3 or 5 elements:
//   [operator, field]                      e.g. ["#", 2]            (delete)
//   [operator, field, operand]             e.g. ["=", "name", 5]
//   [operator, field, position, offset, operand]   e.g. [":", 3, 1, 2, "xy"] (splice)
// The field is a number (counted from the row's index base) or a name/path,
// given as text or as a byte string.
//
// Thread-safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "msgpack/decoder.h"
#include "msgpack/value.h"

namespace gxr::replica::requests {

// How an operation names its field.
enum class FieldType : int64_t {
  kNumber = 0,  // FieldNumber holds it
  kString = 1,  // FieldString holds it
};

struct Operation {
  std::string Operator;
  replica::requests::FieldType FieldType = replica::requests::FieldType::kNumber;
  int64_t FieldNumber = 0;  // set when FieldType is kNumber
  std::string FieldString;  // set when FieldType is kString
  // The operand; absent for two-element operations.
  std::optional<msgpack::Value> Value;
  // The operand's bytes as the row holds them (empty when absent).
  std::string ValueRaw;
  int64_t Position = 0;  // splice position (five-element operations)
  bool PositionExist = false;
  int64_t Offset = 0;  // splice length (five-element operations)
  bool OffsetExist = false;

  // "Operation{Operator: =, FieldNumber: 2, Value: 5}" (debug logs).
  std::string String() const;

  // Decodes one operation array. Lengths other than 2, 3 and 5 fail with
  // "unexpected operator array length: %d". On failure the operation is
  // partly filled.
  Status DecodeMsgpack(msgpack::Decoder& dec);
};

// Decodes a list of operations: an array of operation arrays, or nil (an
// empty list).
Result<std::vector<Operation>> DecodeOperations(msgpack::Decoder& dec);

// "[Operation{...} Operation{...}]".
std::string OperationsString(const std::vector<Operation>& ops);

}  // namespace gxr::replica::requests
