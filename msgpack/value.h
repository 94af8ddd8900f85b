#pragma once
// Value: a dynamically typed MessagePack value.
//
// A decoded Value keeps the form it was encoded in, so that writing it again
// gives the database the same types:
//   - a fixint, positive or negative, becomes kInt8; a positive one is
//     written back as a positive fixint (see below);
//   - uint8..uint64 become kUint8..kUint64, int8..int64 kInt8..kInt64;
//   - float32/float64 become kFloat/kDouble; str kStr; bin kBin;
//   - arrays become kArray (std::vector<Value>);
//   - maps become kMap, an ordered list of (key, value) pairs whose keys are
//     Values themselves (integer keys stay integers, text keys stay text);
//   - an extension whose type is registered (see extension.h) becomes kExt
//     holding the decoded ExtValue; any other extension kRawExt {type, data}.
//
// Values built in code may also use kInt and kUint: "word-size" integers that
// are written in the shortest form. Implicit construction from the C++
// integer types gives these (Value(5), Value(uint64_t{7})); the fixed widths
// are made with the named factories (Value::Uint64(7) is always 0xcf + 8 bytes).
//
// Generic encoding (Encoder::WriteValue): kInt/kUint shortest form; kInt8..64
// as 0xd0..0xd3, kUint8..64 as 0xcc..0xcf, whatever the magnitude; floats in
// their own width; str/bin/array/map with the shortest header; extensions with
// the shortest ext header. The one exception: a kInt8 decoded from a positive
// fixint is written as that positive fixint again. A positive fixint asks for
// no width and is the server's unsigned form; it must not become 0xd0, which
// the server refuses for unsigned fields (a row read from the server could
// not be written back unchanged).
//
// Thread-safety: a Value is a plain value; const access from several threads
// is safe, extension objects are immutable and shared between copies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "msgpack/extension.h"

namespace gxr::msgpack {

class Value {
 public:
  enum class Kind : uint8_t {
    kNil,
    kBool,
    kInt,   // word-size signed integer: shortest form when written
    kUint,  // word-size unsigned integer: shortest form when written
    kInt8,
    kInt16,
    kInt32,
    kInt64,
    kUint8,
    kUint16,
    kUint32,
    kUint64,
    kFloat,
    kDouble,
    kStr,
    kBin,
    kArray,
    kMap,
    kExt,     // registered extension (ExtValue)
    kRawExt,  // extension of an unregistered type, kept as bytes
  };

  using Array = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;
  struct RawExtData {
    int8_t type = 0;
    std::string data;
    bool operator==(const RawExtData&) const = default;
  };

  // nil
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: nil
  // Implicit conversions for building values in code.
  Value(bool b) : kind_(Kind::kBool), v_(b) {}                          // NOLINT
  Value(int i) : kind_(Kind::kInt), v_(int64_t{i}) {}                   // NOLINT
  Value(long i) : kind_(Kind::kInt), v_(int64_t{i}) {}                  // NOLINT
  Value(long long i) : kind_(Kind::kInt), v_(int64_t{i}) {}             // NOLINT
  Value(unsigned u) : kind_(Kind::kUint), v_(uint64_t{u}) {}            // NOLINT
  Value(unsigned long u) : kind_(Kind::kUint), v_(uint64_t{u}) {}       // NOLINT
  Value(unsigned long long u) : kind_(Kind::kUint), v_(uint64_t{u}) {}  // NOLINT
  Value(float f) : kind_(Kind::kFloat), v_(double{f}) {}                // NOLINT
  Value(double d) : kind_(Kind::kDouble), v_(d) {}                      // NOLINT
  Value(const char* s) : kind_(Kind::kStr), v_(std::string(s)) {}       // NOLINT
  Value(std::string s) : kind_(Kind::kStr), v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : kind_(Kind::kStr), v_(std::string(s)) {}  // NOLINT
  Value(Array a) : kind_(Kind::kArray), v_(std::move(a)) {}             // NOLINT
  Value(Map m) : kind_(Kind::kMap), v_(std::move(m)) {}                 // NOLINT
  // A registered extension value (any type derived from ExtValue); a null
  // pointer gives nil.
  template <class T>
  requires std::is_base_of_v<ExtValue, std::remove_cv_t<T>> Value(std::shared_ptr<T> e)  // NOLINT
      : kind_(e ? Kind::kExt : Kind::kNil) {
    if (e) v_ = std::shared_ptr<const ExtValue>(std::move(e));
  }

  // Fixed forms.
  static Value Nil() { return Value(); }
  static Value Int8(int8_t v) { return Value(Kind::kInt8, int64_t{v}); }
  static Value Int16(int16_t v) { return Value(Kind::kInt16, int64_t{v}); }
  static Value Int32(int32_t v) { return Value(Kind::kInt32, int64_t{v}); }
  static Value Int64(int64_t v) { return Value(Kind::kInt64, v); }
  static Value Uint8(uint8_t v) { return Value(Kind::kUint8, uint64_t{v}); }
  static Value Uint16(uint16_t v) { return Value(Kind::kUint16, uint64_t{v}); }
  static Value Uint32(uint32_t v) { return Value(Kind::kUint32, uint64_t{v}); }
  static Value Uint64(uint64_t v) { return Value(Kind::kUint64, v); }
  static Value Int(int64_t v) { return Value(Kind::kInt, v); }
  static Value Uint(uint64_t v) { return Value(Kind::kUint, v); }
  static Value Float(float v) { return Value(v); }
  static Value Double(double v) { return Value(v); }
  static Value Str(std::string s) { return Value(std::move(s)); }
  static Value Bin(std::string bytes) {
    Value v(std::move(bytes));
    v.kind_ = Kind::kBin;
    return v;
  }
  static Value MakeArray(Array a = {}) { return Value(std::move(a)); }
  static Value MakeMap(Map m = {}) { return Value(std::move(m)); }
  static Value Ext(std::shared_ptr<const ExtValue> e) { return Value(std::move(e)); }
  static Value RawExt(int8_t type, std::string data) {
    Value v;
    v.kind_ = Kind::kRawExt;
    v.v_ = RawExtData{type, std::move(data)};
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kNil; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  // Any integer kind.
  bool IsInteger() const { return kind_ >= Kind::kInt && kind_ <= Kind::kUint64; }
  // kInt, kInt8..kInt64 (the value itself may still be >= 0).
  bool IsSignedInteger() const {
    return kind_ == Kind::kInt || (kind_ >= Kind::kInt8 && kind_ <= Kind::kInt64);
  }
  bool IsUnsignedInteger() const { return IsInteger() && !IsSignedInteger(); }
  bool IsFloat() const { return kind_ == Kind::kFloat || kind_ == Kind::kDouble; }
  bool IsStr() const { return kind_ == Kind::kStr; }
  bool IsBin() const { return kind_ == Kind::kBin; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsMap() const { return kind_ == Kind::kMap; }
  bool IsExt() const { return kind_ == Kind::kExt; }
  bool IsRawExt() const { return kind_ == Kind::kRawExt; }

  // Accessors. Calling one on a value of another kind is a bug and aborts;
  // check the kind first when the value comes from a peer.
  bool GetBool() const;
  // Any integer kind, range-checked (an error when it does not fit).
  gxr::Result<int64_t> GetInt64() const;
  gxr::Result<uint64_t> GetUint64() const;
  // A kInt8 decoded from a positive fixint (see the generic encoding).
  bool from_positive_fixint() const { return from_positive_fixint_; }
  // Raw storage of a signed / unsigned integer kind (no conversion).
  int64_t signed_bits() const;
  uint64_t unsigned_bits() const;
  // kFloat or kDouble.
  double GetDouble() const;
  // kStr or kBin.
  const std::string& GetString() const;
  const Array& GetArray() const;
  Array& GetArray();
  const Map& GetMap() const;
  Map& GetMap();
  // kExt only.
  const std::shared_ptr<const ExtValue>& GetExt() const;
  // kRawExt only.
  const RawExtData& GetRawExt() const;

  // The extension as type T, or nullptr when this is not a kExt of type T.
  template <class T>
  const T* AsExt() const {
    if (kind_ != Kind::kExt) return nullptr;
    return dynamic_cast<const T*>(std::get<std::shared_ptr<const ExtValue>>(v_).get());
  }

  // Map lookup of a key that is any integer kind with value `key`, or a text
  // key equal to `key`. nullptr when not a map or no such key.
  const Value* Find(uint64_t key) const;
  const Value* Find(std::string_view key) const;

  // Default text form: nil "<nil>", booleans "true"/"false", numbers in
  // decimal, text as is, bytes and arrays as "[a b c]", maps as
  // "map[k:v k:v]" in stored order, extensions by their own ToString.
  std::string ToString() const;

  // Strict equality: same kind and same content (kInt8(1) != kUint8(1));
  // whether it came from a positive fixint does not count.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Builds decoded values in place, without moving them through Results.
  friend class Decoder;

  Value(Kind kind, int64_t v) : kind_(kind), v_(v) {}
  Value(Kind kind, uint64_t v) : kind_(kind), v_(v) {}
  void AppendText(std::string& out) const;

  Kind kind_ = Kind::kNil;
  bool from_positive_fixint_ = false;  // set by the decoder only
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Map,
               std::shared_ptr<const ExtValue>, RawExtData>
      v_;
};

}  // namespace gxr::msgpack
