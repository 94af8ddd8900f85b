#pragma once
// Encoder: writes MessagePack to the end of a caller's buffer.
//
//   std::string buf;
//   msgpack::Encoder enc(buf);
//   enc.WriteMapHeader(2);
//   enc.WriteUint(0x27); enc.WriteStr("return 1");
//   enc.WriteUint(0x21); GXR_RETURN_IF_ERROR(enc.WriteValue(args));
//
// WriteUint/WriteInt write the shortest form (positive fixint up to 127, then
// uint8..uint64; a negative number negative fixint down to -32, then
// int8..int64). WriteUint8..64 / WriteInt8..64 always write the form of their
// width (0xcc..0xcf, 0xd0..0xd3). Headers (str, bin, array, map, ext) are the
// shortest for the length.
//
// The buffer is borrowed: it must outlive the encoder; the encoder only
// appends, so several encoders (or other code) may take turns on one buffer.
// Not thread-safe; no call blocks. Only WriteValue can fail (an extension
// value whose payload cannot be encoded); a failed WriteValue may leave part
// of the value in the buffer, the caller cuts the buffer back.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "msgpack/value.h"

namespace gxr::msgpack {

class Encoder {
 public:
  explicit Encoder(std::string& buf) : buf_(&buf) {}

  std::string& buffer() { return *buf_; }

  void WriteNil();
  void WriteBool(bool b);
  void WriteUint(uint64_t v);
  void WriteInt(int64_t v);
  void WriteUint8(uint8_t v);
  void WriteUint16(uint16_t v);
  void WriteUint32(uint32_t v);
  void WriteUint64(uint64_t v);
  void WriteInt8(int8_t v);
  void WriteInt16(int16_t v);
  void WriteInt32(int32_t v);
  void WriteInt64(int64_t v);
  void WriteFloat32(float v);
  void WriteFloat64(double v);
  void WriteStr(std::string_view s);
  void WriteBin(std::string_view b);
  void WriteArrayHeader(uint32_t n);
  void WriteMapHeader(uint32_t n);
  // Shortest ext header: fixext 1/2/4/8/16 when len is one of those, else
  // ext8/ext16/ext32.
  void WriteExtHeader(int8_t type, uint32_t len);
  // Ext header followed by the payload.
  void WriteExt(int8_t type, std::string_view payload);
  // Bytes appended as they are (already encoded MessagePack).
  void WriteRaw(std::string_view bytes) { buf_->append(bytes); }

  // Generic encoding of a value (see value.h for the forms; a decoded
  // positive fixint is written as one, never as 0xd0). Fails only when
  // an extension value's EncodePayload fails; that error is returned as is.
  gxr::Status WriteValue(const Value& v);

 private:
  void Put1(uint8_t b) { buf_->push_back(static_cast<char>(b)); }
  void PutBE(uint8_t code, uint64_t v, int bytes);

  std::string* buf_;
};

}  // namespace gxr::msgpack
