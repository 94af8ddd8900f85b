/*
 * Builds and parses the length-prefixed frames that carry requests and answers over a byte stream.
 * PackFrame writes the prefix and header with a zero length, lets a callback encode the body
 * straight into the same buffer, then patches the length in; pack only supplies a request's code
 * and body. read pulls the prefix through ReadFull, checks it and fetches the body in growing
 * chunks, while HasWholeFrame answers from buffered bytes whether read would need the stream.
 */
#include "connector/frame.h"

#include <algorithm>

#include "connector/net_conn.h"
#include "connector/request.h"

namespace gxr::korvel {
namespace {

// First allocation for a frame body; later steps double what has arrived.
constexpr size_t kInitialFrameChunk = 64 * 1024;

// Writes the low `bytes` bytes of v big-endian at buf[at], overwriting bytes that must already
// exist; for v = 0x0102 and bytes = 4 it writes 00 00 01 02.
void PutBE(std::string& buf, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    buf[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
  }
}

}  // namespace

Status ReadFull(ByteReader& reader, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = reader.Read(buf + got, n - got);
    if (!r.ok()) {
      if (got > 0 && r.error().Is(EofError())) return UnexpectedEofError();
      return r.error();
    }
    // Without this check a reader that returns zero bytes and no error would make the loop spin
    // forever.
    if (*r == 0) {
      return Error(Code::kInternal, "stream read returned no data");
    }
    got += *r;
  }
  return OkStatus();
}

Status PackFrame(std::string& buffer, msgpack::Encoder& enc, uint32_t request_id, int32_t code,
                 uint64_t stream_id, const BodyWriter& body) {
  const size_t start = buffer.size();
  // Prefix and header with the length left as zeros until the body is known.
  char head[14 + 10];
  size_t n = 0;
  head[n++] = static_cast<char>(kFrameMarker);
  for (int i = 0; i < 4; ++i) head[n++] = 0;
  head[n++] = static_cast<char>(stream_id != 0 ? 0x83 : 0x82);
  head[n++] = static_cast<char>(kKeyCode);
  head[n++] = static_cast<char>(code);
  head[n++] = static_cast<char>(kKeySync);
  head[n++] = static_cast<char>(0xce);
  for (int i = 3; i >= 0; --i) head[n++] = static_cast<char>(request_id >> (8 * i));
  if (stream_id != 0) {
    head[n++] = static_cast<char>(kKeyStreamId);
    // The stream id takes msgpack's uint32 form up to 0xffffffff and the uint64 form above it.
    const bool wide = stream_id > 0xffffffffULL;
    head[n++] = static_cast<char>(wide ? 0xcf : 0xce);
    const int bytes = wide ? 8 : 4;
    for (int i = bytes - 1; i >= 0; --i) head[n++] = static_cast<char>(stream_id >> (8 * i));
  }
  buffer.append(head, n);
  GXR_RETURN_IF_ERROR(body(enc));
  // Counts from `start`, so bytes already in the buffer before this frame are left out of the
  // length.
  const uint64_t len = buffer.size() - start - kFramePrefixSize;
  if (len > 0xffffffffULL) {
    return Error(Code::kInvalidArgument,
                 "request frame of " + std::to_string(len) + " bytes is too long");
  }
  PutBE(buffer, start + 1, len, 4);
  return OkStatus();
}

Status pack(std::string& buffer, msgpack::Encoder& enc, uint32_t request_id, const Request& request,
            uint64_t stream_id, const SchemaResolver* resolver) {
  return PackFrame(buffer, enc, request_id, request.Code(), stream_id,
                   [&](msgpack::Encoder& e) { return request.Body(resolver, e); });
}

Result<std::string> read(ByteReader& reader, std::array<char, kFramePrefixSize>& scratch) {
  GXR_RETURN_IF_ERROR(ReadFull(reader, scratch.data(), scratch.size()));
  if (static_cast<uint8_t>(scratch[0]) != kFrameMarker) {
    return Error(Code::kDataLoss, "Wrong response header");
  }
  uint32_t len = 0;
  for (int i = 1; i < 5; ++i) len = (len << 8) | static_cast<uint8_t>(scratch[i]);
  if (len == 0) {
    return Error(Code::kDataLoss, "response should not be 0 length");
  }
  if (len > kMaxFrameLength) {
    return Error(Code::kDataLoss, "response length " + std::to_string(len) +
                                      " exceeds the limit of " + std::to_string(kMaxFrameLength) +
                                      " bytes");
  }
  std::string frame;
  size_t got = 0;
  while (got < len) {
    // Grow with what has arrived: first a bounded chunk, then double.
    const size_t target = std::min<size_t>(len, std::max(kInitialFrameChunk, 2 * got));
    frame.resize(target);
    Status st = ReadFull(reader, frame.data() + got, target - got);
    if (!st.ok()) {
      if (got > 0 && st.error().Is(EofError())) return UnexpectedEofError();
      return st.error();
    }
    got = target;
  }
  return frame;
}

bool HasWholeFrame(std::string_view bytes) {
  if (bytes.size() < kFramePrefixSize) return false;
  if (static_cast<uint8_t>(bytes[0]) != kFrameMarker) return true;
  uint32_t len = 0;
  for (size_t i = 1; i < kFramePrefixSize; ++i) len = (len << 8) | static_cast<uint8_t>(bytes[i]);
  // The size is at least the prefix here, so the subtraction cannot wrap.
  return bytes.size() - kFramePrefixSize >= len;
}

}  // namespace gxr::korvel
