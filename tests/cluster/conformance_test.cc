// Runs the cases recorded from a real database server against the cluster
// double: each case sets up a fresh space, runs one operation (as code in
// the server's language, the way the recorder ran it) and compares the
// returned values, the error, whether a transaction was left open and the
// space's contents afterwards with what the server did.
#include <gtest/gtest.h>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cluster/node.h"

namespace gxr::testsupport {
namespace {

using json = nlohmann::json;
using Packer = ::msgpack::packer<::msgpack::sbuffer>;

// Cases the programs can never reach, with the reason.
const std::map<std::string, std::string>& SkipTable() {
  // A heap object that is never deleted, so the reference stays valid through static destruction.
  // Keys are matched against each case's "case" name; the values are reasons for readers only.
  static const auto* table = new std::map<std::string, std::string>{
      // What server-side code sees of a decimal or UUID argument: the
      // programs pass such values through and never inspect them.
      // A key stored through the C API with a non-minimal integer encoding:
      // the programs store only what the server's language encodes.
      {"get_after_non_minimal_pk", "reads a key stored with a non-minimal encoding through the C API"},
      // The server finds keys by their bytes: a key sent in another integer
      // width than the stored one is a different key. The programs send
      // keys exactly as the source stored them, so they never meet this.
      {"raw_replace_pk_found_by_different_encoding", "a key in another integer width is another key"},
      {"raw_insert_pk_duplicate_by_different_encoding", "a key in another integer width is another key"},
      {"arg_decimal", "decimal arguments are passed through, never inspected by the programs' code"},
      {"arg_uuid", "UUID arguments are passed through, never inspected by the programs' code"},
  };
  return *table;
}

// Operations through the server's C functions with exact MessagePack bytes.
bool RawKind(const std::string& kind) { return kind.rfind("raw_", 0) == 0; }

// Two lowercase hex digits per byte, high nibble first; for example, the byte 0xA3 becomes "a3".
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses Hex by reading pairs of digits. A trailing odd digit is dropped because the loop needs
// both characters, and std::stoi throws on a pair that is not hex.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Checks only the UTF-8 byte structure: the length class of each lead byte and the 10xxxxxx form
// of its continuation bytes. For example, 0xC3 0xA9 passes as one 2-byte sequence, and a lone 0x80
// fails as a lead byte.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte's top bits: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
    // and 11110xxx is 4; anything else gives 0 and the check fails.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the data also fails.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

// Decimal extension values: scale, then packed BCD digits and a sign nibble.
std::string DecimalText(std::string_view data) {
  ::msgpack::object_handle oh = ::msgpack::unpack(data.data(), data.size());
  // The unpack call in the block below moves off past the scale value, so the BCD digits are read
  // from there on.
  size_t off = 0;
  {
    // Length of the scale value.
    ::msgpack::unpack(data.data(), data.size(), off);
  }
  int64_t scale = oh.get().as<int64_t>();
  std::string digits;
  // Each byte gives two decimal digits, except the last, which gives only its high nibble because
  // its low nibble is the sign. For example, scale 2 and bytes 0x01 0x23 0x4c give "01234", then
  // "1234", then "12.34".
  for (size_t i = off; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    digits += static_cast<char>('0' + (b >> 4));
    if (i + 1 < data.size()) digits += static_cast<char>('0' + (b & 15));
  }
  // A sign nibble of 0x0d or 0x0b marks the value as negative; any other nibble leaves it
  // unsigned.
  unsigned sign = static_cast<unsigned char>(data.back()) & 15;
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  if (scale > 0) {
    auto sc = static_cast<size_t>(scale);
    // Pads with zeros so at least one digit stays before the point; for example, digits "5" with
    // scale 3 become "0005" and then "0.005".
    if (digits.size() <= sc) digits = std::string(sc - digits.size() + 1, '0') + digits;
    digits.insert(digits.size() - sc, ".");
  }
  return (sign == 0x0d || sign == 0x0b ? "-" : "") + digits;
}

// Inverse of DecimalText, packed as ext type 1, which ToTagged reads back as "$decimal". For
// example, "-12.34" gives scale 2, nibbles "1234d" padded to "01234d", and body bytes 0x02 0x01
// 0x23 0x4d.
void PackDecimal(Packer& pk, const std::string& text) {
  std::string s = text;
  bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
  size_t dot = s.find('.');
  int scale = 0;
  if (dot != std::string::npos) {
    scale = static_cast<int>(s.size() - dot - 1);
    s.erase(dot, 1);
  }
  // The sign letters 'c' and 'd' are themselves hex digits, so they turn into the final nibble in
  // the byte loop below.
  std::string nibbles = s + (neg ? 'd' : 'c');
  // An odd count of nibbles gets a leading zero so they fill whole bytes.
  if (nibbles.size() % 2 == 1) nibbles = "0" + nibbles;
  ::msgpack::sbuffer body;
  Packer bp(body);
  bp.pack_int(scale);
  std::string data(body.data(), body.size());
  for (size_t i = 0; i < nibbles.size(); i += 2) data += static_cast<char>(std::stoi(nibbles.substr(i, 2), nullptr, 16));
  // The ext length covers the packed scale plus the BCD bytes.
  pk.pack_ext(data.size(), 1);
  pk.pack_ext_body(data.data(), static_cast<uint32_t>(data.size()));
}

// Groups the 32 hex digits of the 16 bytes as 8-4-4-4-12.
std::string UuidText(std::string_view data) {
  std::string h = Hex(data);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// NaN and the infinities get fixed names. %.17g prints enough digits to read back the same double,
// so 0.1 becomes "0.10000000000000001" and 2.0 becomes "2".
std::string DoubleText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// A msgpack value as tagged JSON, in the recorder's conventions.
json ToTagged(const ::msgpack::object& o) {
  // 2^53 - 1 is the largest integer a JSON double holds exactly; larger magnitudes are kept as
  // decimal text under "$u64" or "$i64".
  constexpr uint64_t kSafe = 9007199254740991ULL;
  switch (o.type) {
    case ::msgpack::type::NIL:
      return nullptr;
    case ::msgpack::type::BOOLEAN:
      return o.via.boolean;
    case ::msgpack::type::POSITIVE_INTEGER:
      if (o.via.u64 <= kSafe) return o.via.u64;
      return json{{"$u64", std::to_string(o.via.u64)}};
    case ::msgpack::type::NEGATIVE_INTEGER:
      if (o.via.i64 >= -static_cast<int64_t>(kSafe)) return o.via.i64;
      return json{{"$i64", std::to_string(o.via.i64)}};
    // A single-precision value is always tagged, so it never reads as a double; msgpack-cxx hands
    // it over widened in f64.
    case ::msgpack::type::FLOAT32:
      return json{{"$float", DoubleText(o.via.f64)}};
    case ::msgpack::type::FLOAT64: {
      double d = o.via.f64;
      // Fractional finite doubles stay plain JSON numbers. Integral and non-finite ones get a text
      // tag, so 2.0 becomes {"$double": "2"} and NaN becomes {"$double": "nan"}.
      if (!std::isfinite(d) || d == std::floor(d)) return json{{"$double", DoubleText(d)}};
      return d;
    }
    case ::msgpack::type::STR: {
      std::string_view s(o.via.str.ptr, o.via.str.size);
      // JSON strings must be text, so a string that is not valid UTF-8 is carried as hex under
      // "$strhex".
      if (!ValidUtf8(s)) return json{{"$strhex", Hex(s)}};
      return std::string(s);
    }
    case ::msgpack::type::BIN:
      return json{{"$bin", Hex(std::string_view(o.via.bin.ptr, o.via.bin.size))}};
    case ::msgpack::type::ARRAY: {
      json a = json::array();
      for (uint32_t i = 0; i < o.via.array.size; ++i) a.push_back(ToTagged(o.via.array.ptr[i]));
      return a;
    }
    case ::msgpack::type::MAP: {
      // A JSON object is used only when every key is a string; otherwise the map becomes "$map", a
      // list of [key, value] pairs that keeps non-string keys.
      bool string_keys = true;
      for (uint32_t i = 0; i < o.via.map.size; ++i) string_keys = string_keys && o.via.map.ptr[i].key.type == ::msgpack::type::STR;
      if (string_keys) {
        json m = json::object();
        for (uint32_t i = 0; i < o.via.map.size; ++i) {
          m[o.via.map.ptr[i].key.as<std::string>()] = ToTagged(o.via.map.ptr[i].val);
        }
        return m;
      }
      json pairs = json::array();
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        pairs.push_back(json::array({ToTagged(o.via.map.ptr[i].key), ToTagged(o.via.map.ptr[i].val)}));
      }
      return json{{"$map", pairs}};
    }
    case ::msgpack::type::EXT: {
      std::string_view data(o.via.ext.data(), o.via.ext.size);
      if (o.via.ext.type() == 1) return json{{"$decimal", DecimalText(data)}};
      if (o.via.ext.type() == 2) return json{{"$uuid", UuidText(data)}};
      // Any other ext type is kept as [type, hex of its bytes].
      return json{{"$ext", {o.via.ext.type(), Hex(data)}}};
    }
  }
  // Reached only for a type not listed above.
  return "?";
}

// Brings equal values to one form: numbers in tags are reprinted, map pairs
// sorted.
json Canon(const json& v) {
  if (v.is_object()) {
    // Reparses and reprints the number so different spellings of one value match; for example,
    // "2.0" and "2" both become "2".
    if (v.size() == 1 && (v.contains("$double") || v.contains("$float"))) {
      std::string key = v.contains("$double") ? "$double" : "$float";
      return json{{key, DoubleText(std::strtod(v[key].get<std::string>().c_str(), nullptr))}};
    }
    // Each pair is canonicalised and dumped to a string, and the strings are sorted, so pair order
    // no longer matters; both sides of a comparison go through Canon.
    if (v.size() == 1 && v.contains("$map")) {
      std::vector<std::string> pairs;
      for (const auto& p : v["$map"]) pairs.push_back(Canon(p).dump());
      std::sort(pairs.begin(), pairs.end());
      return json{{"$map", pairs}};
    }
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Canon(it.value());
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(Canon(e));
    return out;
  }
  // Plain floats and integers go into distinct wrappers, so an integer and a float of the same
  // value no longer compare equal.
  if (v.is_number_float()) return json{{"plain", DoubleText(v.get<double>())}};
  if (v.is_number()) return json{{"int", v.dump()}};
  return v;
}

// msgpack-cxx packs an integral float as an integer: floats are written
// byte by byte into the packer's buffer.
void PackFloatBytes(::msgpack::sbuffer& buf, double d, bool single) {
  // Writes the msgpack float32 (0xca) or float64 (0xcb) marker, then the IEEE bits in big-endian
  // order, straight into the buffer that the caller's Packer also appends to, so the output stays
  // in call order.
  char bytes[9];
  if (single) {
    float f = static_cast<float>(d);
    uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    bytes[0] = static_cast<char>(0xca);
    for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<char>(bits >> (24 - 8 * i));
    buf.write(bytes, 5);
    return;
  }
  uint64_t bits = 0;
  std::memcpy(&bits, &d, 8);
  bytes[0] = static_cast<char>(0xcb);
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  buf.write(bytes, 9);
}

// Tagged JSON to msgpack (arguments of eval cases).
void PackTagged(::msgpack::sbuffer& buf, const json& v) {
  // Each call, including the recursive ones, makes a Packer over the same buffer, so nested values
  // are appended in order.
  Packer pk(buf);
  if (v.is_null()) {
    pk.pack_nil();
  } else if (v.is_boolean()) {
    pk.pack(v.get<bool>());
  } else if (v.is_number_unsigned()) {
    pk.pack_uint64(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    pk.pack_int64(v.get<int64_t>());
  } else if (v.is_number_float()) {
    // A plain JSON float is always written as float64 bytes, even when it is integral.
    PackFloatBytes(buf, v.get<double>(), false);
  } else if (v.is_string()) {
    pk.pack(v.get<std::string>());
  } else if (v.is_array()) {
    pk.pack_array(static_cast<uint32_t>(v.size()));
    for (const auto& e : v) PackTagged(buf, e);
  } else if (v.contains("$double")) {
    PackFloatBytes(buf, std::strtod(v["$double"].get<std::string>().c_str(), nullptr), false);
  } else if (v.contains("$float")) {
    PackFloatBytes(buf, std::strtod(v["$float"].get<std::string>().c_str(), nullptr), true);
  } else if (v.contains("$u64")) {
    pk.pack_uint64(std::stoull(v["$u64"].get<std::string>()));
  } else if (v.contains("$i64")) {
    pk.pack_int64(std::stoll(v["$i64"].get<std::string>()));
  } else if (v.contains("$bin")) {
    std::string b = Unhex(v["$bin"].get<std::string>());
    pk.pack_bin(static_cast<uint32_t>(b.size()));
    pk.pack_bin_body(b.data(), static_cast<uint32_t>(b.size()));
  } else if (v.contains("$strhex")) {
    std::string b = Unhex(v["$strhex"].get<std::string>());
    pk.pack_str(static_cast<uint32_t>(b.size()));
    pk.pack_str_body(b.data(), static_cast<uint32_t>(b.size()));
  } else if (v.contains("$decimal")) {
    PackDecimal(pk, v["$decimal"].get<std::string>());
  } else if (v.contains("$uuid")) {
    // Removing the hyphens leaves 32 hex digits, which unhex to the 16 bytes of the ext type 2
    // body.
    std::string hex = v["$uuid"].get<std::string>();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    std::string b = Unhex(hex);
    pk.pack_ext(16, 2);
    pk.pack_ext_body(b.data(), 16);
  } else if (v.contains("$map")) {
    pk.pack_map(static_cast<uint32_t>(v["$map"].size()));
    for (const auto& p : v["$map"]) {
      PackTagged(buf, p[0]);
      PackTagged(buf, p[1]);
    }
  } else {
    // An untagged object is packed as a string-keyed map in the order the json object iterates its
    // keys.
    pk.pack_map(static_cast<uint32_t>(v.size()));
    for (auto it = v.begin(); it != v.end(); ++it) {
      pk.pack(it.key());
      PackTagged(buf, it.value());
    }
  }
}

// Quotes any bytes as a Lua string: letters, digits, space, '_', '-' and '.' stay as they are, and
// every other byte becomes a three-digit decimal escape. For example, a"b becomes "a\034b". The
// fixed width stops a literal digit that follows from being read as part of the escape.
std::string LuaString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03u", c);
    out += (std::isalnum(c) || c == ' ' || c == '_' || c == '-' || c == '.') ? std::string(1, static_cast<char>(c)) : buf;
  }
  return out + "\"";
}

// Tagged JSON as a value written in the server's language, the way the
// recorder passed operation data: doubles and floats as explicit casts,
// big integers as 64-bit literals, nulls as box.NULL.
std::string LuaLiteral(const json& v) {
  if (v.is_null()) return "box.NULL";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Integers are printed as they are; ones beyond 2^53 arrive as "$u64" or "$i64" tags and are
  // handled below.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return DoubleText(v.get<double>());
  if (v.is_string()) return LuaString(v.get<std::string>());
  if (v.is_array()) {
    std::string out = "{";
    // Lua allows the trailing comma that this leaves in the table constructor.
    for (const auto& e : v) out += LuaLiteral(e) + ", ";
    return out + "}";
  }
  // Returns the tag's text, or an empty string when the tag is absent.
  auto tagged = [&](const char* tag) { return v.contains(tag) ? v[tag].get<std::string>() : std::string(); };
  if (v.contains("$double")) {
    std::string t = tagged("$double");
    // Lua has no literal for NaN or infinity, so they are written as the divisions 0/0, 1/0 and
    // -1/0.
    std::string num = t == "nan" ? "0/0" : t == "inf" ? "1/0" : t == "-inf" ? "-1/0" : t;
    return "require('ffi').cast('double', " + num + ")";
  }
  if (v.contains("$float")) return "require('ffi').new('float', " + tagged("$float") + ")";
  // The ULL and LL suffixes make LuaJIT read the number as a 64-bit integer.
  if (v.contains("$u64")) return tagged("$u64") + "ULL";
  if (v.contains("$i64")) {
    std::string t = tagged("$i64");
    // 9223372036854775808LL does not fit in a signed 64-bit integer before it is negated, so the
    // minimum is built as -9223372036854775807 - 1.
    if (t == "-9223372036854775808") return "(-9223372036854775807LL - 1)";
    return t + "LL";
  }
  if (v.contains("$decimal")) return "require('decimal').new('" + tagged("$decimal") + "')";
  if (v.contains("$uuid")) return "require('uuid').fromstr('" + tagged("$uuid") + "')";
  // Every other object becomes a table whose metatable marks it as a map for the server's
  // serializer.
  std::string out = "setmetatable({";
  for (auto it = v.begin(); it != v.end(); ++it) out += "[" + LuaString(it.key()) + "] = " + LuaLiteral(it.value()) + ", ";
  return out + "}, {__serialize = 'map'})";
}

std::string SpaceRef(const std::string& name) { return "box.space[" + LuaString(name) + "]"; }

std::string IndexRef(const json& op) {
  // Uses index 0 when the operation names none; a name or a number from the case is written
  // through LuaLiteral.
  std::string index = op.contains("index") ? LuaLiteral(op["index"]) : "0";
  return SpaceRef(op["space"].get<std::string>()) + ".index[" + index + "]";
}

// The code of one data operation.
std::string OpCode(const json& op) {
  std::string kind = op["kind"].get<std::string>();
  // Uses an empty name when "space" is absent, as with begin, commit and rollback, whose code
  // never uses it.
  std::string space = SpaceRef(op.value("space", std::string()));
  if (kind == "insert" || kind == "replace") return space + ":" + kind + "(" + LuaLiteral(op["tuple"]) + ")";
  if (kind == "upsert") return space + ":upsert(" + LuaLiteral(op["tuple"]) + ", " + LuaLiteral(op["ops"]) + ")";
  if (kind == "update") return IndexRef(op) + ":update(" + LuaLiteral(op["key"]) + ", " + LuaLiteral(op["ops"]) + ")";
  if (kind == "delete" || kind == "get") return IndexRef(op) + ":" + kind + "(" + LuaLiteral(op["key"]) + ")";
  if (kind == "select") {
    std::string opts = op.contains("opts") ? LuaLiteral(op["opts"]) : "nil";
    return IndexRef(op) + ":select(" + LuaLiteral(op["key"]) + ", " + opts + ")";
  }
  if (kind == "truncate") return space + ":truncate()";
  if (kind == "begin") return "box.begin()";
  if (kind == "commit") return "box.commit()";
  if (kind == "rollback") return "box.rollback()";
  // An unknown kind fails the case, and the code it returns raises an error when evaluated.
  ADD_FAILURE() << "unknown op kind " << kind;
  return "error('unknown op')";
}

// The template for operation cases. %BODY% runs inside a pcall. step() records each transaction
// step, and a caught step runs under its own pcall. An uncaught step's error ends the body. Any
// transaction still open is noted and rolled back, so the shared node starts the next case clean.
// Nil results become box.NULL so positions are kept, and select('#') counts trailing nils. The
// template returns in_txn, err, the results and the steps.
const char* kHarness = R"lua(
local function errinfo(e)
  if type(e) == 'table' and e.code ~= nil then
    return setmetatable({code = e.code, type = e.type, message = e.message}, {__serialize = 'map'})
  end
  return setmetatable({code = box.NULL, type = 'LuaError(' .. type(e) .. ')', message = tostring(e)}, {__serialize = 'map'})
end
local steps = {}
local function step(i, caught, f)
  if caught then
    local ok, e = pcall(f)
    local s = {step = i, ok = ok}
    if not ok then s.error = errinfo(e) end
    steps[#steps + 1] = setmetatable(s, {__serialize = 'map'})
  else
    f()
    steps[#steps + 1] = setmetatable({step = i, ok = true}, {__serialize = 'map'})
  end
end
local r = {n = 0}
local function pack(...) return {n = select('#', ...), ...} end
r = pack(pcall(function() %BODY% end))
local in_txn = box.is_in_txn()
if in_txn then box.rollback() end
local err = box.NULL
if not r[1] then err = errinfo(r[2]) end
local res = setmetatable({}, {__serialize = 'seq'})
for i = 2, r.n do res[i - 1] = r[i] == nil and box.NULL or r[i] end
return in_txn, err, res, setmetatable({steps = setmetatable(steps, {__serialize = 'seq'})}, {__serialize = 'map'})
)lua";

std::string Harness(const std::string& body) {
  std::string code = kHarness;
  // 6 is the length of "%BODY%", which appears once in the template.
  code.replace(code.find("%BODY%"), 6, body);
  return code;
}

// Builds the code that creates the case's space, its format and its indexes, and then fills it
// from the recorded tuples.
std::string SetupCode(const json& setup) {
  std::string name = setup["space"].get<std::string>();
  std::string code = "local s = box.schema.space.create(" + LuaString(name) + ", {format = {";
  for (const auto& f : setup["format"]) {
    code += "{name = " + LuaString(f["name"].get<std::string>()) + ", type = " + LuaString(f["type"].get<std::string>());
    if (f.contains("is_nullable")) code += std::string(", is_nullable = ") + (f["is_nullable"].get<bool>() ? "true" : "false");
    code += "}, ";
  }
  code += "}}) ";
  for (const auto& i : setup["indexes"]) {
    code += "s:create_index(" + LuaString(i["name"].get<std::string>()) + ", {type = " + LuaString(i["type"].get<std::string>()) +
            ", unique = " + (i["unique"].get<bool>() ? "true" : "false") + ", parts = {";
    for (const auto& p : i["parts"]) {
      code += "{" + p["field"].dump() + ", " + LuaString(p["type"].get<std::string>());
      if (p.contains("is_nullable")) code += std::string(", is_nullable = ") + (p["is_nullable"].get<bool>() ? "true" : "false");
      code += "}, ";
    }
    code += "}}) ";
  }
  // With recorded bytes, the tuples go in through box_insert, reading from a pointer into the Lua
  // string; the early return means any "tuples" list is not used.
  if (setup.contains("tuples_msgpack")) {
    // Stored with their recorded bytes (binary values have no literal in
    // the server's language).
    code += std::string(kDeclareCFunctions) + "local ffi = require('ffi') ";
    for (const auto& t : setup["tuples_msgpack"]) {
      code += "do local b = " + LuaString(Unhex(t.get<std::string>())) +
              " local p = ffi.cast('const char *', b) "
              "if ffi.C.box_insert(s.id, p, p + #b, nil) ~= 0 then error(box.error.last()) end end ";
    }
    return code;
  }
  // A setup without "tuples" creates an empty space.
  for (const auto& t : setup.value("tuples", json::array())) code += "s:insert(" + LuaLiteral(t) + ") ";
  return code;
}

// The code of an operation through a C function: the recorded bytes of the
// tuple or key, the operation list encoded from the case; answers nothing.
std::string RawOpCode(const json& op) {
  // The tuple or key comes from the recorded bytes as the Lua string b. The update operations are
  // packed from the case's tagged JSON and embedded as the string ops.
  std::string kind = op["kind"].get<std::string>();
  std::string code = std::string(kDeclareCFunctions) + "local ffi = require('ffi') local C = ffi.C "
                     "local function p(s) return ffi.cast('const char *', s) end "
                     "local b = " + LuaString(Unhex(op["msgpack"].get<std::string>())) + " ";
  if (op.contains("ops")) {
    ::msgpack::sbuffer ops;
    PackTagged(ops, op["ops"]);
    code += "local ops = " + LuaString(std::string(ops.data(), ops.size())) + " ";
  }
  std::string space = "box.space[" + LuaString(op["space"].get<std::string>()) + "].id";
  // index_base defaults to 1 when the case gives none.
  std::string base = std::to_string(op.value("index_base", 1));
  std::string call;
  if (kind == "raw_insert" || kind == "raw_replace") {
    // Removing the four-character "raw_" prefix leaves "insert" or "replace" as the C function's
    // suffix.
    call = "C.box_" + kind.substr(4) + "(" + space + ", p(b), p(b) + #b, nil)";
  } else if (kind == "raw_update") {
    call = "C.box_update(" + space + ", " + op.value("index", json(0)).dump() + ", p(b), p(b) + #b, p(ops), p(ops) + #ops, " +
           base + ", nil)";
  } else if (kind == "raw_upsert") {
    call = "C.box_upsert(" + space + ", 0, p(b), p(b) + #b, p(ops), p(ops) + #ops, " + base + ", nil)";
  } else {
    ADD_FAILURE() << "unknown raw op kind " << kind;
  }
  // A nonzero return raises the server's last error, so Eval reports it as a failed outcome.
  return code + "if " + call + " ~= 0 then error(box.error.last()) end";
}

// The encoded elements of a msgpack array, each with its bytes as sent.
std::vector<std::string> Elements(std::string_view array) {
  // Reads only the array header itself: fixarray 0x90–0x9f, or array16/array32 with a big-endian
  // count. It then lets msgpack::unpack step over each element so that each element's original
  // bytes are kept. For example, 0x92 0x01 0xa1 0x61 gives "\x01" and "\xa1\x61". Any other first
  // byte gives an empty list.
  std::vector<std::string> out;
  if (array.empty()) return out;
  auto c = static_cast<unsigned char>(array[0]);
  size_t count = 0;
  size_t off = 1;
  // Reads the len bytes of the count that follow the marker byte.
  auto be = [&](size_t len) {
    size_t v = 0;
    for (size_t i = 0; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(array[1 + i]);
    return v;
  };
  if (c >= 0x90 && c <= 0x9f) {
    count = c & 0x0f;
  } else if (c == 0xdc) {
    count = be(2);
    off = 3;
  } else if (c == 0xdd) {
    count = be(4);
    off = 5;
  } else {
    return out;
  }
  for (size_t i = 0; i < count; ++i) {
    size_t start = off;
    ::msgpack::unpack(array.data(), array.size(), off);
    out.emplace_back(array.substr(start, off - start));
  }
  return out;
}

// Decodes only the first msgpack object in data.
json DataToTagged(const std::string& data) {
  ::msgpack::object_handle oh = ::msgpack::unpack(data.data(), data.size());
  return ToTagged(oh.get());
}

json ErrorJson(const Outcome& out) {
  json e;
  // The code is recorded only for ClientError; every other type gets null.
  e["code"] = out.error_type == "ClientError" ? json(out.code) : json(nullptr);
  e["type"] = out.error_type;
  e["message"] = out.message;
  return e;
}

void ExpectSameError(const json& want, const json& got, const std::string& where) {
  EXPECT_EQ(want["code"], got["code"]) << where << " got " << got.dump();
  EXPECT_EQ(want["type"], got["type"]) << where << " got " << got.dump();
  std::string msg = want["message"].get<std::string>();
  // Where the recording has "0x<addr>", only the text up to and including "0x" is compared. For
  // example, "bad at 0x<addr>" compares its first 9 characters.
  if (size_t at = msg.find("0x<addr>"); at != std::string::npos) {
    EXPECT_EQ(got["message"].get<std::string>().substr(0, at + 2), msg.substr(0, at + 2)) << where;
  } else {
    EXPECT_EQ(want["message"], got["message"]) << where;
  }
}

struct Case {
  json data;
  std::string Name() const { return data["group"].get<std::string>() + "/" + data["case"].get<std::string>(); }
};

// The first non-empty line is a header and is skipped. Each later non-empty line is one JSON case,
// and json::parse throws on a malformed one.
std::vector<Case> LoadCases() {
  std::ifstream in(GXR_SERVER_CASES);
  EXPECT_TRUE(in.good()) << "cannot read " << GXR_SERVER_CASES;
  std::vector<Case> cases;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (header) {
      header = false;
      continue;
    }
    cases.push_back({json::parse(line)});
  }
  return cases;
}

// Runs an operation case on `node`, emptied of every space first.
void RunOpCase(Node& node, const Case& c) {
  const json& d = c.data;
  const json& op = d["op"];
  std::string kind = op["kind"].get<std::string>();
  // A previous case may have left the shared node read-only, which must not carry over into the
  // drops and setup below.
  node.SetReadOnly(false);
  // box.space lists each space under both its id and its name, so only numeric keys are visited,
  // to drop each space once.
  Outcome reset = node.Eval("for id, s in pairs(box.space) do if type(id) == 'number' then s:drop() end end");
  ASSERT_TRUE(reset.ok) << reset.message;
  if (d.contains("setup")) {
    Outcome setup = node.Eval(SetupCode(d["setup"]));
    ASSERT_TRUE(setup.ok) << c.Name() << ": setup failed: " << setup.message;
  }
  // The one case recorded against a read-only server.
  if (d["case"] == "insert_when_read_only") node.SetReadOnly(true);

  json got_result, got_error, got_steps;
  bool got_in_txn = false;
  // Raw cases compare only the error and whether a transaction was left open.
  if (RawKind(kind)) {
    // What the C function answers in its result argument is not compared.
    Outcome out = node.Eval(RawOpCode(op));
    got_in_txn = out.txn_open_at_end;
    if (!out.ok) got_error = ErrorJson(out);
  } else if (kind == "eval") {
    ::msgpack::sbuffer args;
    Packer pk(args);
    // The arguments are packed as one msgpack array and passed to Eval alongside the code.
    PackTagged(args, op.value("args", json::array()));
    Outcome out = node.Eval(op["code"].get<std::string>(), std::string_view(args.data(), args.size()));
    got_in_txn = out.txn_open_at_end;
    if (out.ok) {
      got_result = DataToTagged(out.data);
    } else if (!(got_in_txn && out.code == 30)) {
      got_error = ErrorJson(out);
    }
  } else {
    std::string body;
    // Each step is numbered from 1 and runs caught or uncaught according to its "pcall" flag. The
    // result compared for a transaction is the steps list, not return values.
    if (kind == "txn") {
      int i = 0;
      for (const auto& s : op["steps"]) {
        ++i;
        body += "step(" + std::to_string(i) + ", " + (s.value("pcall", false) ? "true" : "false") + ", function() " +
                OpCode(s) + " end) ";
      }
    } else {
      body = "return " + OpCode(op);
    }
    Outcome out = node.Eval(Harness(body));
    ASSERT_TRUE(out.ok) << c.Name() << ": harness failed: " << out.message;
    // The harness's four return values arrive as one array: [in_txn, error, results, steps].
    json all = DataToTagged(out.data);
    got_in_txn = all[0].get<bool>();
    if (!all[1].is_null()) got_error = all[1];
    got_result = kind == "txn" ? all[3] : all[2];
  }

  std::string where = c.Name();
  // result_encode_error takes precedence over a recorded error.
  if (d.contains("result_encode_error")) {
    ASSERT_FALSE(got_error.is_null()) << where;
    ExpectSameError(d["result_encode_error"], got_error, where);
  } else if (d.contains("error")) {
    ASSERT_FALSE(got_error.is_null()) << where << " expected an error, got " << got_result.dump();
    ExpectSameError(d["error"], got_error, where);
  } else {
    EXPECT_TRUE(got_error.is_null()) << where << " unexpected error " << got_error.dump();
  }
  // Transactions compare their steps even when the case recorded an error; other kinds compare
  // results only when no error was recorded, and raw kinds never do.
  if (d.contains("result") && !RawKind(kind) && (kind == "txn" || !d.contains("error"))) {
    EXPECT_EQ(Canon(d["result"]), Canon(got_result)) << where << "\n want " << d["result"].dump() << "\n got  " << got_result.dump();
  }
  EXPECT_EQ(d.value("in_txn_when_request_ended", false), got_in_txn) << where;
  if (d.contains("after") && !d["after"].is_null() && d.contains("setup")) {
    Outcome after = node.Eval("return " + SpaceRef(d["setup"]["space"].get<std::string>()) + ":select({}, {iterator = 'ALL'})");
    ASSERT_TRUE(after.ok) << where << ": " << after.message;
    // The first returned value holds the rows of the select.
    json rows = DataToTagged(after.data)[0];
    EXPECT_EQ(Canon(d["after"]), Canon(rows)) << where << "\n want " << d["after"].dump() << "\n got  " << rows.dump();
    // Where the server's stored bytes were recorded and the tuples were
    // written as bytes, the double keeps every byte as well.
    const json& setup = d["setup"];
    // Either the tuples were stored from recorded bytes, or there were none, so every row was
    // written by the operation itself.
    const bool written_as_bytes = setup.contains("tuples_msgpack") || setup.value("tuples", json::array()).empty();
    if (d.contains("after_msgpack") && written_as_bytes && (RawKind(kind) || d["group"] == "eval_exact_bytes")) {
      std::vector<std::string> want;
      for (const auto& hex : d["after_msgpack"]) want.push_back(hex.get<std::string>());
      std::vector<std::string> got;
      // The outer Elements gives the select's first return value and the inner one gives each
      // row's bytes, compared as hex with the recording.
      for (const std::string& row : Elements(Elements(after.data).at(0))) got.push_back(Hex(row));
      EXPECT_EQ(want, got) << where << " stored bytes";
    }
  }
}

// Cases that record values: the error catalogue, box.info fields, type names.
void RunValuesCase(const Case& c) {
  const json& d = c.data;
  const json& v = d["values"];
  std::string where = c.Name();
  // The recorded server is of the version-2 line.
  Node node(NodeOptions{.version = "2.x.y-0-g0000000"});
  // Builds the error from its code and recorded arguments and compares code, type and message as
  // one array.
  if (d["group"] == "errors_catalogue") {
    std::string args;
    for (const auto& a : v["args"]) args += ", " + LuaLiteral(a);
    Outcome out = node.Eval("local e = box.error.new(" + v["code"].dump() + args + ") return e.code, e.type, e.message");
    ASSERT_TRUE(out.ok) << where << ": " << out.message;
    EXPECT_EQ(DataToTagged(out.data), json::array({v["code"], v["type"], v["message"]})) << where;
    return;
  }
  // Probes each type name by creating and dropping a one-field space; the result is "accepted" or
  // the error message.
  if (d["case"] == "field_type_names_accepted") {
    for (auto it = v.begin(); it != v.end(); ++it) {
      Outcome out = node.Eval("local s = box.schema.space.create('types_probe', {format = {{name = 'a', type = " +
                              LuaString(it.key()) + "}}}) s:drop()");
      std::string got = out.ok ? "accepted" : out.message;
      EXPECT_EQ(it.value().get<std::string>(), got) << where << " type " << it.key();
    }
    return;
  }
  // Checks the ids of the first two user spaces and the id given after both are dropped.
  if (d["case"] == "space_ids_on_fresh_instance") {
    Outcome out = node.Eval(
        "local a = box.schema.space.create('first_a').id local b = box.schema.space.create('first_b').id "
        "box.space.first_a:drop() box.space.first_b:drop() return a, b, box.schema.space.create('first_c').id");
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(DataToTagged(out.data),
              json::array({v["first_user_space_id"], v["second_user_space_id"], v["id_after_dropping_both"]}));
    return;
  }
  // Checks the sorted key names of each format entry of a newly created space.
  if (d["case"] == "format field keys of a created space") {
    Outcome out = node.Eval(
        "local s = box.schema.space.create('probe', {format = {{'a', 'unsigned'}, {'b', 'string'}, {'c', 'integer'}}}) "
        "local out = {} for i, f in ipairs(s:format()) do "
        "  local keys = {} for k in pairs(f) do keys[#keys + 1] = k end table.sort(keys) out[i] = keys "
        "end return out");
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(DataToTagged(out.data)[0], v["value"]) << where;
    return;
  }
  if (d["case"] == "box.info_top_level_keys") {
    Outcome out = node.Eval("local keys = {} for k in pairs(box.info) do keys[#keys + 1] = k end table.sort(keys) return keys");
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(DataToTagged(out.data)[0], v) << where;
    return;
  }
  // box.info and box.cfg fields: the recorded node is an older-version
  // node, read-only only where the case says so.
  std::string expr = d["case"].get<std::string>();
  // The node is made for this case alone, so switching it to read-only affects no other case.
  if (expr == "box.info.ro when read_only=true") {
    ASSERT_TRUE(node.Eval("box.cfg{read_only = true}").ok);
    expr = "box.info.ro";
  }
  // Returns both the Lua type and the value, because not every recorded value is compared.
  Outcome out = node.Eval("local v = " + expr + " return type(v), v");
  ASSERT_TRUE(out.ok) << where << ": " << out.message;
  json got = DataToTagged(out.data);
  EXPECT_EQ(v["lua_type"], got[0]) << where;
  // A recorded value is compared only when it is primitive and is not a string containing '<'.
  if (v.contains("value") && !(v["value"].is_string() && v["value"].get<std::string>().find('<') != std::string::npos) &&
      v["value"].is_primitive()) {
    EXPECT_EQ(v["value"], got[1]) << where;
  }
  // The keys are listed in the order the json object iterates them.
  if (v.contains("keys") && got[1].is_object()) {
    json keys = json::array();
    for (auto it = got[1].begin(); it != got[1].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(v["keys"], keys) << where;
  }
}

// The values cases whose name is not an expression the double can
// evaluate, with the reason.
const std::map<std::string, std::string>& ValuesSkipTable() {
  static const auto* table = new std::map<std::string, std::string>{
      {"box.space._schema cluster row", "the programs never read system spaces through server-side code"},
  };
  return *table;
}

TEST(ConformanceTest, RecordedServerCases) {
  std::vector<Case> cases = LoadCases();
  // More than 400 cases are expected, so an empty or cut-off case file fails here rather than
  // passing with little run.
  ASSERT_GT(cases.size(), 400u);
  size_t ran = 0;
  size_t skipped = 0;
  // One node serves every operation case (a fresh one per case costs
  // seconds under the sanitizers); each case drops what the last one made.
  Node node;
  for (const Case& c : cases) {
    const json& d = c.data;
    std::string name = d["case"].get<std::string>();
    // Both skip tables are checked by case name for every case, whichever kind of case it is.
    if (SkipTable().count(name) != 0 || ValuesSkipTable().count(name) != 0) {
      ++skipped;
      continue;
    }
    // Cases with an operation run on the shared node; all others are values cases, each on its own
    // node.
    if (d.contains("op") && !d["op"].is_null()) {
      RunOpCase(node, c);
    } else {
      RunValuesCase(c);
    }
    ++ran;
  }
  std::cout << "recorded cases: " << ran << " run, " << skipped << " skipped\n";
}

}  // namespace
}  // namespace gxr::testsupport
