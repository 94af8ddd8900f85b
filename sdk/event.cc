/*
 * Implements the CDCEvent decoders and the helpers behind them. decodeRawTuple reads the outer
 * array header and hands each element to ReadLoose. ReadLoose widens integers and floats to 64-bit
 * kinds and recurses into arrays and maps under a depth cap. The Decode methods wrap its errors,
 * and DecodeAfter2Map names values by the event's shared space schema. parseUpdates resolves
 * update operations to field names the same way, and WalTimeFromSeconds turns a header timestamp
 * into a nanosecond time point.
 */
#include "sdk/event.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "msgpack/decoder.h"

namespace gxr::sdk {
namespace {

namespace code = msgpack::code;

// One value, decoded loosely (see decodeRawTuple). Recursion is bounded by
// the decoder's depth limit.
Result<msgpack::Value> ReadLoose(msgpack::Decoder& dec, int depth) {
  GXR_ASSIGN_OR_RETURN(uint8_t c, dec.PeekType());
  // Unsigned encodings (uint8 to uint64) become Uint64. Positive fixints fall through to the
  // signed branch below and become Int64.
  if (c >= code::kUint8 && c <= code::kUint64) {
    GXR_ASSIGN_OR_RETURN(uint64_t u, dec.ReadUint());
    return msgpack::Value::Uint64(u);
  }
  if (code::IsInteger(c)) {  // fixints of either sign and int8..int64
    GXR_ASSIGN_OR_RETURN(int64_t i, dec.ReadInt());
    return msgpack::Value::Int64(i);
  }
  if (c == code::kFloat32 || c == code::kFloat64) {
    GXR_ASSIGN_OR_RETURN(double d, dec.ReadDouble());
    return msgpack::Value::Double(d);
  }
  if (code::IsArray(c) || code::IsMap(c)) {
    // The depth test runs after only a peek, so a too-deep container fails before its header is
    // consumed; decodeRawTuple starts elements at depth 1, counting the outer array as a level.
    if (depth >= msgpack::Decoder::kDefaultMaxDepth) {
      return gxr::Error(Code::kInvalidArgument,
                        fmt::format("msgpack: exceeded max depth of {}", msgpack::Decoder::kDefaultMaxDepth));
    }
    if (code::IsArray(c)) {
      GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
      msgpack::Value::Array arr;
      arr.reserve(n);  // the count was checked against the bytes that remain
      for (uint32_t i = 0; i < n; ++i) {
        GXR_ASSIGN_OR_RETURN(msgpack::Value v, ReadLoose(dec, depth + 1));
        arr.push_back(std::move(v));
      }
      return msgpack::Value(std::move(arr));
    }
    GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
    msgpack::Value::Map map;
    map.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      // Keys are read loosely as well, so a map may have keys of any type; entries keep wire order
      // and duplicate keys are all kept.
      GXR_ASSIGN_OR_RETURN(msgpack::Value k, ReadLoose(dec, depth + 1));
      GXR_ASSIGN_OR_RETURN(msgpack::Value v, ReadLoose(dec, depth + 1));
      map.emplace_back(std::move(k), std::move(v));
    }
    return msgpack::Value(std::move(map));
  }
  // nil, booleans, texts, byte strings and extensions: nothing to widen.
  return dec.ReadValue();
}

// Fallback name for a position without a schema field, e.g. position 3 gives "unknown_field_3" and
// a negative update position -1 gives "unknown_field_-1".
std::string UnknownField(int64_t position) { return fmt::format("unknown_field_{}", position); }

}  // namespace

Result<Tuple> decodeRawTuple(std::string_view raw) {
  msgpack::Decoder dec(raw);
  // Input that does not start with an array header fails here; bytes after the last element are
  // not examined.
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
  Tuple tuple;
  tuple.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    GXR_ASSIGN_OR_RETURN(msgpack::Value v, ReadLoose(dec, 1));
    tuple.push_back(std::move(v));
  }
  return tuple;
}

UpdateMap parseUpdates(uint64_t updateBaseIndex, const std::vector<Operation>& updates,
                       const SpaceSchema* spaceSchema) {
  UpdateMap out;
  for (const Operation& op : updates) {
    std::string name;
    // Operations that do not address a field by number carry their field name directly.
    if (op.FieldType != kFieldByNumber) {
      name = op.FieldString;
    } else {
      // Two's-complement difference: a base above the number gives a
      // negative position, which names no field.
      const auto position =
          static_cast<int64_t>(static_cast<uint64_t>(op.FieldNumber) - updateBaseIndex);
      const korvel::Field* field = nullptr;
      // Example: FieldNumber 5 with base 1 gives position 4, the fifth field. FieldNumber 0 with
      // base 1 gives -1, which skips the lookup. Positions above the uint32 range are also left
      // unresolved rather than truncated.
      if (spaceSchema != nullptr && position >= 0 &&
          position <= std::numeric_limits<uint32_t>::max()) {
        auto it = spaceSchema->find(static_cast<uint32_t>(position));
        if (it != spaceSchema->end()) field = &it->second;
      }
      name = field != nullptr ? field->name : UnknownField(position);
    }
    out.insert_or_assign(std::move(name), UpdateOperation{op.Operator, op.Value});
  }
  return out;
}

Time WalTimeFromSeconds(double seconds) {
  // NaN and infinities give the epoch (a default Time) instead of reaching the cast.
  if (!std::isfinite(seconds)) return Time{};
  // 2^63 is exact in a double; every rounded value below it fits int64.
  constexpr double kLimit = 9223372036854775808.0;
  // Rounds to the nearest nanosecond under the current rounding mode, e.g. 1.5 seconds gives
  // 1500000000 ns.
  const double ns = std::nearbyint(seconds * 1e9);
  // A finite input can still overflow to infinity when multiplied, and this bound rejects it; the
  // upper bound is exclusive because -2^63 fits int64 but 2^63 does not.
  if (!(ns >= -kLimit && ns < kLimit)) return Time{};
  return Time(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

Result<Tuple> CDCEvent::DecodePK2Tuple() const {
  auto tuple = decodeRawTuple(f_.pk);
  if (!tuple.ok()) return gxr::Error::Wrap("decodeRawTuple", tuple.error());
  return tuple;
}

Result<Tuple> CDCEvent::DecodeAfter2Tuple() const {
  // An event without a new tuple (a DELETE, say) is not an error here, so DecodeAfter2Map gives an
  // empty map for it.
  if (f_.after.empty()) return Tuple{};
  auto tuple = decodeRawTuple(f_.after);
  if (!tuple.ok()) return gxr::Error::Wrap("decodeRawTuple", tuple.error());
  return tuple;
}

Result<TupleMap> CDCEvent::DecodeAfter2Map() const {
  auto tuple = DecodeAfter2Tuple();
  if (!tuple.ok()) return gxr::Error::Wrap("DecodeAfter2Tuple", tuple.error());
  TupleMap out;
  // Values are moved out of the decoded tuple, which is dropped when the method returns.
  Tuple& values = tuple.value();
  for (size_t i = 0; i < values.size(); ++i) {
    std::string name;
    const korvel::Field* field = nullptr;
    if (f_.space_schema != nullptr) {
      // The lookup key is the tuple index, so the first value looks up field 0; with no schema
      // every value is named unknown_field_<i>.
      auto it = f_.space_schema->find(static_cast<uint32_t>(i));
      if (it != f_.space_schema->end()) field = &it->second;
    }
    name = field != nullptr ? field->name : UnknownField(static_cast<int64_t>(i));
    // If two positions resolve to the same field name, the later value replaces the earlier one.
    out.insert_or_assign(std::move(name), std::move(values[i]));
  }
  return out;
}

UpdateMap CDCEvent::DecodeUpdates2Map() const {
  // The raw pointer is only borrowed for the call; the event's shared reference keeps the map
  // alive meanwhile.
  return parseUpdates(f_.update_base_index, f_.updates, f_.space_schema.get());
}

}  // namespace gxr::sdk
