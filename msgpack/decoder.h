#pragma once
// Decoder: reads MessagePack from a byte buffer it does not own.
//
//   msgpack::Decoder dec(bytes);
//   GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
//   for (uint32_t i = 0; i < n; ++i) {
//     GXR_ASSIGN_OR_RETURN(uint64_t key, dec.ReadUint());
//     if (key == 0x30) { GXR_ASSIGN_OR_RETURN(Value data, dec.ReadValue()); ... }
//     else GXR_RETURN_IF_ERROR(dec.Skip());
//   }
//
// The input comes from peers, so every call is defensive: nothing here
// crashes or over-allocates on hostile bytes. Every declared length (str,
// bin, ext, array and map counts) is checked against the bytes that remain
// before anything is reserved, and nesting of arrays/maps is bounded by the
// decoder's maximum depth (kDefaultMaxDepth). A failed call leaves the
// position where the failing item started for scalar reads; after a failed
// ReadValue/Skip the position is unspecified (restore it with
// set_position() if the caller wants to retry).
//
// Integer reads accept every integer form (fixint, uint8..64, int8..64) and
// check the range of the requested type. ReadStr and ReadBin accept both str
// and bin (the database mixes them for byte strings).
//
// The buffer is borrowed: it must outlive the decoder and every string_view
// the decoder returns. Not thread-safe; nothing blocks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "msgpack/value.h"

namespace gxr::msgpack {

// Type bytes of the format.
namespace code {
inline constexpr uint8_t kPosFixIntMax = 0x7f;
inline constexpr uint8_t kFixMapMin = 0x80;
inline constexpr uint8_t kFixMapMax = 0x8f;
inline constexpr uint8_t kFixArrayMin = 0x90;
inline constexpr uint8_t kFixArrayMax = 0x9f;
inline constexpr uint8_t kFixStrMin = 0xa0;
inline constexpr uint8_t kFixStrMax = 0xbf;
inline constexpr uint8_t kNil = 0xc0;
inline constexpr uint8_t kFalse = 0xc2;
inline constexpr uint8_t kTrue = 0xc3;
inline constexpr uint8_t kBin8 = 0xc4;
inline constexpr uint8_t kBin16 = 0xc5;
inline constexpr uint8_t kBin32 = 0xc6;
inline constexpr uint8_t kExt8 = 0xc7;
inline constexpr uint8_t kExt16 = 0xc8;
inline constexpr uint8_t kExt32 = 0xc9;
inline constexpr uint8_t kFloat32 = 0xca;
inline constexpr uint8_t kFloat64 = 0xcb;
inline constexpr uint8_t kUint8 = 0xcc;
inline constexpr uint8_t kUint16 = 0xcd;
inline constexpr uint8_t kUint32 = 0xce;
inline constexpr uint8_t kUint64 = 0xcf;
inline constexpr uint8_t kInt8 = 0xd0;
inline constexpr uint8_t kInt16 = 0xd1;
inline constexpr uint8_t kInt32 = 0xd2;
inline constexpr uint8_t kInt64 = 0xd3;
inline constexpr uint8_t kFixExt1 = 0xd4;
inline constexpr uint8_t kFixExt2 = 0xd5;
inline constexpr uint8_t kFixExt4 = 0xd6;
inline constexpr uint8_t kFixExt8 = 0xd7;
inline constexpr uint8_t kFixExt16 = 0xd8;
inline constexpr uint8_t kStr8 = 0xd9;
inline constexpr uint8_t kStr16 = 0xda;
inline constexpr uint8_t kStr32 = 0xdb;
inline constexpr uint8_t kArray16 = 0xdc;
inline constexpr uint8_t kArray32 = 0xdd;
inline constexpr uint8_t kMap16 = 0xde;
inline constexpr uint8_t kMap32 = 0xdf;
inline constexpr uint8_t kNegFixIntMin = 0xe0;

inline bool IsFixInt(uint8_t c) { return c <= kPosFixIntMax || c >= kNegFixIntMin; }
// Any integer form (fixint, uint8..64, int8..64).
inline bool IsInteger(uint8_t c) { return IsFixInt(c) || (c >= kUint8 && c <= kInt64); }
// Positive fixint or uint8..64.
inline bool IsUnsigned(uint8_t c) { return c <= kPosFixIntMax || (c >= kUint8 && c <= kUint64); }
inline bool IsStr(uint8_t c) {
  return (c >= kFixStrMin && c <= kFixStrMax) || (c >= kStr8 && c <= kStr32);
}
inline bool IsBin(uint8_t c) { return c >= kBin8 && c <= kBin32; }
inline bool IsArray(uint8_t c) {
  return (c >= kFixArrayMin && c <= kFixArrayMax) || c == kArray16 || c == kArray32;
}
inline bool IsMap(uint8_t c) {
  return (c >= kFixMapMin && c <= kFixMapMax) || c == kMap16 || c == kMap32;
}
inline bool IsExt(uint8_t c) {
  return (c >= kExt8 && c <= kExt32) || (c >= kFixExt1 && c <= kFixExt16);
}
}  // namespace code

// One extension as found in the input: type and payload (a view into the
// decoder's buffer).
struct ExtView {
  int8_t type = 0;
  std::string_view payload;
};

class Decoder {
 public:
  // Deep enough for any tuple the database stores; shallow enough that a
  // recursive decode cannot exhaust the stack.
  static constexpr int kDefaultMaxDepth = 128;

  explicit Decoder(std::string_view data, int max_depth = kDefaultMaxDepth)
      : data_(data), max_depth_(max_depth) {}
  // A decoder over a temporary string would dangle at once.
  explicit Decoder(std::string&&, int = kDefaultMaxDepth) = delete;

  std::string_view data() const { return data_; }
  size_t position() const { return pos_; }
  // Precondition: pos <= data().size().
  void set_position(size_t pos) { pos_ = pos; }
  size_t remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ >= data_.size(); }
  // Points the decoder at new bytes, position 0.
  void Reset(std::string_view data) {
    data_ = data;
    pos_ = 0;
  }

  // The next type byte, not consumed. An error at the end of the input.
  gxr::Result<uint8_t> PeekType() const;

  gxr::Status ReadNil();
  // Consumes a nil and returns true when the next value is nil; otherwise
  // consumes nothing and returns false (also at the end of input).
  bool TryReadNil();
  gxr::Result<bool> ReadBool();
  gxr::Result<uint64_t> ReadUint();
  gxr::Result<int64_t> ReadInt();
  gxr::Result<uint32_t> ReadUint32();
  // float32 only.
  gxr::Result<float> ReadFloat();
  // float64, float32 or any integer.
  gxr::Result<double> ReadDouble();
  // str or bin.
  gxr::Result<std::string> ReadStr();
  gxr::Result<std::string_view> ReadStrView();
  gxr::Result<std::string> ReadBin();
  gxr::Result<std::string_view> ReadBinView();
  // Element counts, already checked to fit into the remaining bytes.
  gxr::Result<uint32_t> ReadArrayHeader();
  gxr::Result<uint32_t> ReadMapHeader();
  // Any ext form; the payload is a view into the buffer.
  gxr::Result<ExtView> ReadExt();

  // One value of any type (see value.h). Registered extensions are decoded
  // by their decoder; its error ends the decoding and is returned as is.
  gxr::Result<Value> ReadValue();
  // As ReadValue, but an extension whose registered decoder fails is kept as
  // a kRawExt instead of failing the whole value (for tolerant consumers
  // that pass values through).
  gxr::Result<Value> ReadValueLoose();

  // Skips one value (nested values included) without building anything.
  gxr::Status Skip();
  // Skips one value and returns its encoded bytes.
  gxr::Result<std::string_view> Raw();

 private:
  gxr::Error Truncated() const;
  gxr::Error Unexpected(uint8_t c, std::string_view want) const;
  bool Has(size_t n) const { return remaining() >= n; }
  uint64_t LoadBE(size_t at, int bytes) const;
  // Length of a str/bin body (header consumed); checks the bytes remain.
  gxr::Result<std::string_view> ReadBytesBody(bool allow_str, bool allow_bin,
                                              std::string_view want);
  // Decodes one value into `out` (a nil Value) in place.
  gxr::Status ReadValueInto(Value& out, int depth, bool loose);
  gxr::Result<uint32_t> ReadContainerHeader(bool map);

  std::string_view data_;
  size_t pos_ = 0;
  int max_depth_;
};

// Reads an array whose every element `element` decodes; the first failure
// ends the read. The element count was checked against the remaining bytes
// by ReadArrayHeader, so the reservation is bounded by the input.
template <class T, class Fn>
Result<std::vector<T>> ReadArrayOf(Decoder& dec, Fn&& element) {
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
  std::vector<T> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    GXR_ASSIGN_OR_RETURN(T v, element(dec));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace gxr::msgpack
