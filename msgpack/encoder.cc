/*
 * Turns scalars, headers and whole Value trees into MessagePack bytes appended to the borrowed
 * buffer. Every write goes through Put1 for one-byte forms or through PutBE, which emits a type
 * byte followed by a big-endian field of 1 to 8 bytes; the Write* methods only choose that type
 * byte and width. WriteValue walks a Value recursively by kind and is the one call that can fail,
 * when an extension's EncodePayload fails, possibly partway through a container.
 */
#include "msgpack/encoder.h"

#include <bit>
#include <cstring>

namespace gxr::msgpack {

// Builds the type byte and the big-endian bytes in a stack array and appends them in one call;
// each shift takes the next most significant byte, so v = 0x1234 with bytes = 2 yields cd 12 34.
// Bits of v above the requested width are dropped, which is how the sign-extended negatives below
// end up as their two's complement at that width.
void Encoder::PutBE(uint8_t code, uint64_t v, int bytes) {
  char tmp[9];
  tmp[0] = static_cast<char>(code);
  for (int i = 0; i < bytes; ++i) {
    tmp[1 + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
  }
  buf_->append(tmp, 1 + bytes);
}

void Encoder::WriteNil() { Put1(0xc0); }
void Encoder::WriteBool(bool b) { Put1(b ? 0xc3 : 0xc2); }

void Encoder::WriteUint(uint64_t v) {
  // Thresholds pick the shortest form: 127 is the single positive fixint byte 7f, while 200
  // exceeds 0x7f but fits a byte, so it becomes cc c8.
  if (v <= 0x7f) {
    Put1(static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    PutBE(0xcc, v, 1);
  } else if (v <= 0xffff) {
    PutBE(0xcd, v, 2);
  } else if (v <= 0xffffffffULL) {
    PutBE(0xce, v, 4);
  } else {
    PutBE(0xcf, v, 8);
  }
}

void Encoder::WriteInt(int64_t v) {
  if (v >= 0) {
    WriteUint(static_cast<uint64_t>(v));
  } else if (v >= -32) {
    Put1(static_cast<uint8_t>(v));
  } else if (v >= -128) {
    PutBE(0xd0, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768) {
    PutBE(0xd1, static_cast<uint64_t>(v), 2);
  } else if (v >= -2147483648LL) {
    PutBE(0xd2, static_cast<uint64_t>(v), 4);
  } else {
    PutBE(0xd3, static_cast<uint64_t>(v), 8);
  }
}

// The fixed-width forms write their width even when a shorter one would fit, e.g. WriteUint32(1)
// gives ce 00 00 00 01.
void Encoder::WriteUint8(uint8_t v) { PutBE(0xcc, v, 1); }
void Encoder::WriteUint16(uint16_t v) { PutBE(0xcd, v, 2); }
void Encoder::WriteUint32(uint32_t v) { PutBE(0xce, v, 4); }
void Encoder::WriteUint64(uint64_t v) { PutBE(0xcf, v, 8); }
// The signed argument is sign-extended to 64 bits by the cast and PutBE keeps only the low bytes,
// so WriteInt8(-1) gives d0 ff.
void Encoder::WriteInt8(int8_t v) { PutBE(0xd0, static_cast<uint64_t>(v), 1); }
void Encoder::WriteInt16(int16_t v) { PutBE(0xd1, static_cast<uint64_t>(v), 2); }
void Encoder::WriteInt32(int32_t v) { PutBE(0xd2, static_cast<uint64_t>(v), 4); }
void Encoder::WriteInt64(int64_t v) { PutBE(0xd3, static_cast<uint64_t>(v), 8); }

// The IEEE bit pattern is written unchanged, most significant byte first.
void Encoder::WriteFloat32(float v) { PutBE(0xca, std::bit_cast<uint32_t>(v), 4); }
void Encoder::WriteFloat64(double v) { PutBE(0xcb, std::bit_cast<uint64_t>(v), 8); }

void Encoder::WriteStr(std::string_view s) {
  const uint64_t n = s.size();
  // A length under 32 folds into the fixstr byte (five bytes gives a5); 32 to 255 uses str8, up to
  // 65535 str16, anything longer str32 with a four-byte length.
  if (n < 32) {
    Put1(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    PutBE(0xd9, n, 1);
  } else if (n <= 0xffff) {
    PutBE(0xda, n, 2);
  } else {
    PutBE(0xdb, n, 4);
  }
  buf_->append(s);
}

void Encoder::WriteBin(std::string_view b) {
  const uint64_t n = b.size();
  // Bin has no fix form, so even an empty byte string costs two bytes, c4 00.
  if (n <= 0xff) {
    PutBE(0xc4, n, 1);
  } else if (n <= 0xffff) {
    PutBE(0xc5, n, 2);
  } else {
    PutBE(0xc6, n, 4);
  }
  buf_->append(b);
}

void Encoder::WriteArrayHeader(uint32_t n) {
  // Fewer than 16 elements fit the low nibble of the fixarray byte (three gives 93); there is no
  // 8-bit array header, so 16 goes straight to array16, dc 00 10.
  if (n < 16) {
    Put1(static_cast<uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    PutBE(0xdc, n, 2);
  } else {
    PutBE(0xdd, n, 4);
  }
}

void Encoder::WriteMapHeader(uint32_t n) {
  // Same thresholds as arrays: 3 entries give 83, 16 entries de 00 10.
  if (n < 16) {
    Put1(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    PutBE(0xde, n, 2);
  } else {
    PutBE(0xdf, n, 4);
  }
}

void Encoder::WriteExtHeader(int8_t type, uint32_t len) {
  // Payload sizes 1, 2, 4, 8 and 16 have fixext forms with no length field; any other size, 0 and
  // 3 included, takes ext8/16/32 with an explicit length.
  switch (len) {
    case 1:
      Put1(0xd4);
      break;
    case 2:
      Put1(0xd5);
      break;
    case 4:
      Put1(0xd6);
      break;
    case 8:
      Put1(0xd7);
      break;
    case 16:
      Put1(0xd8);
      break;
    default:
      if (len <= 0xff) {
        PutBE(0xc7, len, 1);
      } else if (len <= 0xffff) {
        PutBE(0xc8, len, 2);
      } else {
        PutBE(0xc9, len, 4);
      }
  }
  // The type byte follows the length field, or the fixext byte directly.
  Put1(static_cast<uint8_t>(type));
}

void Encoder::WriteExt(int8_t type, std::string_view payload) {
  WriteExtHeader(type, static_cast<uint32_t>(payload.size()));
  buf_->append(payload);
}

Status Encoder::WriteValue(const Value& v) {
  using K = Value::Kind;
  // Generic kInt and kUint use the shortest encoding, while the width-tagged kinds keep their
  // fixed width through the sized writers.
  switch (v.kind()) {
    case K::kNil:
      WriteNil();
      break;
    case K::kBool:
      WriteBool(v.GetBool());
      break;
    case K::kInt:
      WriteInt(v.signed_bits());
      break;
    case K::kUint:
      WriteUint(v.unsigned_bits());
      break;
    case K::kInt8:
      // With the flag set, a value of 7 comes out as the single byte 07 rather than d0 07.
      if (v.from_positive_fixint()) {
        // Back as it came: the unsigned form the server wants (value.h).
        WriteUint(static_cast<uint64_t>(v.signed_bits()));
      } else {
        WriteInt8(static_cast<int8_t>(v.signed_bits()));
      }
      break;
    case K::kInt16:
      WriteInt16(static_cast<int16_t>(v.signed_bits()));
      break;
    case K::kInt32:
      WriteInt32(static_cast<int32_t>(v.signed_bits()));
      break;
    case K::kInt64:
      WriteInt64(v.signed_bits());
      break;
    case K::kUint8:
      WriteUint8(static_cast<uint8_t>(v.unsigned_bits()));
      break;
    case K::kUint16:
      WriteUint16(static_cast<uint16_t>(v.unsigned_bits()));
      break;
    case K::kUint32:
      WriteUint32(static_cast<uint32_t>(v.unsigned_bits()));
      break;
    case K::kUint64:
      WriteUint64(v.unsigned_bits());
      break;
    case K::kFloat:
      // kFloat keeps its number as a double and is narrowed back to float32 here.
      WriteFloat32(static_cast<float>(v.GetDouble()));
      break;
    case K::kDouble:
      WriteFloat64(v.GetDouble());
      break;
    case K::kStr:
      WriteStr(v.GetString());
      break;
    case K::kBin:
      WriteBin(v.GetString());
      break;
    case K::kArray:
      WriteArrayHeader(static_cast<uint32_t>(v.GetArray().size()));
      // An error from a nested extension returns at once, leaving the header and the earlier
      // elements already in the buffer.
      for (const Value& e : v.GetArray()) GXR_RETURN_IF_ERROR(WriteValue(e));
      break;
    case K::kMap:
      WriteMapHeader(static_cast<uint32_t>(v.GetMap().size()));
      // Each key is written immediately before its value, the interleaving a MessagePack map
      // needs.
      for (const auto& [k, e] : v.GetMap()) {
        GXR_RETURN_IF_ERROR(WriteValue(k));
        GXR_RETURN_IF_ERROR(WriteValue(e));
      }
      break;
    case K::kExt: {
      const ExtValue& ext = *v.GetExt();
      // The payload is encoded before anything is written, so a failing extension leaves no ext
      // header of its own in the buffer.
      GXR_ASSIGN_OR_RETURN(std::string payload, ext.EncodePayload());
      WriteExt(ext.ExtType(), payload);
      break;
    }
    case K::kRawExt:
      // A raw extension is written back from its stored type and bytes without consulting the
      // registry.
      WriteExt(v.GetRawExt().type, v.GetRawExt().data);
      break;
  }
  return OkStatus();
}

}  // namespace gxr::msgpack
