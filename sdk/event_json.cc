/*
 * Writes a CDCEvent as a one-line JSON object for debug logs. AppendJsonString escapes text,
 * passing valid UTF-8 through and replacing each invalid byte with U+FFFD. AppendValue turns
 * decoded MessagePack values into JSON recursively, and AppendMap sorts their keys.
 * FormatRfc3339Nano prints times. A small JsonObject writer places the commas while
 * CDCEvent::String emits fields in the fixed byte order of their key names. An operand that cannot
 * be written (NaN, infinity, an unsupported map key or excessive nesting) makes String return an
 * error text instead of JSON.
 */
#include "sdk/event_json.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"

namespace gxr::sdk {
namespace internal {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8SequenceLength(std::string_view s) {
  // The only caller passes a non-empty view whose first byte is 0x80 or more, so s[0] is in range.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  uint32_t cp;
  if (b0 < 0x80) return 1;
  // Lead bytes 0xc0 and 0xc1 fall to the reject branch because they could only start overlong
  // two-byte forms, and so do bytes from 0xf5 up.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; its lead byte and each trailing
  // continuation byte are later replaced one by one.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    // Examples: E0 80 80 decodes to 0 with length 3, an overlong form, and ED A0 80 decodes to
    // U+D800, a surrogate; both are rejected.
    return 0;
  }
  return len;
}

// Values encoded as float32 are narrowed back to float first, so fmt prints the shortest form of
// the single value, e.g. 0.1 rather than 0.10000000149011612.
void AppendDouble(std::string& out, double d, bool single) {
  if (single) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<float>(d));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", d);
  }
}

// Declared ahead because AppendMap and AppendValue call each other.
Status AppendValue(std::string& out, const msgpack::Value& v, int depth);

Status AppendMap(std::string& out, const msgpack::Value::Map& map, int depth) {
  // Keys are turned into text first so they can be sorted; integer keys become decimal text, e.g.
  // key 10 becomes "10".
  std::vector<std::pair<std::string, const msgpack::Value*>> entries;
  entries.reserve(map.size());
  for (const auto& [key, value] : map) {
    if (key.IsStr()) {
      entries.emplace_back(key.GetString(), &value);
    } else if (key.IsSignedInteger()) {
      entries.emplace_back(std::to_string(key.signed_bits()), &value);
    } else if (key.IsUnsignedInteger()) {
      entries.emplace_back(std::to_string(key.unsigned_bits()), &value);
    } else {
      // Any other key type fails the whole value before the opening brace of this map is written.
      return gxr::Error(Code::kInvalidArgument, "unsupported map key type");
    }
  }
  // Sorting by the byte order of the key text makes the output independent of wire order, e.g.
  // keys 10 and 9 print as "10" before "9"; stable_sort keeps duplicate keys in their wire order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, key);
    out.push_back(':');
    GXR_RETURN_IF_ERROR(AppendValue(out, *value, depth + 1));
  }
  out.push_back('}');
  return OkStatus();
}

Status AppendValue(std::string& out, const msgpack::Value& v, int depth) {
  // Decoded values are bounded by the decoder's depth; values built in code
  // could be deeper, and a text form is not worth a stack overflow.
  if (depth > 256) return gxr::Error(Code::kInvalidArgument, "value nested too deeply");
  using Kind = msgpack::Value::Kind;
  switch (v.kind()) {
    case Kind::kNil:
      out += "null";
      return OkStatus();
    case Kind::kBool:
      out += v.GetBool() ? "true" : "false";
      return OkStatus();
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      // Each signed width prints through signed_bits and each unsigned width through
      // unsigned_bits, so uint64 values above the int64 range keep their full value.
      fmt::format_to(std::back_inserter(out), "{}", v.signed_bits());
      return OkStatus();
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      fmt::format_to(std::back_inserter(out), "{}", v.unsigned_bits());
      return OkStatus();
    case Kind::kFloat:
    case Kind::kDouble: {
      const double d = v.GetDouble();
      // JSON has no token for NaN or infinity, so such values fail instead of being written.
      if (std::isnan(d)) return gxr::Error(Code::kInvalidArgument, "unsupported value: NaN");
      if (std::isinf(d)) {
        return gxr::Error(Code::kInvalidArgument,
                          d > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf");
      }
      AppendDouble(out, d, v.kind() == Kind::kFloat);
      return OkStatus();
    }
    case Kind::kStr:
      AppendJsonString(out, v.GetString());
      return OkStatus();
    case Kind::kBin:
      out.push_back('"');
      // Byte strings become quoted Base64 text.
      out += Base64Encode(v.GetString());
      out.push_back('"');
      return OkStatus();
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const msgpack::Value& e : v.GetArray()) {
        if (!first) out.push_back(',');
        first = false;
        GXR_RETURN_IF_ERROR(AppendValue(out, e, depth + 1));
      }
      out.push_back(']');
      return OkStatus();
    }
    case Kind::kMap:
      // The depth passes through unchanged; AppendMap adds one for each value it writes.
      return AppendMap(out, v.GetMap(), depth);
    case Kind::kExt:
    case Kind::kRawExt:
      // Extension values are written as a JSON string of their ToString text.
      AppendJsonString(out, v.ToString());
      return OkStatus();
  }
  return gxr::Error(Code::kInternal, "unknown value kind");
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A byte of 0x80 or more starts a UTF-8 check: a valid sequence is copied whole, while an
    // invalid lead byte becomes U+FFFD and scanning resumes at the next byte.
    if (c >= 0x80) {
      const size_t len = Utf8SequenceLength(text.substr(i));
      if (len == 0) {
        out += "\xef\xbf\xbd";  // U+FFFD
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string FormatRfc3339Nano(Time t, const absl::TimeZone& zone) {
  const absl::Time at = absl::FromChrono(t);
  // %E*S prints the seconds with only as many fraction digits as the time needs, up to nine.
  std::string text = absl::FormatTime("%Y-%m-%dT%H:%M:%E*S", at, zone);
  // A zero offset at that instant prints Z; otherwise %Ez appends the offset as, e.g., +03:00.
  if (zone.At(at).offset == 0) {
    text.push_back('Z');
  } else {
    text += absl::FormatTime("%Ez", at, zone);
  }
  return text;
}

// Nesting starts at depth 0; AppendValue rejects values nested more than 256 levels deep.
Status AppendJsonValue(std::string& out, const msgpack::Value& v) { return AppendValue(out, v, 0); }

}  // namespace internal

namespace {

// Writes one JSON object into a shared string. The constructor opens it, Key puts a comma before
// every member but the first, and Close ends it; after a bare Key the caller writes the value
// itself.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_.push_back('{'); }
  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);  // keys are fixed ASCII names
    out_ += "\":";
  }
  void Str(std::string_view key, std::string_view v) {
    Key(key);
    internal::AppendJsonString(out_, v);
  }
  void Bool(std::string_view key, bool v) {
    Key(key);
    out_ += v ? "true" : "false";
  }
  template <class N>
  void Num(std::string_view key, N v) {
    Key(key);
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }
  void Bytes(std::string_view key, const RawTuple& v) {
    Key(key);
    // Empty byte lists are unset, so they print as null rather than an empty string.
    if (v.empty()) {
      out_ += "null";
      return;
    }
    out_.push_back('"');
    out_ += Base64Encode(v);
    out_.push_back('"');
  }
  void TimeAt(std::string_view key, Time t, const absl::TimeZone& zone) {
    Key(key);
    out_.push_back('"');
    out_ += internal::FormatRfc3339Nano(t, zone);
    out_.push_back('"');
  }
  void Close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Each operation becomes an object with its keys in the order written here. An operand that cannot
// be written fails with a message naming its index, e.g. Updates[2].Value, and leaves the output
// partial.
Status AppendOperations(std::string& out, const std::vector<Operation>& ops) {
  out.push_back('[');
  for (size_t i = 0; i < ops.size(); ++i) {
    const Operation& op = ops[i];
    if (i > 0) out.push_back(',');
    JsonObject o(out);
    o.Str("Operator", op.Operator);
    o.Num("FieldType", op.FieldType);
    o.Num("FieldNumber", op.FieldNumber);
    o.Str("FieldString", op.FieldString);
    o.Key("Value");
    if (Status st = internal::AppendJsonValue(out, op.Value); !st.ok()) {
      return gxr::Error::Wrap(fmt::format("Updates[{}].Value", i), st.error());
    }
    o.Num("Position", op.Position);
    o.Bool("PositionExist", op.PositionExist);
    o.Num("Offset", op.Offset);
    o.Bool("OffsetExist", op.OffsetExist);
    o.Close();
  }
  out.push_back(']');
  return OkStatus();
}

}  // namespace

std::string CDCEvent::String() const {
  // The zone is read once, so all three timestamps use the same local zone.
  const absl::TimeZone zone = absl::LocalTimeZone();
  std::string out;
  // Base64 output is about four thirds of its input, so twice the raw byte-list sizes plus 512 for
  // the fixed keys covers most events without regrowth.
  out.reserve(512 + 2 * (f_.pk.size() + f_.before.size() + f_.after.size()));
  // Keys in byte order of their names.
  JsonObject o(out);
  o.Bytes("After", f_.after);
  o.Bytes("Before", f_.before);
  o.Key("Error");
  if (f_.err.has_value()) {
    // The error is written as its text form, not as an object.
    internal::AppendJsonString(out, f_.err->ToString());
  } else {
    out += "null";
  }
  o.Num("InstanceID", f_.instance_id);
  o.Str("InstanceUUID", f_.instance_uuid);
  o.Bool("IsCommit", f_.is_commit);
  o.Bool("IsDDL", f_.is_ddl);
  o.Bool("IsDML", f_.is_dml);
  o.Bool("IsExtWAL", f_.is_ext_wal);
  o.Bool("IsMaster", f_.is_master);
  o.Bool("IsResharding", f_.is_resharding);
  o.Bool("IsSnap", f_.is_snap);
  o.Num("LSN", f_.lsn);
  o.Bytes("PK", f_.pk);
  o.TimeAt("ReplicaTimestamp", f_.replica_timestamp, zone);
  o.Str("ReplicaUUID", f_.replica_uuid);
  o.Str("ReplicasetUUID", f_.replicaset_uuid);
  o.TimeAt("SDKTimestamp", f_.sdk_timestamp, zone);
  o.Num("SpaceID", f_.space_id);
  o.Str("SpaceName", f_.space_name);
  // StartLSN repeats the LSN.
  o.Num("StartLSN", f_.lsn);
  o.Num("TSN", f_.tsn);
  o.Str("Type", f_.event_type);
  o.Key("Updates");
  // An event without operations prints null, not an empty list.
  if (f_.updates.empty()) {
    out += "null";
  } else if (Status st = AppendOperations(out, f_.updates); !st.ok()) {
    // On failure the partly built JSON is dropped and a plain text naming the error is returned
    // instead.
    return fmt::format("failed to encode change event as JSON: {}", st.error().ToString());
  }
  o.Key("VClock");
  // An empty vclock is unset and prints null; otherwise its components print in order, e.g.
  // [0,10,0,7].
  if (f_.vclock.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < f_.vclock.size(); ++i) {
      if (i > 0) out.push_back(',');
      fmt::format_to(std::back_inserter(out), "{}", f_.vclock[i]);
    }
    out.push_back(']');
  }
  o.TimeAt("WALTimestamp", f_.wal_timestamp, zone);
  o.Close();
  return out;
}

}  // namespace gxr::sdk
