/*
 * Connects C++ to an embedded LuaJIT state that runs a Lua model of the database. The constructor
 * creates a private model table, anchors it in the registry, gives it node settings and C closures
 * for msgpack encoding, decoding, splitting and storage calls, and then runs each embedded model
 * file with that table as its argument. Eval and Call push a function and its decoded arguments,
 * and Run calls it, asks the model whether a transaction stayed open, compares the model's commit
 * counter and packs the results. PushObject (msgpack to Lua) and PackValue (Lua to msgpack) both
 * read fields of the model table, so the model files must define those fields before any
 * conversion runs.
 */
#include "tests/support/cluster/lua_engine.h"

#include <lua.hpp>
#include <msgpack.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace gxr::testsupport {
namespace {
// lua_type() of a cdata value; LuaJIT does not export the constant.
constexpr int kLuaTypeCdata = 10;
}  // namespace

namespace internal {
// The model's files, {chunk name, source}, in the order they run (generated
// from tests/support/cluster/lua/ by CMakeLists.txt).
extern const char* const kLuaFiles[][2];
extern const std::size_t kLuaFileCount;
}  // namespace internal

namespace {

using Packer = ::msgpack::packer<::msgpack::sbuffer>;
// This is the largest integer that a double holds exactly along with every smaller one. A decoded
// integer past ±this becomes 64-bit cdata so its low bits are not rounded away; for example,
// 2^53+1 as a double would become 2^53.
constexpr double kSafeInt = 9007199254740991.0;  // 2^53 - 1
// This bounds nesting in both directions. Past 64 levels, decoding raises a Lua error and encoding
// throws EncodeError, which also stops a table that contains itself from recursing without end.
constexpr int kMaxDepth = 64;

// The packer with its buffer: msgpack-cxx packs an integral float as an
// integer, so floats are written here byte by byte.
struct Out {
  // Both members address the same sbuffer, so raw bytes written through buf and values written
  // through pk land in call order. The buffer must outlive this Out.
  explicit Out(::msgpack::sbuffer& b) : buf(b), pk(b) {}
  ::msgpack::sbuffer& buf;
  Packer pk;
};

// Writes a float's marker and its `size` bytes of `bits`, big-endian.
void PackFloatBits(Out& out, unsigned char marker, uint64_t bits, int size) {
  // One marker byte plus at most eight payload bytes (float64); size is 4 or 8 at every call site.
  char bytes[9];
  bytes[0] = static_cast<char>(marker);
  // The most significant byte is written first. For example, size 4 and bits 0x11223344 give the
  // payload 11 22 33 44.
  for (int i = 0; i < size; ++i) bytes[1 + i] = static_cast<char>(bits >> (8 * (size - 1 - i)));
  out.buf.write(bytes, static_cast<size_t>(size) + 1);
}

void PackFloat64(Out& out, double d) {
  uint64_t bits = 0;
  // memcpy takes the IEEE bit pattern without breaking aliasing rules; the bits are then written
  // big-endian as msgpack requires.
  std::memcpy(&bits, &d, sizeof bits);
  PackFloatBits(out, 0xcb, bits, 8);
}

// Same as PackFloat64 but for the msgpack float32 marker and 4 payload bytes.
void PackFloat32(Out& out, float f) {
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  PackFloatBits(out, 0xca, bits, 4);
}

// Raised while encoding a value that has no msgpack form.
struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Pushes model[name].
void PushModelField(lua_State* L, int model_ref, const char* name) {
  // The net stack effect is one value: the model table is pushed, indexed, then removed from under
  // the result.
  lua_rawgeti(L, LUA_REGISTRYINDEX, model_ref);
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
}

void PushObject(lua_State* L, int model_ref, const ::msgpack::object& o, int depth);

// Splits 64 bits into two 32-bit halves, each exact as a double, and passes (high, low) to
// model[maker], leaving its one result. For example, bits 0x0000000100000002 give 1 and 2, and
// int64 -1 casts to all ones, giving 4294967295 twice.
void PushInt64Parts(lua_State* L, int model_ref, const char* maker, uint64_t bits) {
  PushModelField(L, model_ref, maker);
  lua_pushnumber(L, static_cast<double>(bits >> 32));
  lua_pushnumber(L, static_cast<double>(bits & 0xffffffffULL));
  lua_call(L, 2, 1);
}

// Each call leaves exactly one value on the stack. lua_checkstack reserves room for the
// temporaries a case needs: the table, key, value and model field.
void PushObject(lua_State* L, int model_ref, const ::msgpack::object& o, int depth) {
  if (depth > kMaxDepth) luaL_error(L, "msgpack: nesting too deep");
  lua_checkstack(L, 8);
  switch (o.type) {
    case ::msgpack::type::NIL:
      // nil decodes to model.NULL, not Lua nil, so it can be stored in tables and array slots.
      PushModelField(L, model_ref, "NULL");
      return;
    case ::msgpack::type::BOOLEAN:
      lua_pushboolean(L, o.via.boolean ? 1 : 0);
      return;
    case ::msgpack::type::POSITIVE_INTEGER:
      // Unsigned values up to 2^53-1 become plain numbers; 2^53 and above go through
      // model.make_u64.
      if (o.via.u64 <= static_cast<uint64_t>(kSafeInt)) {
        lua_pushnumber(L, static_cast<double>(o.via.u64));
      } else {
        PushInt64Parts(L, model_ref, "make_u64", o.via.u64);
      }
      return;
    case ::msgpack::type::NEGATIVE_INTEGER:
      // Negative values down to -(2^53-1) stay plain numbers; smaller ones pass their
      // two's-complement bits to model.make_i64.
      if (o.via.i64 >= -static_cast<int64_t>(kSafeInt)) {
        lua_pushnumber(L, static_cast<double>(o.via.i64));
      } else {
        PushInt64Parts(L, model_ref, "make_i64", static_cast<uint64_t>(o.via.i64));
      }
      return;
    case ::msgpack::type::FLOAT32:
    case ::msgpack::type::FLOAT64:
      // Both float widths are read from via.f64, so a float32 arrives widened to a double.
      lua_pushnumber(L, o.via.f64);
      return;
    case ::msgpack::type::STR:
      lua_pushlstring(L, o.via.str.ptr, o.via.str.size);
      return;
    case ::msgpack::type::BIN:
      // bin is pushed as a Lua string just like str, so the two cannot be told apart once decoded.
      lua_pushlstring(L, o.via.bin.ptr, o.via.bin.size);
      return;
    case ::msgpack::type::ARRAY: {
      // Elements are stored at keys 1..size with rawseti. The metatable becomes model.seq_mt; on
      // packing, SerializeMark reads that metatable's __serialize field.
      lua_createtable(L, static_cast<int>(o.via.array.size), 0);
      for (uint32_t i = 0; i < o.via.array.size; ++i) {
        PushObject(L, model_ref, o.via.array.ptr[i], depth + 1);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
      }
      PushModelField(L, model_ref, "seq_mt");
      lua_setmetatable(L, -2);
      return;
    }
    case ::msgpack::type::MAP: {
      lua_createtable(L, 0, static_cast<int>(o.via.map.size));
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        PushObject(L, model_ref, o.via.map.ptr[i].key, depth + 1);
        // A msgpack nil key, decoded to the model's NULL cdata, is dropped together with its
        // value, and the value is never decoded.
        if (lua_type(L, -1) == kLuaTypeCdata && o.via.map.ptr[i].key.type == ::msgpack::type::NIL) {
          lua_pop(L, 1);  // a nil key cannot be stored
          continue;
        }
        PushObject(L, model_ref, o.via.map.ptr[i].val, depth + 1);
        // rawset consumes the key and value with the table at -3. If a key repeats, the later pair
        // overwrites the earlier one.
        lua_rawset(L, -3);
      }
      PushModelField(L, model_ref, "map_mt");
      lua_setmetatable(L, -2);
      return;
    }
    case ::msgpack::type::EXT: {
      // An ext value becomes {ext = type, data = bytes} with model.ext_mt, which PackTable
      // recognises and writes back with the same type and bytes.
      lua_createtable(L, 0, 2);
      lua_pushinteger(L, o.via.ext.type());
      lua_setfield(L, -2, "ext");
      lua_pushlstring(L, o.via.ext.data(), o.via.ext.size);
      lua_setfield(L, -2, "data");
      PushModelField(L, model_ref, "ext_mt");
      lua_setmetatable(L, -2);
      return;
    }
  }
  // Any other object type pushes nil so that each call still leaves exactly one value.
  lua_pushnil(L);
}

void PackNumber(Out& out, double v) {
  // Finite integral values in [-2^63, 2^64) are packed as integers. For example, 3.0 packs as the
  // integer 3, while 2.5, NaN, infinities and 2^64 pack as float64. -0.0 passes v >= 0 and packs
  // as unsigned 0.
  if (std::isfinite(v) && v == std::floor(v) && v >= -9223372036854775808.0 && v < 18446744073709551616.0) {
    if (v >= 0) {
      out.pk.pack_uint64(static_cast<uint64_t>(v));
    } else {
      out.pk.pack_int64(static_cast<int64_t>(v));
    }
    return;
  }
  PackFloat64(out, v);
}

void PackString(Out& out, const char* s, size_t n) {
  // The header carries the length, and then the bytes follow; the length is narrowed to 32 bits.
  out.pk.pack_str(static_cast<uint32_t>(n));
  out.pk.pack_str_body(s, static_cast<uint32_t>(n));
}

// True when the metatable of the value at `idx` is model[name].
bool HasModelMetatable(lua_State* L, int model_ref, int idx, const char* name) {
  // lua_getmetatable pushes nothing when there is no metatable, so the early return keeps the
  // stack balanced; otherwise both values are popped. rawequal compares identity and bypasses
  // __eq.
  if (!lua_getmetatable(L, idx)) return false;
  PushModelField(L, model_ref, name);
  bool same = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return same;
}

// The __serialize mark of the table at `idx`: "map", "seq" or "".
std::string SerializeMark(lua_State* L, int idx) {
  // "mapping" maps to "map", and "sequence" or "array" map to "seq". Any other string is returned
  // as it is, and a missing or non-string __serialize gives "".
  if (!lua_getmetatable(L, idx)) return "";
  lua_getfield(L, -1, "__serialize");
  std::string mark;
  if (lua_type(L, -1) == LUA_TSTRING) {
    mark = lua_tostring(L, -1);
    if (mark == "mapping") mark = "map";
    if (mark == "sequence" || mark == "array") mark = "seq";
  }
  lua_pop(L, 2);
  return mark;
}

void PackValue(lua_State* L, int model_ref, int idx, Out& out, int depth);

// A stored tuple that keeps its fields' bytes (model.raw_of) is written
// with those bytes; fields without bytes are encoded from their values.
// False when the table at `idx` is no such tuple.
bool PackExactTuple(lua_State* L, int model_ref, int idx, Out& out, int depth) {
  // This applies only to tables whose metatable is model.tuple_mt and that have an entry in
  // model.raw_of; all other tables fall through to generic packing.
  if (!HasModelMetatable(L, model_ref, idx, "tuple_mt")) return false;
  PushModelField(L, model_ref, "raw_of");
  lua_pushvalue(L, idx);
  lua_rawget(L, -2);
  lua_remove(L, -2);
  if (lua_type(L, -1) != LUA_TTABLE) {
    lua_pop(L, 1);
    return false;
  }
  // raw is the absolute index of the tuple's table of per-field byte strings, kept below
  // everything pushed later.
  const int raw = lua_gettop(L);
  uint32_t n = 0;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    // The field count is the largest numeric key of the tuple itself, not of raw. For example,
    // keys 1, 2 and 5 give an array of 5, where slots without stored bytes are encoded from the
    // field, so an empty slot becomes msgpack nil.
    if (lua_type(L, -2) == LUA_TNUMBER) n = std::max(n, static_cast<uint32_t>(lua_tonumber(L, -2)));
    lua_pop(L, 1);
  }
  out.pk.pack_array(n);
  for (uint32_t i = 1; i <= n; ++i) {
    lua_rawgeti(L, raw, static_cast<int>(i));
    if (lua_type(L, -1) == LUA_TSTRING) {
      size_t len = 0;
      const char* bytes = lua_tolstring(L, -1, &len);
      // The stored bytes go in verbatim as one whole field, so a float64 field stays a float64
      // even though PackNumber would write an integral value as an integer.
      out.buf.write(bytes, len);
    } else {
      // The field is pushed so PackValue can address it by absolute index; rawgeti ignores
      // __index.
      lua_rawgeti(L, idx, static_cast<int>(i));
      PackValue(L, model_ref, lua_gettop(L), out, depth + 1);
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return true;
}

void PackTable(lua_State* L, int model_ref, int idx, Out& out, int depth) {
  // The checks run in order: ext tables, then error objects, then exact tuples, and only after
  // those does the generic array or map choice apply.
  if (HasModelMetatable(L, model_ref, idx, "ext_mt")) {
    lua_getfield(L, idx, "ext");
    auto type = static_cast<int8_t>(lua_tointeger(L, -1));
    lua_getfield(L, idx, "data");
    size_t n = 0;
    const char* data = lua_tolstring(L, -1, &n);
    out.pk.pack_ext(n, type);
    out.pk.pack_ext_body(data, static_cast<uint32_t>(n));
    lua_pop(L, 2);
    return;
  }
  if (HasModelMetatable(L, model_ref, idx, "error_mt")) {
    lua_getfield(L, idx, "message");
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    // An error object packs as just its message string; a missing message gives an empty string.
    PackString(out, s == nullptr ? "" : s, s == nullptr ? 0 : n);
    lua_pop(L, 1);
    return;
  }
  if (PackExactTuple(L, model_ref, idx, out, depth)) return;
  std::string mark = SerializeMark(L, idx);
  // Count keys and the largest positive integer key.
  size_t count = 0;
  double max = 0;
  bool only_ints = true;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    ++count;
    if (lua_type(L, -2) == LUA_TNUMBER) {
      double k = lua_tonumber(L, -2);
      // Only keys that are integral and at least 1 raise max. Zero, negative, fractional and
      // non-number keys force a map when the table is unmarked.
      if (k >= 1 && k == std::floor(k)) {
        if (k > max) max = k;
      } else {
        only_ints = false;
      }
    } else {
      only_ints = false;
    }
    lua_pop(L, 1);
  }
  bool as_map;
  if (mark == "map") {
    as_map = true;
  } else if (mark == "seq") {
    as_map = false;
  } else {
    // An unmarked table is a map unless every key is a positive integer and the keys are dense
    // enough. Keys {1,2,3} give an array of 3. Keys {1,100} give count 2 and max 100, which is
    // over 10 and over 4, so a map. Keys {1,5} give an array of 5 with nil at slots 2–4. An empty
    // table gives an empty array.
    as_map = !only_ints || (max > 10 && max > 2.0 * static_cast<double>(count));
  }
  if (as_map) {
    out.pk.pack_map(static_cast<uint32_t>(count));
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      // lua_next leaves the key at top-1 and the value at top. PackValue returns the stack as it
      // found it, which lua_next needs because it resumes from the key left in place.
      int top = lua_gettop(L);
      PackValue(L, model_ref, top - 1, out, depth + 1);
      PackValue(L, model_ref, top, out, depth + 1);
      lua_pop(L, 1);
    }
    return;
  }
  // The array length is the largest positive integer key. Missing slots encode as nil, and under a
  // "seq" mark only keys 1..max are written.
  auto n = static_cast<uint32_t>(max);
  out.pk.pack_array(n);
  for (uint32_t i = 1; i <= n; ++i) {
    lua_rawgeti(L, idx, static_cast<int>(i));
    PackValue(L, model_ref, lua_gettop(L), out, depth + 1);
    lua_pop(L, 1);
  }
}

void PackValue(lua_State* L, int model_ref, int idx, Out& out, int depth) {
  // Failures throw EncodeError, a C++ exception; LuaMsgpackEncode, CallStorageThunk and Run catch
  // it and turn it into a Lua error or an Outcome.
  if (depth > kMaxDepth) throw EncodeError("too deep nesting");
  lua_checkstack(L, 8);
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
      out.pk.pack_nil();
      return;
    case LUA_TBOOLEAN:
      if (lua_toboolean(L, idx)) {
        out.pk.pack_true();
      } else {
        out.pk.pack_false();
      }
      return;
    case LUA_TNUMBER:
      // Every LuaJIT number is a double here; PackNumber decides between integer and float64.
      PackNumber(out, lua_tonumber(L, idx));
      return;
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      PackString(out, s, n);
      return;
    }
    case LUA_TTABLE:
      PackTable(L, model_ref, idx, out, depth);
      return;
    case kLuaTypeCdata: {
      // model.cdata_info(value) returns a tag and two numbers. "null" packs nil. "u" and "i" carry
      // the high and low 32-bit halves of a 64-bit integer. "d" and "f" carry the value in a as
      // float64 or float32. "n" hands a to PackNumber. Any other tag throws.
      PushModelField(L, model_ref, "cdata_info");
      lua_pushvalue(L, idx);
      lua_call(L, 1, 3);
      std::string tag = lua_tostring(L, -3);
      double a = lua_tonumber(L, -2);
      double b = lua_tonumber(L, -1);
      lua_pop(L, 3);
      if (tag == "null") {
        out.pk.pack_nil();
      } else if (tag == "u" || tag == "i") {
        uint64_t bits = (static_cast<uint64_t>(a) << 32) | static_cast<uint64_t>(b);
        if (tag == "u") {
          out.pk.pack_uint64(bits);
        } else {
          // A non-negative signed value packs as unsigned, so int64 5 and uint64 5 encode the same
          // way. For example, halves 0xffffffff and 0xffffffff give -1, which packs as int64.
          auto v = static_cast<int64_t>(bits);
          if (v >= 0) {
            out.pk.pack_uint64(bits);
          } else {
            out.pk.pack_int64(v);
          }
        }
      } else if (tag == "d") {
        PackFloat64(out, a);
      } else if (tag == "f") {
        PackFloat32(out, static_cast<float>(a));
      } else if (tag == "n") {
        PackNumber(out, a);
      } else {
        throw EncodeError("unsupported cdata value");
      }
      return;
    }
    default:
      throw EncodeError(std::string("unsupported Lua type '") + luaL_typename(L, idx) + "'");
  }
}

// Runs one of the embedded model files with the model table as its `...`.
void LoadModelFile(lua_State* L, int model_ref, const char* source, const char* name) {
  // A compile or run failure prints the Lua message to stderr and aborts, because the constructor
  // has no error path. The model table is the chunk's only argument.
  if (luaL_loadbuffer(L, source, std::strlen(source), name) != 0) {
    std::fprintf(stderr, "cluster double: %s\n", lua_tostring(L, -1));
    std::abort();
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, model_ref);
  if (lua_pcall(L, 1, 0, 0) != 0) {
    std::fprintf(stderr, "cluster double: %s\n", lua_tostring(L, -1));
    std::abort();
  }
}

// require('msgpack').encode(value): the value's msgpack bytes.
int LuaMsgpackEncode(lua_State* L) {
  // Upvalue 1 holds the model's registry reference, set by the constructor.
  int model_ref = static_cast<int>(lua_tointeger(L, lua_upvalueindex(1)));
  ::msgpack::sbuffer buf;
  Out w(buf);
  std::string failure;
  try {
    PackValue(L, model_ref, 1, w, 0);
  } catch (const EncodeError& e) {
    failure = e.what();
  }
  // The Lua error is raised only after the try block has finished, carrying the text of the caught
  // exception.
  if (!failure.empty()) return luaL_error(L, "%s", failure.c_str());
  lua_pushlstring(L, buf.data(), buf.size());
  return 1;
}

// require('msgpack').decode(bytes[, position]): the value at the 1-based
// position and the position after it.
int LuaMsgpackDecode(lua_State* L) {
  int model_ref = static_cast<int>(lua_tointeger(L, lua_upvalueindex(1)));
  size_t n = 0;
  const char* data = luaL_checklstring(L, 1, &n);
  // position is 1-based. A negative value wraps to a huge size_t and fails the upper bound, while
  // n+1, one past the end, passes the check and goes to unpack.
  auto pos = static_cast<size_t>(luaL_optinteger(L, 2, 1));
  if (pos < 1 || pos > n + 1) return luaL_error(L, "msgpack.decode: position out of range");
  size_t off = pos - 1;
  ::msgpack::object_handle oh;
  std::string failure;
  try {
    // unpack advances off past the value it read, so off+1 is the position of the next value. For
    // example, decode("\x01\x02") returns 1 and 2, and decode(s, 2) returns 2 and 3.
    oh = ::msgpack::unpack(data, n, off);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) return luaL_error(L, "msgpack.decode: %s", failure.c_str());
  PushObject(L, model_ref, oh.get(), 0);
  lua_pushinteger(L, static_cast<lua_Integer>(off + 1));
  return 2;
}

// require('msgpack')-style helper msgpack_split(bytes): the encoded bytes of
// each element of the msgpack array `bytes`, as a list of strings; nil when
// `bytes` is no array.
int LuaMsgpackSplit(lua_State* L) {
  size_t n = 0;
  const char* data = luaL_checklstring(L, 1, &n);
  // Empty input returns no values at all, not nil.
  if (n == 0) return 0;
  auto c = static_cast<unsigned char>(data[0]);
  size_t count = 0;
  size_t off = 0;
  auto be = [&](size_t at, int len) {
    size_t v = 0;
    for (int i = 0; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + static_cast<size_t>(i)]);
    return v;
  };
  // A fixarray header byte holds the count in its low 4 bits, so 0x93 means 3 elements. 0xdc and
  // 0xdd carry 16- and 32-bit big-endian counts and are accepted only when the header bytes are
  // present; any other start returns nil.
  if (c >= 0x90 && c <= 0x9f) {
    count = c & 0x0f;
    off = 1;
  } else if (c == 0xdc && n >= 3) {
    count = be(1, 2);
    off = 3;
  } else if (c == 0xdd && n >= 5) {
    count = be(1, 4);
    off = 5;
  } else {
    lua_pushnil(L);
    return 1;
  }
  // Preallocation is capped at 1024 slots so that a large declared count does not allocate up
  // front.
  lua_createtable(L, static_cast<int>(std::min<size_t>(count, 1024)), 0);
  std::string failure;
  for (size_t i = 0; i < count; ++i) {
    size_t start = off;
    try {
      ::msgpack::unpack(data, n, off);
    } catch (const std::exception& e) {
      failure = e.what();
      break;
    }
    // unpack is used only to find each element's end; the element's bytes are copied unchanged,
    // without re-encoding. If decoding fails part way, the error is raised after the loop.
    lua_pushlstring(L, data + start, off - start);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  if (!failure.empty()) return luaL_error(L, "msgpack.split: %s", failure.c_str());
  return 1;
}

// Pushes the Lua value of one encoded msgpack value.
void PushMsgpack(lua_State* L, int model_ref, std::string_view bytes) {
  ::msgpack::object_handle oh = ::msgpack::unpack(bytes.data(), bytes.size());
  // ::msgpack::unpack throws a C++ exception on malformed bytes; this helper does not catch it.
  PushObject(L, model_ref, oh.get(), 0);
}

}  // namespace

LuaEngine::LuaEngine() {
  L_ = luaL_newstate();
  // If the state cannot be created there is no way to report failure, so the process aborts.
  if (L_ == nullptr) std::abort();
  luaL_openlibs(L_);
  // The model runs interpreted. This LuaJIT's compiled pairs() loops can
  // miss keys of tables with both an array and a hash part, and a
  // trace, once compiled, serves every later evaluation: the same request
  // could get another answer after some history.
  luaJIT_setmode(L_, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
  // The model table is anchored in the registry; model_ref_ is the handle that every helper uses
  // to reach it.
  lua_newtable(L_);
  model_ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);
  // Settings the model reads while it loads.
  lua_rawgeti(L_, LUA_REGISTRYINDEX, model_ref_);
  // Builds model.node with version and read_only before the files run, so they can read both while
  // loading.
  lua_newtable(L_);
  lua_pushstring(L_, "3.1.0-0-g0000000");
  lua_setfield(L_, -2, "version");
  lua_pushboolean(L_, 0);
  lua_setfield(L_, -2, "read_only");
  lua_setfield(L_, -2, "node");
  // The storage closure holds this engine's address as light userdata. Copying is deleted, and the
  // state is closed in the destructor, so the closure never outlives the engine.
  lua_pushlightuserdata(L_, this);
  lua_pushcclosure(L_, &LuaEngine::CallStorageThunk, 1);
  lua_setfield(L_, -2, "call_storage");
  // encode and decode receive the model reference as an upvalue because they build and recognise
  // model metatables; split needs none.
  lua_pushinteger(L_, model_ref_);
  lua_pushcclosure(L_, &LuaMsgpackEncode, 1);
  lua_setfield(L_, -2, "msgpack_encode");
  lua_pushinteger(L_, model_ref_);
  lua_pushcclosure(L_, &LuaMsgpackDecode, 1);
  lua_setfield(L_, -2, "msgpack_decode");
  lua_pushcfunction(L_, &LuaMsgpackSplit);
  lua_setfield(L_, -2, "msgpack_split");
  lua_pop(L_, 1);
  // Files run in table order, so a later file can use whatever earlier files placed in the model.
  for (std::size_t i = 0; i < internal::kLuaFileCount; ++i) {
    LoadModelFile(L_, model_ref_, internal::kLuaFiles[i][1], internal::kLuaFiles[i][0]);
  }
  // model.refresh_info runs once after all files have loaded and again after every SetSetting.
  PushModelField(L_, model_ref_, "refresh_info");
  lua_call(L_, 0, 0);
}

LuaEngine::~LuaEngine() {
  // lua_close frees the whole state, including the registry entry for the model table.
  if (L_ != nullptr) lua_close(L_);
}

void LuaEngine::SetSetting(std::string_view key, std::string_view value) {
  PushModelField(L_, model_ref_, "node");
  lua_pushlstring(L_, key.data(), key.size());
  PushMsgpack(L_, model_ref_, value);
  if (lua_type(L_, -1) == kLuaTypeCdata) {  // NULL: the setting is removed
    lua_pop(L_, 1);
    lua_pushnil(L_);
  }
  // rawset bypasses any metamethods of model.node; the node table sits at -3 under the key and
  // value.
  lua_rawset(L_, -3);
  lua_pop(L_, 1);
  PushModelField(L_, model_ref_, "refresh_info");
  lua_call(L_, 0, 0);
  // Only a version change also copies node.version into the global _KORVEL.
  if (key == "version") {
    PushModelField(L_, model_ref_, "node");
    lua_getfield(L_, -1, "version");
    lua_setglobal(L_, "_KORVEL");
    lua_pop(L_, 1);
  }
}

int LuaEngine::CallStorageThunk(lua_State* L) {
  auto* self = static_cast<LuaEngine*>(lua_touserdata(L, lua_upvalueindex(1)));
  // The Lua arguments are (storage index, function name, arguments value); the third is packed
  // whole as the request body.
  int storage = static_cast<int>(luaL_checkinteger(L, 1));
  size_t n = 0;
  const char* fname = luaL_checklstring(L, 2, &n);
  ::msgpack::sbuffer buf;
  Out w(buf);
  try {
    PackValue(L, self->model_ref_, 3, w, 0);
  } catch (const EncodeError& e) {
    return luaL_error(L, "%s", e.what());
  }
  // This is checked after encoding, so an argument that cannot be encoded is reported first.
  if (!self->storage_call_) return luaL_error(L, "this node routes to no storage");
  Outcome out = self->storage_call_(storage, std::string_view(fname, n), std::string_view(buf.data(), buf.size()));
  if (!out.ok) {
    // A failed outcome becomes the object returned by model.new_error(code, message), raised with
    // lua_error.
    PushModelField(L, self->model_ref_, "new_error");
    lua_pushinteger(L, out.code);
    lua_pushlstring(L, out.message.data(), out.message.size());
    lua_call(L, 2, 1);
    return lua_error(L);
  }
  ::msgpack::object_handle oh = ::msgpack::unpack(out.data.data(), out.data.size());
  const ::msgpack::object& arr = oh.get();
  // The reply is a msgpack array whose elements become separate Lua return values, so the stack
  // grows by its length.
  lua_checkstack(L, static_cast<int>(arr.via.array.size) + 8);
  for (uint32_t i = 0; i < arr.via.array.size; ++i) PushObject(L, self->model_ref_, arr.via.array.ptr[i], 0);
  return static_cast<int>(arr.via.array.size);
}

// Precondition: the function and nargs arguments sit above base. Every path restores the stack to
// base before returning.
Outcome LuaEngine::Run(int nargs, int base) {
  Outcome out;
  PushModelField(L_, model_ref_, "commits");
  // The commit counter is read before and after the call; committed is true only when it grew.
  double commits_before = lua_tonumber(L_, -1);
  lua_pop(L_, 1);
  int rc = lua_pcall(L_, nargs, LUA_MULTRET, 0);
  // model.end_request runs whether or not the call failed, before any error value is inspected;
  // its boolean result reports a transaction left open.
  PushModelField(L_, model_ref_, "end_request");
  lua_call(L_, 0, 1);
  out.txn_open_at_end = lua_toboolean(L_, -1) != 0;
  lua_pop(L_, 1);
  PushModelField(L_, model_ref_, "commits");
  out.committed = lua_tonumber(L_, -1) > commits_before;
  lua_pop(L_, 1);
  if (rc != 0) {
    int err = lua_gettop(L_);
    out.code = 32;
    // An error_mt table supplies code, message and type, with type defaulting to "ClientError".
    // Any other raised value keeps code 32 with "LuaError(<type>)" and the value's tostring; for
    // example, Eval("error('boom')") gives "LuaError(string)" and "eval:1: boom".
    if (lua_type(L_, err) == LUA_TTABLE && HasModelMetatable(L_, model_ref_, err, "error_mt")) {
      lua_getfield(L_, err, "code");
      out.code = static_cast<uint32_t>(lua_tonumber(L_, -1));
      lua_getfield(L_, err, "message");
      out.message = lua_tostring(L_, -1) != nullptr ? lua_tostring(L_, -1) : "";
      lua_getfield(L_, err, "type");
      out.error_type = lua_tostring(L_, -1) != nullptr ? lua_tostring(L_, -1) : "ClientError";
      lua_pop(L_, 3);
    } else {
      out.error_type = std::string("LuaError(") + luaL_typename(L_, err) + ")";
      lua_getglobal(L_, "tostring");
      lua_pushvalue(L_, err);
      lua_call(L_, 1, 1);
      out.message = lua_tostring(L_, -1);
      lua_pop(L_, 1);
    }
    lua_settop(L_, base);
    return out;
  }
  // A successful call that left a transaction open reports code 30 instead of its results.
  if (out.txn_open_at_end) {
    out.code = 30;
    out.message = "Transaction is active at return from function";
    out.error_type = "ClientError";
    lua_settop(L_, base);
    return out;
  }
  // The results are everything above base; none gives an empty array.
  int nres = lua_gettop(L_) - base;
  ::msgpack::sbuffer buf;
  Out w(buf);
  try {
    // The array header is written first. If a value then throws, the partly filled buffer is
    // discarded and an error outcome is returned.
    w.pk.pack_array(static_cast<uint32_t>(nres));
    for (int i = 1; i <= nres; ++i) PackValue(L_, model_ref_, base + i, w, 0);
  } catch (const EncodeError& e) {
    lua_settop(L_, base);
    out.code = 32;
    out.error_type = "LuaError(string)";
    out.message = e.what();
    return out;
  }
  lua_settop(L_, base);
  out.ok = true;
  out.data.assign(buf.data(), buf.size());
  return out;
}

namespace {
// Pushes the elements of a msgpack array; returns how many.
int PushArgs(lua_State* L, int model_ref, std::string_view args) {
  // Empty args or a body that is not an array both mean the call receives no arguments.
  if (args.empty()) return 0;
  ::msgpack::object_handle oh = ::msgpack::unpack(args.data(), args.size());
  const ::msgpack::object& arr = oh.get();
  if (arr.type != ::msgpack::type::ARRAY) return 0;
  lua_checkstack(L, static_cast<int>(arr.via.array.size) + 8);
  for (uint32_t i = 0; i < arr.via.array.size; ++i) PushObject(L, model_ref, arr.via.array.ptr[i], 0);
  return static_cast<int>(arr.via.array.size);
}
}  // namespace

Outcome LuaEngine::Eval(std::string_view code, std::string_view args) {
  // base is recorded before the chunk is pushed so that Run or the compile error path can drop
  // everything back to it.
  int base = lua_gettop(L_);
  if (luaL_loadbuffer(L_, code.data(), code.size(), "=eval") != 0) {
    Outcome out;
    out.code = 32;
    out.error_type = "LuaError(string)";
    out.message = lua_tostring(L_, -1);
    lua_settop(L_, base);
    return out;
  }
  int n = PushArgs(L_, model_ref_, args);
  return Run(n, base);
}

Outcome LuaEngine::Call(std::string_view name, std::string_view args) {
  int base = lua_gettop(L_);
  // Resolve the dotted name from the globals.
  lua_pushvalue(L_, LUA_GLOBALSINDEX);
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string part(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (lua_type(L_, -1) != LUA_TTABLE) {
      lua_pushnil(L_);
    } else {
      lua_getfield(L_, -1, part.c_str());
    }
    lua_remove(L_, -2);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  bool callable = lua_type(L_, -1) == LUA_TFUNCTION;
  // Only functions, and tables whose metatable has a function __call, count as callable.
  // lua_getmetatable pushes only on success, so pop 2 removes __call and the metatable.
  if (!callable && lua_type(L_, -1) == LUA_TTABLE && lua_getmetatable(L_, -1)) {
    lua_getfield(L_, -1, "__call");
    callable = lua_type(L_, -1) == LUA_TFUNCTION;
    lua_pop(L_, 2);
  }
  if (!callable) {
    Outcome out;
    out.code = 33;
    out.error_type = "ClientError";
    out.message = "Procedure '" + std::string(name) + "' is not defined";
    lua_settop(L_, base);
    return out;
  }
  int n = PushArgs(L_, model_ref_, args);
  return Run(n, base);
}

std::string LuaEngine::Dump() {
  PushModelField(L_, model_ref_, "dump");
  lua_call(L_, 0, 1);
  ::msgpack::sbuffer buf;
  Out w(buf);
  // An EncodeError from the dump is not caught here and propagates to the caller.
  PackValue(L_, model_ref_, lua_gettop(L_), w, 0);
  lua_pop(L_, 1);
  return std::string(buf.data(), buf.size());
}

std::string LuaEngine::DumpText(std::string_view space) {
  PushModelField(L_, model_ref_, "dump");
  lua_call(L_, 0, 1);
  lua_pushlstring(L_, space.data(), space.size());
  // The lookup is model.dump()[space] with rawget. nil yields "", otherwise the result is
  // model.json_encode of that value.
  lua_rawget(L_, -2);
  std::string text;
  if (!lua_isnil(L_, -1)) {
    PushModelField(L_, model_ref_, "json_encode");
    lua_pushvalue(L_, -2);
    lua_call(L_, 1, 1);
    text = lua_tostring(L_, -1);
    lua_pop(L_, 1);
  }
  lua_pop(L_, 2);
  return text;
}

std::vector<std::string> LuaEngine::LogLines() {
  std::vector<std::string> out;
  PushModelField(L_, model_ref_, "log_lines");
  // lua_objlen gives the border length of model.log_lines, so lines are read as entries 1..n.
  size_t n = lua_objlen(L_, -1);
  for (size_t i = 1; i <= n; ++i) {
    lua_rawgeti(L_, -1, static_cast<int>(i));
    out.emplace_back(lua_tostring(L_, -1));
    lua_pop(L_, 1);
  }
  lua_pop(L_, 1);
  return out;
}

}  // namespace gxr::testsupport
