#pragma once
// BXP frames: 0xce, a 4-byte big-endian length L, then L bytes holding the
// header map and the (optional) body map.
//
// `pack` appends one request frame to a write buffer; `read` reads one frame
// from a byte stream. Both are plain functions; thread-safety is the
// caller's (one buffer / one reader per task).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "connector/constants.h"
#include "msgpack/encoder.h"

namespace gxr::korvel {

class Request;         // connector/request.h
class SchemaResolver;  // connector/schema.h

// The byte stream `read` pulls from (the connection's buffered reader, a
// socket, a test buffer).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most `n` (> 0) bytes into `buf`, blocking until at least one
  // byte is there. Fails with the stream's own error (end of stream,
  // deadline, closed).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads exactly `n` bytes. End of stream before the first byte is returned
// as the stream gave it (EofError()); end of stream after some bytes becomes
// UnexpectedEofError(); any other error is returned as is.
Status ReadFull(ByteReader& reader, char* buf, size_t n);

// Writes the body of one request into the frame (see `pack`).
using BodyWriter = std::function<Status(msgpack::Encoder& enc)>;

// Appends one complete request frame to `buffer`:
//   ce <4-byte length> 82|83  00 <code>  01 ce <request id, 4 bytes BE>
//   [0a ce <stream id, 4 bytes> | 0a cf <stream id, 8 bytes>]  <body>
// The header always uses these fixed forms; the stream key is present only
// when `stream_id` is not 0. `enc` must write into `buffer`. Precondition:
// 0 <= code < 128 (every request code is a positive fixint).
//
// When `body` fails its error is returned unchanged and the bytes appended
// so far stay in the buffer: the caller cuts the buffer back to its length
// before the call.
Status PackFrame(std::string& buffer, msgpack::Encoder& enc, uint32_t request_id, int32_t code,
                 uint64_t stream_id, const BodyWriter& body);

// `PackFrame` for a request: its code, and its body written by
// request.Body(resolver, enc). `resolver` may be null (no schema loaded).
Status pack(std::string& buffer, msgpack::Encoder& enc, uint32_t request_id, const Request& request,
            uint64_t stream_id, const SchemaResolver* resolver);

// Reads one frame and returns its L bytes (header and body) in a new
// buffer. `scratch` holds the 5-byte prefix and is reused by the caller for
// every frame.
//
// Errors: a read error as the stream gave it; "Wrong response header" when
// the first byte is not 0xce; "response should not be 0 length" for L = 0;
// "response length %d exceeds the limit of %d bytes" for L > kMaxFrameLength
// (both before any further byte is read). The frame buffer grows as bytes
// arrive instead of trusting L up front, so a peer that claims a huge frame
// and then stops costs only what it actually sent. On a failure while
// reading the L bytes the error is returned and the partial frame dropped.
// Blocks in reader.Read; cancel by closing the stream underneath.
Result<std::string> read(ByteReader& reader, std::array<char, kFramePrefixSize>& scratch);

// True when `bytes` starts with a whole frame (its 5-byte prefix and the L
// bytes it announces), so that `read` of it needs nothing more from the
// stream. A malformed prefix counts as whole: `read` fails on it at once.
bool HasWholeFrame(std::string_view bytes);

}  // namespace gxr::korvel
