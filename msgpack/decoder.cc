/*
 * Decodes MessagePack by checking a leading type byte and the lengths it announces, then moving
 * the offset pos_ past the value. Integer readers share ParseInt, which yields a RawInt that each
 * reader range-checks, rewinding pos_ when the value does not fit its target type. ReadValueInto
 * builds a Value tree recursively, bounded by max_depth_, handing ext payloads to registered ext
 * decoders. Skip walks the same grammar iteratively without building anything, and Raw returns the
 * bytes Skip passed over. Container headers refuse counts the remaining input cannot hold, which
 * bounds both reserved memory and Skip's counter.
 */
#include "msgpack/decoder.h"

#include <bit>
#include <cstdio>
#include <limits>

namespace gxr::msgpack {
namespace {

// An integer as read from the input, before conversion to a target type.
struct RawInt {
  bool negative = false;  // true: value is `s` (< 0); false: value is `u`
  uint64_t u = 0;
  // Also set for non-negative signed encodings and positive fixints; left 0 for unsigned
  // encodings.
  int64_t s = 0;
  // The width and signedness the integer was encoded with; positive and negative fixints both
  // report kInt8.
  Value::Kind kind = Value::Kind::kInt8;
};

// Formats a byte for error text, e.g. 5 becomes "0x05"; the 8-byte buffer holds the four
// characters and the terminator.
std::string Hex(uint8_t c) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "0x%02x", c);
  return buf;
}

}  // namespace

// pos_ is usually the start of the value that failed, since readers report before advancing.
Error Decoder::Truncated() const {
  return Error(Code::kInvalidArgument,
               "msgpack: unexpected end of data at offset " + std::to_string(pos_));
}

Error Decoder::Unexpected(uint8_t c, std::string_view want) const {
  return Error(Code::kInvalidArgument, "msgpack: invalid code " + Hex(c) + " decoding " +
                                           std::string(want) + " at offset " +
                                           std::to_string(pos_));
}

// Big-endian: the bytes 0x01 0x02 give (1 << 8) | 2 = 258. Callers check bounds with Has first.
uint64_t Decoder::LoadBE(size_t at, int bytes) const {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v = (v << 8) | static_cast<uint8_t>(data_[at + i]);
  }
  return v;
}

Result<uint8_t> Decoder::PeekType() const {
  if (AtEnd()) return Truncated();
  return static_cast<uint8_t>(data_[pos_]);
}

Status Decoder::ReadNil() {
  GXR_ASSIGN_OR_RETURN(uint8_t c, PeekType());
  if (c != code::kNil) return Unexpected(c, "nil");
  ++pos_;
  return OkStatus();
}

// Unlike ReadNil, a missing nil is not an error: false comes back and pos_ stays put, also at end
// of input.
bool Decoder::TryReadNil() {
  if (AtEnd() || static_cast<uint8_t>(data_[pos_]) != code::kNil) return false;
  ++pos_;
  return true;
}

Result<bool> Decoder::ReadBool() {
  GXR_ASSIGN_OR_RETURN(uint8_t c, PeekType());
  if (c == code::kTrue || c == code::kFalse) {
    ++pos_;
    return c == code::kTrue;
  }
  return Unexpected(c, "bool");
}

namespace {

// Reads an integer of any form at `pos` of `data`; advances pos on success.
// Returns false with pos unchanged when the bytes are not an integer or are
// truncated (`truncated` tells which).
bool ParseInt(std::string_view data, size_t& pos, RawInt& out, bool& truncated) {
  truncated = false;
  if (pos >= data.size()) {
    truncated = true;
    return false;
  }
  const uint8_t c = static_cast<uint8_t>(data[pos]);
  // data.size() - pos - 1 counts the bytes after the type byte; pos < size was checked above, so
  // it cannot underflow.
  auto load = [&](int bytes, uint64_t& v) {
    if (data.size() - pos - 1 < static_cast<size_t>(bytes)) {
      truncated = true;
      return false;
    }
    v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data[pos + 1 + i]);
    return true;
  };
  uint64_t v = 0;
  using K = Value::Kind;
  // Fixints carry the value in the type byte itself, so they need no payload.
  if (c <= code::kPosFixIntMax) {
    out = RawInt{false, c, static_cast<int64_t>(c), K::kInt8};
    pos += 1;
    return true;
  }
  if (c >= code::kNegFixIntMin) {
    // The cast reads the byte as two's complement, so 0xff becomes -1.
    int64_t s = static_cast<int8_t>(c);
    out = RawInt{true, 0, s, K::kInt8};
    pos += 1;
    return true;
  }
  int bytes;
  bool is_signed;
  K kind;
  switch (c) {
    case code::kUint8:
      bytes = 1;
      is_signed = false;
      kind = K::kUint8;
      break;
    case code::kUint16:
      bytes = 2;
      is_signed = false;
      kind = K::kUint16;
      break;
    case code::kUint32:
      bytes = 4;
      is_signed = false;
      kind = K::kUint32;
      break;
    case code::kUint64:
      bytes = 8;
      is_signed = false;
      kind = K::kUint64;
      break;
    case code::kInt8:
      bytes = 1;
      is_signed = true;
      kind = K::kInt8;
      break;
    case code::kInt16:
      bytes = 2;
      is_signed = true;
      kind = K::kInt16;
      break;
    case code::kInt32:
      bytes = 4;
      is_signed = true;
      kind = K::kInt32;
      break;
    case code::kInt64:
      bytes = 8;
      is_signed = true;
      kind = K::kInt64;
      break;
    default:
      return false;
  }
  if (!load(bytes, v)) return false;
  // pos moves only after load succeeded, so every failure leaves it where it was.
  pos += 1 + bytes;
  if (!is_signed) {
    out = RawInt{false, v, 0, kind};
    return true;
  }
  // Sign-extend from the encoded width.
  int64_t s;
  switch (bytes) {
    case 1:
      s = static_cast<int8_t>(v);
      break;
    case 2:
      s = static_cast<int16_t>(v);
      break;
    case 4:
      s = static_cast<int32_t>(v);
      break;
    default:
      s = static_cast<int64_t>(v);
      break;
  }
  // Example: an int8 payload 0x80 sign-extends to -128 and is negative; an int16 payload of 1
  // stays non-negative and fills both u and s, so ReadUint accepts it.
  if (s < 0) {
    out = RawInt{true, 0, s, kind};
  } else {
    out = RawInt{false, static_cast<uint64_t>(s), s, kind};
  }
  return true;
}

}  // namespace

Result<uint64_t> Decoder::ReadUint() {
  RawInt r;
  bool truncated;
  const size_t start = pos_;
  // On failure pos_ is unchanged, so data_[pos_] is the offending type byte; end of input is
  // reported as truncation instead.
  if (!ParseInt(data_, pos_, r, truncated)) {
    if (truncated) return Truncated();
    return Unexpected(static_cast<uint8_t>(data_[pos_]), "unsigned integer");
  }
  if (r.negative) {
    // Rewinds over the whole encoding so the caller can read the same value again, for example
    // with ReadInt.
    pos_ = start;
    return Error(Code::kOutOfRange, "msgpack: negative integer " + std::to_string(r.s) +
                                        " where an unsigned integer is expected");
  }
  return r.u;
}

Result<int64_t> Decoder::ReadInt() {
  RawInt r;
  bool truncated;
  const size_t start = pos_;
  if (!ParseInt(data_, pos_, r, truncated)) {
    if (truncated) return Truncated();
    return Unexpected(static_cast<uint8_t>(data_[pos_]), "integer");
  }
  if (r.negative) return r.s;
  // Example: a uint64 payload of 2^63 exceeds the int64 maximum and is refused with pos_ rewound.
  if (r.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    pos_ = start;
    return Error(Code::kOutOfRange,
                 "msgpack: integer " + std::to_string(r.u) + " does not fit int64");
  }
  return static_cast<int64_t>(r.u);
}

// start is taken before ReadUint so a value such as 2^32 rewinds over its whole encoding.
Result<uint32_t> Decoder::ReadUint32() {
  const size_t start = pos_;
  GXR_ASSIGN_OR_RETURN(uint64_t v, ReadUint());
  if (v > std::numeric_limits<uint32_t>::max()) {
    pos_ = start;
    return Error(Code::kOutOfRange,
                 "msgpack: integer " + std::to_string(v) + " does not fit uint32");
  }
  return static_cast<uint32_t>(v);
}

Result<float> Decoder::ReadFloat() {
  GXR_ASSIGN_OR_RETURN(uint8_t c, PeekType());
  if (c != code::kFloat32) return Unexpected(c, "float32");
  // Type byte plus four big-endian bytes, bit-cast to float.
  if (!Has(5)) return Truncated();
  float f = std::bit_cast<float>(static_cast<uint32_t>(LoadBE(pos_ + 1, 4)));
  pos_ += 5;
  return f;
}

Result<double> Decoder::ReadDouble() {
  GXR_ASSIGN_OR_RETURN(uint8_t c, PeekType());
  if (c == code::kFloat64) {
    if (!Has(9)) return Truncated();
    double d = std::bit_cast<double>(LoadBE(pos_ + 1, 8));
    pos_ += 9;
    return d;
  }
  if (c == code::kFloat32) {
    GXR_ASSIGN_OR_RETURN(float f, ReadFloat());
    return static_cast<double>(f);
  }
  // Any integer encoding is converted; 64-bit values above 2^53 can round in the double.
  if (code::IsInteger(c)) {
    RawInt r;
    bool truncated;
    if (!ParseInt(data_, pos_, r, truncated)) return Truncated();
    return r.negative ? static_cast<double>(r.s) : static_cast<double>(r.u);
  }
  return Unexpected(c, "float64");
}

Result<std::string_view> Decoder::ReadBytesBody(bool allow_str, bool allow_bin,
                                                std::string_view want) {
  GXR_ASSIGN_OR_RETURN(uint8_t c, PeekType());
  size_t header;
  uint64_t len;
  // The low five bits of a fixstr byte hold the length, 0 to 31.
  if (allow_str && c >= code::kFixStrMin && c <= code::kFixStrMax) {
    header = 1;
    len = c & 0x1f;
  } else {
    int bytes;
    if (allow_str && c >= code::kStr8 && c <= code::kStr32) {
      // The 8, 16 and 32 codes are consecutive, so offsets 0, 1 and 2 give 1, 2 and 4 length
      // bytes.
      bytes = 1 << (c - code::kStr8);
    } else if (allow_bin && c >= code::kBin8 && c <= code::kBin32) {
      bytes = 1 << (c - code::kBin8);
    } else {
      return Unexpected(c, want);
    }
    if (!Has(1 + bytes)) return Truncated();
    header = 1 + bytes;
    len = LoadBE(pos_ + 1, bytes);
  }
  // Subtracting header from remaining() instead of adding it to len keeps a 32-bit length near its
  // maximum from overflowing; the header bytes were already checked.
  if (remaining() - header < len) return Truncated();
  std::string_view out = data_.substr(pos_ + header, len);
  pos_ += header + len;
  return out;
}

Result<std::string_view> Decoder::ReadStrView() { return ReadBytesBody(true, true, "str"); }
Result<std::string_view> Decoder::ReadBinView() { return ReadBytesBody(true, true, "bin"); }

// Copies the view into an owned string.
Result<std::string> Decoder::ReadStr() {
  GXR_ASSIGN_OR_RETURN(std::string_view s, ReadStrView());
  return std::string(s);
}

Result<std::string> Decoder::ReadBin() {
  GXR_ASSIGN_OR_RETURN(std::string_view s, ReadBinView());
  return std::string(s);
}

Result<uint32_t> Decoder::ReadContainerHeader(bool map) {
  GXR_ASSIGN_OR_RETURN(uint8_t c, PeekType());
  size_t header;
  uint64_t n;
  const uint8_t fix_min = map ? code::kFixMapMin : code::kFixArrayMin;
  const uint8_t c16 = map ? code::kMap16 : code::kArray16;
  const uint8_t c32 = map ? code::kMap32 : code::kArray32;
  // Fix forms keep the count, 0 to 15, in the low four bits.
  if (c >= fix_min && c <= fix_min + 0x0f) {
    header = 1;
    n = c & 0x0f;
  } else if (c == c16 || c == c32) {
    const int bytes = c == c16 ? 2 : 4;
    if (!Has(1 + bytes)) return Truncated();
    header = 1 + bytes;
    n = LoadBE(pos_ + 1, bytes);
  } else {
    return Unexpected(c, map ? "map" : "array");
  }
  // Every element takes at least one byte: a count the rest of the input
  // cannot hold is a lie, refused before anyone reserves memory for it.
  const uint64_t min_bytes = map ? 2 * n : n;
  if (remaining() - header < min_bytes) {
    return Error(Code::kInvalidArgument, std::string("msgpack: ") + (map ? "map" : "array") +
                                             " of " + std::to_string(n) + " elements exceeds the " +
                                             std::to_string(remaining() - header) +
                                             " bytes left at offset " + std::to_string(pos_));
  }
  // Only the header is consumed; the caller reads the n elements, or n key/value pairs for a map.
  pos_ += header;
  return static_cast<uint32_t>(n);
}

Result<uint32_t> Decoder::ReadArrayHeader() { return ReadContainerHeader(false); }
Result<uint32_t> Decoder::ReadMapHeader() { return ReadContainerHeader(true); }

Result<ExtView> Decoder::ReadExt() {
  GXR_ASSIGN_OR_RETURN(uint8_t c, PeekType());
  size_t header;
  uint64_t len;
  switch (c) {
    case code::kFixExt1:
      header = 1;
      len = 1;
      break;
    case code::kFixExt2:
      header = 1;
      len = 2;
      break;
    case code::kFixExt4:
      header = 1;
      len = 4;
      break;
    case code::kFixExt8:
      header = 1;
      len = 8;
      break;
    case code::kFixExt16:
      header = 1;
      len = 16;
      break;
    case code::kExt8:
    case code::kExt16:
    case code::kExt32: {
      const int bytes = 1 << (c - code::kExt8);
      if (!Has(1 + bytes)) return Truncated();
      header = 1 + bytes;
      len = LoadBE(pos_ + 1, bytes);
      break;
    }
    default:
      return Unexpected(c, "ext");
  }
  // Type byte plus payload.
  if (remaining() - header < 1 || remaining() - header - 1 < len) return Truncated();
  ExtView ext;
  // The ext type is a signed byte, so a stored 0xff reads as -1.
  ext.type = static_cast<int8_t>(static_cast<uint8_t>(data_[pos_ + header]));
  ext.payload = data_.substr(pos_ + header + 1, len);
  pos_ += header + 1 + len;
  return ext;
}

Result<Value> Decoder::ReadValue() {
  Value v;
  // Strict: a failing ext decoder's error is returned.
  GXR_RETURN_IF_ERROR(ReadValueInto(v, 0, false));
  return v;
}

// Loose: an ext whose decoder fails or returns null is kept as a raw ext instead.
Result<Value> Decoder::ReadValueLoose() {
  Value v;
  GXR_RETURN_IF_ERROR(ReadValueInto(v, 0, true));
  return v;
}

Status Decoder::ReadValueInto(Value& out, int depth, bool loose) {
  GXR_ASSIGN_OR_RETURN(uint8_t c, PeekType());
  using K = Value::Kind;
  if (code::IsInteger(c)) {
    RawInt r;
    bool truncated;
    // IsInteger already matched c, so a ParseInt failure here is reported as truncation.
    if (!ParseInt(data_, pos_, r, truncated)) return Truncated();
    out.kind_ = r.kind;
    // Kind alone cannot tell a positive fixint apart, since fixints and int8 share kInt8.
    out.from_positive_fixint_ = c <= code::kPosFixIntMax;
    // Signed encodings store s and unsigned ones u; this relies on kInt8 through kInt64 being a
    // contiguous range of Kind.
    if (r.kind >= K::kInt8 && r.kind <= K::kInt64) {
      out.v_.emplace<int64_t>(r.s);
    } else {
      out.v_.emplace<uint64_t>(r.u);
    }
    return OkStatus();
  }
  if (code::IsStr(c) || code::IsBin(c)) {
    const bool str = code::IsStr(c);
    // The allow flags are exclusive here, so a str byte reads only as str and a bin byte only as
    // bin.
    GXR_ASSIGN_OR_RETURN(std::string_view s, ReadBytesBody(str, !str, str ? "str" : "bin"));
    out.kind_ = str ? K::kStr : K::kBin;
    out.v_.emplace<std::string>(s);
    return OkStatus();
  }
  if (code::IsArray(c) || code::IsMap(c)) {
    // Only containers count toward depth: with max_depth_ 2 an array inside an array is read, and
    // a third nested array fails.
    if (depth >= max_depth_) {
      return Error(Code::kInvalidArgument, "msgpack: nesting deeper than " +
                                               std::to_string(max_depth_) + " at offset " +
                                               std::to_string(pos_));
    }
    if (code::IsArray(c)) {
      GXR_ASSIGN_OR_RETURN(uint32_t n, ReadArrayHeader());
      out.kind_ = K::kArray;
      Value::Array& a = out.v_.emplace<Value::Array>();
      // Reserving n is bounded because the header reader refused counts larger than the bytes
      // left.
      a.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        GXR_RETURN_IF_ERROR(ReadValueInto(a.emplace_back(), depth + 1, loose));
      }
      return OkStatus();
    }
    GXR_ASSIGN_OR_RETURN(uint32_t n, ReadMapHeader());
    out.kind_ = K::kMap;
    Value::Map& m = out.v_.emplace<Value::Map>();
    m.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      // Each entry is appended before its key and value are read, so a failure returns with a
      // partly filled map in out.
      auto& entry = m.emplace_back(Value(), Value());
      GXR_RETURN_IF_ERROR(ReadValueInto(entry.first, depth + 1, loose));
      GXR_RETURN_IF_ERROR(ReadValueInto(entry.second, depth + 1, loose));
    }
    return OkStatus();
  }
  if (code::IsExt(c)) {
    GXR_ASSIGN_OR_RETURN(ExtView ext, ReadExt());
    // Ext types with no registered decoder are kept raw in strict mode too.
    if (const ExtDecoder* dec = FindExtension(ext.type)) {
      Result<std::shared_ptr<const ExtValue>> v = (*dec)(ext.payload);
      if (v.ok() && *v != nullptr) {
        out = Value(std::move(v).value());
        return OkStatus();
      }
      if (!loose) {
        if (!v.ok()) return v.error();
        return Error(Code::kInternal,
                     "msgpack: decoder of ext type " + std::to_string(ext.type) + " gave no value");
      }
    }
    out = Value::RawExt(ext.type, std::string(ext.payload));
    return OkStatus();
  }
  switch (c) {
    case code::kNil:
      ++pos_;
      out = Value();
      return OkStatus();
    case code::kTrue:
    case code::kFalse:
      ++pos_;
      out = Value(c == code::kTrue);
      return OkStatus();
    case code::kFloat32: {
      GXR_ASSIGN_OR_RETURN(float f, ReadFloat());
      out = Value(f);
      return OkStatus();
    }
    case code::kFloat64: {
      GXR_ASSIGN_OR_RETURN(double d, ReadDouble());
      out = Value(d);
      return OkStatus();
    }
    default:
      // 0xc1 is the one byte the format never uses.
      return Unexpected(c, "value");
  }
}

Status Decoder::Skip() {
  // Iterative: `pending` counts values still to skip; every container adds
  // its elements. Counts are checked against the remaining input by the
  // header readers, so the counter stays bounded by the input size.
  uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    GXR_ASSIGN_OR_RETURN(uint8_t c, PeekType());
    if (code::IsInteger(c)) {
      RawInt r;
      bool truncated;
      if (!ParseInt(data_, pos_, r, truncated)) return Truncated();
    } else if (code::IsStr(c) || code::IsBin(c)) {
      // Lengths of either family are checked and stepped over; the contents are not examined.
      GXR_RETURN_IF_ERROR(ReadBytesBody(true, true, "str"));
    } else if (code::IsArray(c)) {
      GXR_ASSIGN_OR_RETURN(uint32_t n, ReadArrayHeader());
      pending += n;
    } else if (code::IsMap(c)) {
      GXR_ASSIGN_OR_RETURN(uint32_t n, ReadMapHeader());
      // Maps add keys and values; widening to 64 bits keeps 2 * n from overflowing.
      pending += 2 * uint64_t{n};
    } else if (code::IsExt(c)) {
      GXR_RETURN_IF_ERROR(ReadExt());
    } else if (c == code::kNil || c == code::kTrue || c == code::kFalse) {
      ++pos_;
    } else if (c == code::kFloat32) {
      if (!Has(5)) return Truncated();
      pos_ += 5;
    } else if (c == code::kFloat64) {
      if (!Has(9)) return Truncated();
      pos_ += 9;
    } else {
      return Unexpected(c, "value");
    }
  }
  return OkStatus();
}

// Returns the exact bytes of one encoded value; when Skip fails, pos_ may be left inside it.
Result<std::string_view> Decoder::Raw() {
  const size_t start = pos_;
  GXR_RETURN_IF_ERROR(Skip());
  return data_.substr(start, pos_ - start);
}

}  // namespace gxr::msgpack
