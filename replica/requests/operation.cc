/*
 * Decodes the update operations of UPDATE and UPSERT rows from MessagePack and renders them as
 * debug text. DecodeOperations reads the outer array, or a nil, and has each Operation decode its
 * own 2-, 3- or 5-element array in place. String and OperationsString only read the fields that
 * decoding filled.
 */
#include "replica/requests/operation.h"

#include <fmt/format.h>

#include <algorithm>

namespace gxr::replica::requests {

std::string Operation::String() const {
  std::string out = "Operation{Operator: " + Operator + ", ";
  if (FieldType == FieldType::kNumber) {
    out += fmt::format("FieldNumber: {}, ", FieldNumber);
  } else if (FieldType == FieldType::kString) {
    out += "FieldString: " + FieldString + ", ";
  }
  // Position and Offset appear only for five-element operations, the only ones that set both
  // flags.
  if (PositionExist) out += fmt::format("Position: {}, ", Position);
  if (OffsetExist) out += fmt::format("Offset: {}, ", Offset);
  if (Value) out += "Value: " + Value->ToString() + ", ";
  // The text always ends with ", " here (the operator is always written).
  out.resize(out.size() - 2);
  out += '}';
  return out;
}

Status Operation::DecodeMsgpack(msgpack::Decoder& dec) {
  GXR_ASSIGN_OR_RETURN(uint32_t len, dec.ReadArrayHeader());
  // Checked before anything else is read, so a wrong length leaves the operation untouched and the
  // decoder just past the array header.
  if (len != 2 && len != 3 && len != 5) {
    return Error(Code::kInvalidArgument, fmt::format("unexpected operator array length: {}", len));
  }
  GXR_ASSIGN_OR_RETURN(Operator, dec.ReadStr());

  // The field's type is peeked, not read, so the branch can pick a fitting reader: text, byte
  // string, or an integer for every other type, which fails when the value is no integer.
  auto type = dec.PeekType();
  if (!type.ok()) return Error::Wrap("unable to peek a field code", type.error());
  if (msgpack::code::IsStr(*type)) {
    auto s = dec.ReadStr();
    if (!s.ok()) return Error::Wrap("unable to decode field string", s.error());
    FieldString = std::move(*s);
    FieldType = FieldType::kString;
  } else if (msgpack::code::IsBin(*type)) {
    auto s = dec.ReadBin();
    if (!s.ok()) return Error::Wrap("unable to decode field string from bytes", s.error());
    FieldString = std::move(*s);
    FieldType = FieldType::kString;
  } else {
    auto n = dec.ReadInt();
    if (!n.ok()) return Error::Wrap("unable to decode field number", n.error());
    FieldNumber = *n;
    FieldType = FieldType::kNumber;
  }

  // A splice carries position and offset before its operand, so they are read first; a length of 5
  // then also takes the operand below, since 5 >= 3.
  if (len == 5) {
    GXR_ASSIGN_OR_RETURN(Position, dec.ReadInt());
    PositionExist = true;
    GXR_ASSIGN_OR_RETURN(Offset, dec.ReadInt());
    OffsetExist = true;
  }
  if (len >= 3) {
    // The operand is taken once as raw bytes, which moves dec past it; a second decoder over those
    // bytes builds Value, and ValueRaw keeps a copy of the same bytes.
    GXR_ASSIGN_OR_RETURN(std::string_view raw, dec.Raw());
    msgpack::Decoder operand(raw);
    GXR_ASSIGN_OR_RETURN(msgpack::Value v, operand.ReadValue());
    Value = std::move(v);
    ValueRaw = raw;
  }
  return OkStatus();
}

Result<std::vector<Operation>> DecodeOperations(msgpack::Decoder& dec) {
  std::vector<Operation> ops;
  // A nil list yields an empty vector and consumes the nil; any other value must be an array.
  if (dec.TryReadNil()) return ops;
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
  // Grown as operations decode: a declared count is only a claim of the peer.
  ops.reserve(std::min<uint32_t>(n, 64));
  for (uint32_t i = 0; i < n; ++i) {
    // Each operation decodes straight into the new last element; on failure the error returns and
    // the operations decoded so far are dropped with ops.
    GXR_RETURN_IF_ERROR(ops.emplace_back().DecodeMsgpack(dec));
  }
  return ops;
}

std::string OperationsString(const std::vector<Operation>& ops) {
  std::string out = "[";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ' ';
    out += ops[i].String();
  }
  out += ']';
  return out;
}

}  // namespace gxr::replica::requests
