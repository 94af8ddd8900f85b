#pragma once
// The frame codec of a replication connection (internal to the package).
//
// A frame is 0xce, a 32-bit big-endian length L, then L bytes: the header
// map and the body. The replication client writes its headers with the
// shortest integer forms and only the keys that are set ({0x00: code,
// 0x01: sync, 0x02: replica id}).
//
// The reader keeps one FrameBuffer for the life of a request: a steady
// stream of rows reads without new allocations, because the buffer only
// grows when a frame does not fit. It grows with the bytes that arrive, not
// with the length a frame claims: a peer that announces a huge frame and
// then stops costs only about twice what it actually sent.
//
// Thread-safety: none; the functions block on the connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "connector/dialer.h"
#include "msgpack/encoder.h"
#include "replica/header.h"
#include "replica/vclock.h"

namespace gxr::replica::internal {

// Largest frame length accepted from a source; a larger claim means a
// broken stream.
inline constexpr uint32_t kMaxFrameLength = korvel::kMaxFrameLength;

// The reusable buffer of a frame reader.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  // A buffer with room for `capacity` bytes (tests use odd sizes).
  explicit FrameBuffer(std::size_t capacity);

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  char* data() { return data_.get(); }
  std::string_view view() const { return {data_.get(), size_}; }

  // Gives the buffer length `n`, keeping its first min(n, size()) bytes
  // (the rest are unspecified). A buffer without room is replaced by one of
  // capacity max(n, min(2 * capacity(), limit)): doubling spares repeated
  // growth, and `limit` (at least `n`) keeps it within what the caller has
  // reason to hold.
  void Resize(std::size_t n, std::size_t limit);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Reads one frame into `buf` and returns its L bytes (a view into `buf`,
// valid until the next read). The connection's own errors are returned as
// they are: korvel::EofError() when it ends before the frame's first byte,
// korvel::UnexpectedEofError() inside it, deadline and closed-stream errors.
// A length above kMaxFrameLength fails before anything is allocated; below
// it the buffer grows with the bytes read. The first byte is not checked:
// only the length counts.
Result<std::string_view> ReadFrame(korvel::Conn& conn, FrameBuffer& buf);

// Appends one frame to `out`: the header {0x00: code, 0x01: sync when
// RequestIDExist, 0x02: replica id when ReplicaIDExist}, then the body that
// `body` encodes.
void PackFrame(std::string& out, const Header& header,
               const std::function<void(msgpack::Encoder&)>& body);

// Writes a whole frame with one Write and flushes. A short write fails with
// "failed to write packet written %d, expected %d".
Status WriteFrame(korvel::Conn& conn, std::string_view frame);

// Request bodies.
void EncodeFetchSnapshotBody(msgpack::Encoder& enc);  // {0x06: 0 as 0xce 00 00 00 00}
void EncodeJoinBody(msgpack::Encoder& enc, std::string_view uuid);  // {0x24: uuid}
// {0x24: instance, 0x25: replicaset, 0x26: vclock[, 0x50: true]}.
void EncodeSubscribeBody(msgpack::Encoder& enc, std::string_view instance_uuid,
                         std::string_view replicaset_uuid, const Vclock& vclock, bool anon);
// The acknowledgement: {0x26: vclock}.
void EncodeAckBody(msgpack::Encoder& enc, const Vclock& vclock);
// A vclock as a map of replica id -> LSN for ids 1 .. size - 1, zeros
// included; component 0 (the local one) is never sent.
void EncodeVclock(msgpack::Encoder& enc, const Vclock& vclock);

}  // namespace gxr::replica::internal
