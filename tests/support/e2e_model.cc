/*
 * Decode turns MessagePack bytes into a Value tree in two passes: msgpack-cxx parses the bytes and
 * FromObject builds the tree, then AttachRaw walks the same bytes again and stores each scalar's
 * own encoding. Encode does the reverse through PackTo, writing a scalar's stored bytes when it
 * has them and the canonical form otherwise. Each Model space keeps its rows in a map keyed by the
 * encoded primary key, with a second map from the encoded unique key to that primary key. Every
 * change goes through Put or Erase, which keep both maps in step. Update and Upsert first build
 * the new tuple with ApplyOps.
 */
#include "tests/support/e2e_model.h"

#include <msgpack.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>

namespace gxr::testsupport {
namespace {

using Packer = ::msgpack::packer<::msgpack::sbuffer>;

Error Bad(std::string text) { return Error(Code::kInvalidArgument, std::move(text)); }

// Takes both the packer and its buffer so stored bytes and the hand-built float64 can be appended
// to the buffer directly, between the packer's own writes.
void PackTo(Packer& pk, ::msgpack::sbuffer& buf, const Value& v) {
  // Only scalars ever have raw bytes. Arrays and maps always fall through to the switch, so a
  // decoded container is rebuilt from its elements' kept bytes.
  if (!v.raw.empty()) {
    buf.write(v.raw.data(), v.raw.size());
    return;
  }
  switch (v.kind) {
    case Value::Kind::kNil: pk.pack_nil(); break;
    case Value::Kind::kBool: v.b ? pk.pack_true() : pk.pack_false(); break;
    case Value::Kind::kUint: pk.pack_uint64(v.u); break;
    case Value::Kind::kInt: pk.pack_int64(v.i); break;
    case Value::Kind::kDouble: {
      // Written by hand: msgpack-cxx packs a whole-number double as an integer.
      uint64_t bits = std::bit_cast<uint64_t>(v.d);
      // The 0xcb marker and then the 64 bits, most significant byte first (shift 56 for the first
      // byte, 0 for the last).
      char out[9];
      out[0] = static_cast<char>(0xcb);
      for (int k = 0; k < 8; ++k) out[1 + k] = static_cast<char>(bits >> (56 - 8 * k));
      buf.write(out, sizeof(out));
      break;
    }
    case Value::Kind::kStr:
      pk.pack_str(static_cast<uint32_t>(v.s.size()));
      pk.pack_str_body(v.s.data(), static_cast<uint32_t>(v.s.size()));
      break;
    case Value::Kind::kBin:
      pk.pack_bin(static_cast<uint32_t>(v.s.size()));
      pk.pack_bin_body(v.s.data(), static_cast<uint32_t>(v.s.size()));
      break;
    case Value::Kind::kExt:
      pk.pack_ext(v.s.size(), v.ext);
      pk.pack_ext_body(v.s.data(), static_cast<uint32_t>(v.s.size()));
      break;
    case Value::Kind::kArray:
      pk.pack_array(static_cast<uint32_t>(v.items.size()));
      for (const Value& e : v.items) PackTo(pk, buf, e);
      break;
    case Value::Kind::kMap:
      // Items alternate key and value, so the map header counts pairs, half the item count.
      pk.pack_map(static_cast<uint32_t>(v.items.size() / 2));
      for (const Value& e : v.items) PackTo(pk, buf, e);
      break;
  }
}

Result<Value> FromObject(const ::msgpack::object& o) {
  switch (o.type) {
    case ::msgpack::type::NIL: return Value::Nil();
    case ::msgpack::type::BOOLEAN: return Value::Bool(o.via.boolean);
    case ::msgpack::type::POSITIVE_INTEGER: return Value::Uint(o.via.u64);
    case ::msgpack::type::NEGATIVE_INTEGER: return Value::Int(o.via.i64);
    // A float32 is widened to a double here. Its exact four-byte form comes back through
    // AttachRaw.
    case ::msgpack::type::FLOAT32:
    case ::msgpack::type::FLOAT64: return Value::Double(o.via.f64);
    case ::msgpack::type::STR: return Value::Str(std::string(o.via.str.ptr, o.via.str.size));
    case ::msgpack::type::BIN: return Value::Bin(std::string(o.via.bin.ptr, o.via.bin.size));
    case ::msgpack::type::EXT:
      return Value::Ext(o.via.ext.type(), std::string(o.via.ext.data(), o.via.ext.size));
    // Errors from nested elements are passed up unchanged, so one bad element fails the whole
    // value.
    case ::msgpack::type::ARRAY: {
      std::vector<Value> items;
      for (uint32_t k = 0; k < o.via.array.size; ++k) {
        GXR_ASSIGN_OR_RETURN(Value e, FromObject(o.via.array.ptr[k]));
        items.push_back(std::move(e));
      }
      return Value::Array(std::move(items));
    }
    case ::msgpack::type::MAP: {
      std::vector<Value> items;
      for (uint32_t k = 0; k < o.via.map.size; ++k) {
        GXR_ASSIGN_OR_RETURN(Value key, FromObject(o.via.map.ptr[k].key));
        GXR_ASSIGN_OR_RETURN(Value val, FromObject(o.via.map.ptr[k].val));
        items.push_back(std::move(key));
        items.push_back(std::move(val));
      }
      return Value::Map(std::move(items));
    }
  }
  return Bad("unknown MessagePack type");
}

// Gives the scalars of `v` (decoded from `bytes` at `off`) their bytes;
// moves `off` past the value.
void AttachRaw(Value& v, std::string_view bytes, size_t& off) {
  // `c` is the container's header byte. Fixarray and fixmap headers take 1 byte, array16 and map16
  // (0xdc, 0xde) take 3, and the 32-bit forms take 5. After the header, each element is visited in
  // order.
  const auto c = static_cast<uint8_t>(bytes[off]);
  if (v.kind == Value::Kind::kArray || v.kind == Value::Kind::kMap) {
    off += (c >= 0x80 && c <= 0x9f) ? 1 : (c == 0xdc || c == 0xde) ? 3 : 5;
    for (Value& e : v.items) AttachRaw(e, bytes, off);
    return;
  }
  // For a scalar, unpack moves `off` past exactly one object, so the bytes between `start` and the
  // new `off` are that scalar's encoding.
  const size_t start = off;
  ::msgpack::unpack(bytes.data(), bytes.size(), off);
  v.raw = std::string(bytes.substr(start, off - start));
}

bool IsNumber(const Value& v) {
  return v.kind == Value::Kind::kUint || v.kind == Value::Kind::kInt || v.kind == Value::Kind::kDouble;
}
bool IsInteger(const Value& v) { return v.kind == Value::Kind::kUint || v.kind == Value::Kind::kInt; }
// Widening to 128 bits lets any uint64 and int64 be added or subtracted without overflow, so the
// range check can come afterwards.
__int128 Wide(const Value& v) { return v.kind == Value::Kind::kUint ? __int128(v.u) : __int128(v.i); }
double AsDouble(const Value& v) {
  return v.kind == Value::Kind::kDouble ? v.d : v.kind == Value::Kind::kUint ? double(v.u) : double(v.i);
}

// The position of field number `field` (from `base`; negative from the end)
// in a tuple of `size` fields; `size` itself is allowed when `append`.
Result<size_t> FieldPos(int64_t field, uint32_t base, size_t size, bool append) {
  // For example, with base 1 and size 3, field 1 gives position 0 and field -1 gives position 2.
  // Field 4 gives position 3, which equals the size and is accepted only when appending.
  int64_t pos = field < 0 ? int64_t(size) + field : field - int64_t(base);
  if (pos < 0 || pos > int64_t(size) || (pos == int64_t(size) && !append)) {
    return Bad("field " + std::to_string(field) + " out of range");
  }
  return size_t(pos);
}

Result<Value> Arith(char op, const Value& a, const Value& b) {
  if (!IsNumber(a) || !IsNumber(b)) return Bad(std::string("'") + op + "' needs numbers");
  if (op == '+' || op == '-') {
    // If either operand is a double, the arithmetic is done in double. For example, 1.5 + 1 = 2.5,
    // which a float32 holds exactly, so the result gets a float32 (0xca) form. 0.1 + 0.2 is not
    // exact in float32 and stays a canonical float64.
    if (!IsInteger(a) || !IsInteger(b)) {
      // The server stores a result that a float32 holds exactly as a
      // float32 (the model's spaces have no field of type double, where it
      // would stay a float64).
      const double r = op == '+' ? AsDouble(a) + AsDouble(b) : AsDouble(a) - AsDouble(b);
      Value v = Value::Double(r);
      if (std::isfinite(r) && static_cast<double>(static_cast<float>(r)) == r) {
        const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(r));
        // The 0xca marker is followed by the float32's bits, most significant byte first.
        v.raw = {static_cast<char>(0xca), static_cast<char>(bits >> 24), static_cast<char>(bits >> 16),
                 static_cast<char>(bits >> 8), static_cast<char>(bits)};
      }
      return v;
    }
    __int128 r = op == '+' ? Wide(a) + Wide(b) : Wide(a) - Wide(b);
    // The result must fit in uint64 or int64. For example, 18446744073709551615 + 1 fails here,
    // and so does -9223372036854775808 - 1.
    if (r > __int128(std::numeric_limits<uint64_t>::max()) || r < __int128(std::numeric_limits<int64_t>::min())) {
      return Bad("integer overflow");
    }
    // Results are kept canonical: any non-negative result is stored as kUint.
    return r >= 0 ? Value::Uint(uint64_t(r)) : Value::Int(int64_t(r));
  }
  // The bitwise operations '&', '|' and '^' accept only unsigned operands, so a negative or double
  // operand is an error.
  if (a.kind != Value::Kind::kUint || b.kind != Value::Kind::kUint) {
    return Bad(std::string("'") + op + "' needs unsigned integers");
  }
  return Value::Uint(op == '&' ? (a.u & b.u) : op == '|' ? (a.u | b.u) : (a.u ^ b.u));
}

Result<int64_t> IntArg(const Value& v) {
  // An unsigned value above INT64_MAX cannot be a field number or count, so it is refused.
  if (v.kind == Value::Kind::kUint && v.u <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(v.u);
  if (v.kind == Value::Kind::kInt) return v.i;
  return Bad("expected an integer operand");
}

}  // namespace

Value Value::Bool(bool v) {
  Value r;
  r.kind = Kind::kBool;
  r.b = v;
  return r;
}
Value Value::Int(int64_t v) {
  // Non-negative values become kUint, which keeps kInt for negative numbers only. This is why
  // Int(5) and Uint(5) encode the same.
  if (v >= 0) return Uint(uint64_t(v));
  Value r;
  r.kind = Kind::kInt;
  r.i = v;
  return r;
}
Value Value::Uint(uint64_t v) {
  Value r;
  r.kind = Kind::kUint;
  r.u = v;
  return r;
}
Value Value::Double(double v) {
  Value r;
  r.kind = Kind::kDouble;
  r.d = v;
  return r;
}
Value Value::Str(std::string v) {
  Value r;
  r.kind = Kind::kStr;
  r.s = std::move(v);
  return r;
}
Value Value::Bin(std::string v) {
  Value r;
  r.kind = Kind::kBin;
  r.s = std::move(v);
  return r;
}
Value Value::Ext(int8_t type, std::string payload) {
  Value r;
  r.kind = Kind::kExt;
  r.ext = type;
  r.s = std::move(payload);
  return r;
}
Value Value::Array(std::vector<Value> items) {
  Value r;
  r.kind = Kind::kArray;
  r.items = std::move(items);
  return r;
}
Value Value::Map(std::vector<Value> keys_and_values) {
  Value r;
  r.kind = Kind::kMap;
  r.items = std::move(keys_and_values);
  return r;
}

std::string Encode(const Value& v) {
  ::msgpack::sbuffer buf;
  Packer pk(buf);
  PackTo(pk, buf, v);
  return std::string(buf.data(), buf.size());
}

Result<Value> Decode(std::string_view bytes) {
  try {
    size_t off = 0;
    ::msgpack::object_handle oh = ::msgpack::unpack(bytes.data(), bytes.size(), off);
    // Only a single MessagePack object is accepted. Any bytes left after it are an error.
    if (off != bytes.size()) return Bad("bytes left after the value");
    GXR_ASSIGN_OR_RETURN(Value v, FromObject(oh.get()));
    size_t at = 0;
    // Runs only after FromObject has succeeded, so the tree's shape matches the bytes that
    // AttachRaw walks.
    AttachRaw(v, bytes, at);
    return v;
  } catch (const std::exception& e) {
    return Bad(std::string("malformed MessagePack: ") + e.what());
  }
}

std::string Text(const Value& v) {
  std::ostringstream out;
  switch (v.kind) {
    case Value::Kind::kNil: out << "nil"; break;
    case Value::Kind::kBool: out << (v.b ? "true" : "false"); break;
    case Value::Kind::kUint: out << v.u; break;
    case Value::Kind::kInt: out << v.i; break;
    // Seventeen significant digits print any double exactly. The "d" suffix tells 2d apart from
    // the integer 2.
    case Value::Kind::kDouble: out.precision(17); out << v.d << "d"; break;
    case Value::Kind::kStr: out << '"' << v.s << '"'; break;
    case Value::Kind::kBin: out << "bin(" << v.s.size() << ")"; break;
    case Value::Kind::kExt: out << "ext" << int(v.ext) << "(" << v.s.size() << ")"; break;
    case Value::Kind::kArray:
    case Value::Kind::kMap: {
      bool map = v.kind == Value::Kind::kMap;
      out << (map ? '{' : '[');
      for (size_t k = 0; k < v.items.size(); ++k) {
        // In a map, odd item positions are values, so a map prints as {1: 2, 3: 4} while an array
        // prints as [1, 2].
        if (k > 0) out << (map && k % 2 == 1 ? ": " : ", ");
        out << Text(v.items[k]);
      }
      out << (map ? '}' : ']');
      break;
    }
  }
  if (!v.raw.empty()) {
    // A form other than the canonical one is shown with its bytes.
    Value plain = v;
    plain.raw.clear();
    // The hex bytes are shown only when the stored bytes differ from the canonical encoding, for
    // example the integer 5 kept as a uint16. Without them, two values that compare unequal could
    // print the same.
    if (Encode(plain) != v.raw) {
      out << "<";
      for (unsigned char c : v.raw) out << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
      out << ">";
    }
  }
  return out.str();
}

Model::Model(std::vector<ModelSpace> spaces) : defs_(std::move(spaces)) {
  for (const ModelSpace& s : defs_) spaces_[s.id].def = s;
}

// at() throws std::out_of_range for a space the model was not built with.
const ModelSpace& Model::Space(uint32_t space) const { return spaces_.at(space).def; }

Result<Model::Data*> Model::Find(uint32_t space) {
  auto it = spaces_.find(space);
  if (it == spaces_.end()) return Error(Code::kNotFound, "no space " + std::to_string(space));
  return &it->second;
}

Status Model::Put(Data& d, const Value& tuple, bool must_be_new) {
  const ModelSpace& s = d.def;
  // The tuple must reach its highest key field. For example, with pk 0, bucket 1 and unique 2, at
  // least 3 fields are needed. Every check below runs before any map is changed, so a refused
  // tuple leaves the space as it was.
  uint32_t need = std::max({s.pk_field, s.bucket_field, s.unique_field.value_or(0)}) + 1;
  if (tuple.kind != Value::Kind::kArray || tuple.items.size() < need) {
    return Bad("tuple of " + s.name + " too short: " + Text(tuple));
  }
  if (tuple.items[s.bucket_field].kind != Value::Kind::kUint) return Bad("bucket id not unsigned: " + Text(tuple));
  std::string pk = Encode(tuple.items[s.pk_field]);
  auto old = d.rows.find(pk);
  // Insert (must_be_new) refuses an existing primary key. Replace and the update paths overwrite
  // it.
  if (must_be_new && old != d.rows.end()) return Error(Code::kAlreadyExists, "duplicate key " + Text(tuple.items[s.pk_field]));
  if (s.unique_field) {
    std::string uk = Encode(tuple.items[*s.unique_field]);
    auto u = d.uniq.find(uk);
    // The unique key may already belong to this same row, as when a row is replaced with its
    // unique field unchanged. Only another row's ownership of the key is a conflict.
    if (u != d.uniq.end() && u->second != pk) return Error(Code::kAlreadyExists, "duplicate unique key " + Text(tuple));
    // When a row is replaced, the old row's unique key entry is dropped before the new one is
    // written. Otherwise a changed unique value would leave a stale entry behind.
    if (old != d.rows.end()) d.uniq.erase(Encode(old->second.items[*s.unique_field]));
    d.uniq[uk] = pk;
  }
  d.rows[pk] = tuple;
  return OkStatus();
}

void Model::Erase(Data& d, const std::string& pk) {
  auto it = d.rows.find(pk);
  // Erasing a missing key does nothing.
  if (it == d.rows.end()) return;
  if (d.def.unique_field) d.uniq.erase(Encode(it->second.items[*d.def.unique_field]));
  d.rows.erase(it);
}

Status Model::Insert(uint32_t space, std::string_view tuple) {
  GXR_ASSIGN_OR_RETURN(Data * d, Find(space));
  GXR_ASSIGN_OR_RETURN(Value t, Decode(tuple));
  return Put(*d, t, true);
}

Status Model::Replace(uint32_t space, std::string_view tuple) {
  GXR_ASSIGN_OR_RETURN(Data * d, Find(space));
  GXR_ASSIGN_OR_RETURN(Value t, Decode(tuple));
  return Put(*d, t, false);
}

namespace {
// The primary key bytes of the row `key` (a one-part key) finds through `index`.
Result<std::optional<std::string>> Locate(const std::map<std::string, std::string>& uniq, bool has_unique,
                                          uint32_t index, std::string_view key) {
  GXR_ASSIGN_OR_RETURN(Value k, Decode(key));
  if (k.kind != Value::Kind::kArray || k.items.size() != 1) return Bad("key must have one part: " + Text(k));
  std::string part = Encode(k.items[0]);
  // Through the primary index, the key part is itself the row's primary key. The row may still be
  // missing, which callers check in rows.
  if (index == 0) return std::optional<std::string>(part);
  if (index != 1 || !has_unique) return Error(Code::kNotFound, "no index " + std::to_string(index));
  auto it = uniq.find(part);
  // An unknown unique key is not an error. It yields no row, which Delete and Update treat as a
  // no-op.
  if (it == uniq.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}
}  // namespace

Status Model::Delete(uint32_t space, uint32_t index, std::string_view key) {
  GXR_ASSIGN_OR_RETURN(Data * d, Find(space));
  GXR_ASSIGN_OR_RETURN(std::optional<std::string> pk, Locate(d->uniq, d->def.unique_field.has_value(), index, key));
  if (pk) Erase(*d, *pk);
  return OkStatus();
}

Status Model::Update(uint32_t space, uint32_t index, std::string_view key, std::string_view ops, uint32_t base) {
  GXR_ASSIGN_OR_RETURN(Data * d, Find(space));
  GXR_ASSIGN_OR_RETURN(std::optional<std::string> pk, Locate(d->uniq, d->def.unique_field.has_value(), index, key));
  if (!pk) return OkStatus();
  auto it = d->rows.find(*pk);
  // Reached when a primary-key lookup names a row that does not exist.
  if (it == d->rows.end()) return OkStatus();
  GXR_ASSIGN_OR_RETURN(Value list, Decode(ops));
  GXR_ASSIGN_OR_RETURN(Value next, ApplyOps(it->second, list, base));
  // The pk and bucket id are compared by encoded bytes, so an update that rewrites the same number
  // in another integer width is refused too.
  if (Encode(next.items.at(d->def.pk_field)) != *pk) return Bad("update changes the primary key");
  if (Encode(next.items.at(d->def.bucket_field)) != Encode(it->second.items[d->def.bucket_field])) {
    return Bad("update changes the bucket id");
  }
  // Put checks the new tuple's length and unique key again before storing it.
  return Put(*d, next, false);
}

Status Model::Upsert(uint32_t space, std::string_view tuple, std::string_view ops, uint32_t base) {
  GXR_ASSIGN_OR_RETURN(Data * d, Find(space));
  GXR_ASSIGN_OR_RETURN(Value t, Decode(tuple));
  if (t.kind != Value::Kind::kArray || t.items.size() <= d->def.pk_field) return Bad("bad upsert tuple");
  auto it = d->rows.find(Encode(t.items[d->def.pk_field]));
  // With no row under the tuple's primary key, the tuple is inserted as given and `ops` is not
  // decoded. With a row present, the operations apply to the stored row and the given tuple is not
  // used.
  if (it == d->rows.end()) return Put(*d, t, true);
  GXR_ASSIGN_OR_RETURN(Value list, Decode(ops));
  GXR_ASSIGN_OR_RETURN(Value next, ApplyOps(it->second, list, base));
  return Put(*d, next, false);
}

Status Model::Truncate(uint32_t space) {
  GXR_ASSIGN_OR_RETURN(Data * d, Find(space));
  // Both maps are cleared together, so no unique key can point at a removed row.
  d->rows.clear();
  d->uniq.clear();
  return OkStatus();
}

std::map<std::string, std::string> Model::Rows(uint32_t space) const {
  std::map<std::string, std::string> out;
  // Each tuple goes through Encode, which writes the kept bytes of its decoded scalars.
  for (const auto& [pk, t] : spaces_.at(space).rows) out[pk] = Encode(t);
  return out;
}

std::optional<Value> Model::Get(uint32_t space, const Value& pk) const {
  const Data& d = spaces_.at(space);
  auto it = d.rows.find(Encode(pk));
  if (it == d.rows.end()) return std::nullopt;
  return it->second;
}

uint64_t Model::Bucket(uint32_t space, const Value& tuple) const {
  // Relies on Put having checked that the bucket field exists and is unsigned. A tuple made
  // elsewhere makes at() throw when it is too short.
  return tuple.items.at(spaces_.at(space).def.bucket_field).u;
}

size_t Model::Size() const {
  size_t n = 0;
  for (const auto& [id, d] : spaces_) n += d.rows.size();
  return n;
}

std::map<std::string, std::map<std::string, std::string>> Merged(const std::vector<Model>& models) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const Model& m : models) {
    for (const ModelSpace& s : m.spaces()) {
      // Rows are grouped by space name, not id. A primary key found in a later model overwrites
      // the same key from an earlier one.
      auto& rows = out[s.name];
      for (auto& [pk, t] : m.Rows(s.id)) rows[pk] = t;
    }
  }
  return out;
}

Result<Value> Model::ApplyOps(const Value& tuple, const Value& ops, uint32_t base) {
  if (ops.kind != Value::Kind::kArray) return Bad("operations must be an array");
  Value t = tuple;
  // Positions the operations name, in the tuple as given: two operations on
  // one field are refused, as the database refuses them.
  std::vector<size_t> touched;
  for (const Value& op : ops.items) {
    // This first pass only looks for two operations naming the same position in the original
    // tuple. Operations that are malformed or out of range are skipped here and reported by the
    // second pass.
    if (op.kind != Value::Kind::kArray || op.items.size() < 2) continue;
    Result<int64_t> field = IntArg(op.items[1]);
    if (!field.ok()) continue;
    Result<size_t> pos = FieldPos(*field, base, tuple.items.size(), true);
    if (!pos.ok()) continue;
    if (std::find(touched.begin(), touched.end(), *pos) != touched.end()) {
      return Bad("double update of the same field " + std::to_string(*field));
    }
    touched.push_back(*pos);
  }
  // Operations apply in order to the tuple as the earlier ones left it, so each position is worked
  // out again against the current size.
  for (const Value& op : ops.items) {
    if (op.kind != Value::Kind::kArray || op.items.size() < 3 || op.items[0].kind != Value::Kind::kStr ||
        op.items[0].s.size() != 1) {
      return Bad("malformed operation " + Text(op));
    }
    char code = op.items[0].s[0];
    GXR_ASSIGN_OR_RETURN(int64_t field, IntArg(op.items[1]));
    auto& f = t.items;
    switch (code) {
      case '=': {
        GXR_ASSIGN_OR_RETURN(size_t pos, FieldPos(field, base, f.size(), true));
        // A value set or inserted from `ops` keeps the bytes it was decoded with.
        if (pos == f.size()) f.push_back(op.items[2]); else f[pos] = op.items[2];
        break;
      }
      case '!': {
        GXR_ASSIGN_OR_RETURN(size_t pos, FieldPos(field, base, f.size(), true));
        f.insert(f.begin() + long(pos), op.items[2]);
        break;
      }
      case '#': {
        GXR_ASSIGN_OR_RETURN(size_t pos, FieldPos(field, base, f.size(), false));
        GXR_ASSIGN_OR_RETURN(int64_t count, IntArg(op.items[2]));
        if (count <= 0) return Bad("'#' needs a positive count");
        // The count is cut off at the tuple's end. For example, with [1, 2, 3], base 1 and ['#',
        // 2, 5], position 1 and end min(3, 6) = 3 leave [1].
        size_t end = std::min(f.size(), pos + size_t(count));
        f.erase(f.begin() + long(pos), f.begin() + long(end));
        break;
      }
      case '+': case '-': case '&': case '|': case '^': {
        GXR_ASSIGN_OR_RETURN(size_t pos, FieldPos(field, base, f.size(), false));
        GXR_ASSIGN_OR_RETURN(Value r, Arith(code, f[pos], op.items[2]));
        f[pos] = std::move(r);
        break;
      }
      case ':': {
        if (op.items.size() != 5 || op.items[4].kind != Value::Kind::kStr) return Bad("malformed splice " + Text(op));
        GXR_ASSIGN_OR_RETURN(size_t pos, FieldPos(field, base, f.size(), false));
        if (f[pos].kind != Value::Kind::kStr) return Bad("splice of a field that is not a string");
        GXR_ASSIGN_OR_RETURN(int64_t from, IntArg(op.items[2]));
        GXR_ASSIGN_OR_RETURN(int64_t len, IntArg(op.items[3]));
        f[pos].raw.clear();  // a new string, in the canonical form
        std::string& s = f[pos].s;
        // `from` counts from 1, and a negative `from` counts from the end, where -1 is just past
        // the last character. For example, "abc" with from 2, len 1 and "X" gives off 1 and "aXc".
        // A `len` that runs past the end is cut off.
        int64_t off = from > 0 ? from - 1 : int64_t(s.size()) + from + 1;
        if (from == 0 || off < 0 || off > int64_t(s.size()) || len < 0) return Bad("splice out of range");
        s = s.substr(0, size_t(off)) + op.items[4].s + s.substr(std::min(s.size(), size_t(off + len)));
        break;
      }
      default: return Bad(std::string("unknown operation '") + code + "'");
    }
  }
  return t;
}

}  // namespace gxr::testsupport
