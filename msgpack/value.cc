/*
 * Implements the accessors, lookup, text form and equality of Value, a kind tag paired with a
 * variant where the signed integer kinds share int64_t, the unsigned kinds uint64_t, both float
 * kinds double, and str and bin std::string. Getters that return plain values abort on a kind
 * mismatch, while GetInt64 and GetUint64 convert across the two integer families and report range
 * errors as Results. AppendText recurses through arrays and maps to build the printed form that
 * ToString and the error messages use.
 */
#include "msgpack/value.h"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace gxr::msgpack {
namespace {

// The getters returning plain values have no error channel, so a kind mismatch ends the process.
[[noreturn]] void WrongKind() { std::abort(); }

// The message quotes the value's own text form, e.g. "msgpack: integer -3 does not fit uint64".
Error RangeError(const Value& v, std::string_view target) {
  return Error(Code::kOutOfRange,
               "msgpack: integer " + v.ToString() + " does not fit " + std::string(target));
}

// With single set, the double is narrowed back to float first, so a float32 prints the shortest
// digits that round-trip as a float: 0.1f shows 0.1, not 0.10000000149011612.
void AppendDouble(std::string& out, double d, bool single) {
  char buf[64];
  std::to_chars_result r = single ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(d))
                                  : std::to_chars(buf, buf + sizeof(buf), d);
  out.append(buf, r.ptr);
}

}  // namespace

bool Value::GetBool() const {
  if (kind_ != Kind::kBool) WrongKind();
  return std::get<bool>(v_);
}

// kInt and kInt8 to kInt64 all store int64_t (see AppendText), so one accessor serves every signed
// kind.
int64_t Value::signed_bits() const {
  if (!IsSignedInteger()) WrongKind();
  return std::get<int64_t>(v_);
}

uint64_t Value::unsigned_bits() const {
  if (!IsUnsignedInteger()) WrongKind();
  return std::get<uint64_t>(v_);
}

// Unsigned values convert only up to INT64_MAX: 2^63 fails with kOutOfRange, while a str or any
// other non-integer gives kInvalidArgument.
Result<int64_t> Value::GetInt64() const {
  if (IsSignedInteger()) return std::get<int64_t>(v_);
  if (IsUnsignedInteger()) {
    uint64_t u = std::get<uint64_t>(v_);
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return RangeError(*this, "int64");
    }
    return static_cast<int64_t>(u);
  }
  return Error(Code::kInvalidArgument, "msgpack: value " + ToString() + " is not an integer");
}

// Mirror of GetInt64: a signed 5 becomes 5, a signed -1 is out of range.
Result<uint64_t> Value::GetUint64() const {
  if (IsUnsignedInteger()) return std::get<uint64_t>(v_);
  if (IsSignedInteger()) {
    int64_t i = std::get<int64_t>(v_);
    if (i < 0) return RangeError(*this, "uint64");
    return static_cast<uint64_t>(i);
  }
  return Error(Code::kInvalidArgument, "msgpack: value " + ToString() + " is not an integer");
}

double Value::GetDouble() const {
  if (!IsFloat()) WrongKind();
  return std::get<double>(v_);
}

// Str and bin share the std::string alternative, so either kind reads through here.
const std::string& Value::GetString() const {
  if (kind_ != Kind::kStr && kind_ != Kind::kBin) WrongKind();
  return std::get<std::string>(v_);
}

const Value::Array& Value::GetArray() const {
  if (kind_ != Kind::kArray) WrongKind();
  return std::get<Array>(v_);
}

Value::Array& Value::GetArray() {
  if (kind_ != Kind::kArray) WrongKind();
  return std::get<Array>(v_);
}

const Value::Map& Value::GetMap() const {
  if (kind_ != Kind::kMap) WrongKind();
  return std::get<Map>(v_);
}

Value::Map& Value::GetMap() {
  if (kind_ != Kind::kMap) WrongKind();
  return std::get<Map>(v_);
}

const std::shared_ptr<const ExtValue>& Value::GetExt() const {
  if (kind_ != Kind::kExt) WrongKind();
  return std::get<std::shared_ptr<const ExtValue>>(v_);
}

const Value::RawExtData& Value::GetRawExt() const {
  if (kind_ != Kind::kRawExt) WrongKind();
  return std::get<RawExtData>(v_);
}

// Linear scan in map order that returns the first match; keys match by numeric value whatever
// their integer kind, so keys int8 7 and uint 7 both answer Find(7), and negative keys fail
// GetUint64 and are passed over.
const Value* Value::Find(uint64_t key) const {
  if (kind_ != Kind::kMap) return nullptr;
  for (const auto& [k, v] : std::get<Map>(v_)) {
    if (!k.IsInteger()) continue;
    Result<uint64_t> u = k.GetUint64();
    if (u.ok() && *u == key) return &v;
  }
  return nullptr;
}

// Only kStr keys match; a bin key holding the same bytes is ignored.
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kMap) return nullptr;
  for (const auto& [k, v] : std::get<Map>(v_)) {
    if (k.IsStr() && k.GetString() == key) return &v;
  }
  return nullptr;
}

std::string Value::ToString() const {
  std::string out;
  AppendText(out);
  return out;
}

void Value::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::kNil:
      out += "<nil>";
      return;
    case Kind::kBool:
      out += std::get<bool>(v_) ? "true" : "false";
      return;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      out += std::to_string(std::get<int64_t>(v_));
      return;
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      out += std::to_string(std::get<uint64_t>(v_));
      return;
    case Kind::kFloat:
      AppendDouble(out, std::get<double>(v_), true);
      return;
    case Kind::kDouble:
      AppendDouble(out, std::get<double>(v_), false);
      return;
    case Kind::kStr:
      out += std::get<std::string>(v_);
      return;
    // Each byte prints as an unsigned decimal, so bytes 01 ff show as [1 255].
    case Kind::kBin: {
      out += '[';
      bool first = true;
      for (unsigned char c : std::get<std::string>(v_)) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(c);
      }
      out += ']';
      return;
    }
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& v : std::get<Array>(v_)) {
        if (!first) out += ' ';
        first = false;
        v.AppendText(out);
      }
      out += ']';
      return;
    }
    // Strings are not quoted, so a map from 1 to "a" prints map[1:a].
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : std::get<Map>(v_)) {
        if (!first) out += ' ';
        first = false;
        k.AppendText(out);
        out += ':';
        v.AppendText(out);
      }
      out += ']';
      return;
    }
    case Kind::kExt:
      out += std::get<std::shared_ptr<const ExtValue>>(v_)->ToString();
      return;
    // Type 5 with payload 01 02 prints as {5 [1 2]}.
    case Kind::kRawExt: {
      const RawExtData& r = std::get<RawExtData>(v_);
      out += '{';
      out += std::to_string(r.type);
      out += " [";
      bool first = true;
      for (unsigned char c : r.data) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(c);
      }
      out += "]}";
      return;
    }
  }
}

// Kinds must match exactly, so int8 5 and uint 5 compare unequal; other kinds fall to variant
// equality, where doubles compare with ==.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == Value::Kind::kExt) {
    const auto& x = std::get<std::shared_ptr<const ExtValue>>(a.v_);
    const auto& y = std::get<std::shared_ptr<const ExtValue>>(b.v_);
    // Identical pointers short-circuit; otherwise the virtual Equals decides.
    return x == y || x->Equals(*y);
  }
  return a.v_ == b.v_;
}

}  // namespace gxr::msgpack
