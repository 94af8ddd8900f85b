/*
 * Reads and writes replication frames. ReadFrame reads the five-byte prefix, checks the claimed
 * length against kMaxFrameLength, then fills a reused FrameBuffer in growing steps. PackFrame
 * appends a prefix with a zero length, then the header map and the body, and then patches the real
 * length into the prefix. WriteFrame sends a packed frame and flushes it. The Encode*Body
 * functions are the body callbacks that PackFrame takes, and EncodeVclock serves both the
 * subscribe body and the acknowledgement body.
 */
#include "replica/internal/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "connector/constants.h"
#include "connector/net_conn.h"

namespace gxr::replica::internal {

namespace {

// The most read into a frame before any of its bytes has arrived; each
// further step at most doubles what has arrived.
constexpr std::size_t kFirstChunk = 64 * 1024;

}  // namespace

FrameBuffer::FrameBuffer(std::size_t capacity)
    : data_(capacity > 0 ? new char[capacity] : nullptr), capacity_(capacity) {}

void FrameBuffer::Resize(std::size_t n, std::size_t limit) {
  if (n > capacity_) {
    // With capacity 64K, n = 70K and limit 1M, the new capacity is max(70K, min(128K, 1M)) = 128K.
    // With limit 80K it is 80K, so the buffer never grows past what the caller allows.
    const std::size_t capacity = std::max(n, std::min(2 * capacity_, limit));
    std::unique_ptr<char[]> data(new char[capacity]);
    // Copies the bytes already read, because ReadFrame fills one frame across several Resize
    // calls.
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  size_ = n;
}

Result<std::string_view> ReadFrame(korvel::Conn& conn, FrameBuffer& buf) {
  std::array<unsigned char, korvel::kFramePrefixSize> p;
  GXR_RETURN_IF_ERROR(korvel::ReadFull(conn, reinterpret_cast<char*>(p.data()), p.size()));
  // Byte 0 is the 0xce marker and is never checked. Bytes 1 to 4 hold the big-endian length.
  const uint32_t len = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
  if (len > kMaxFrameLength) {
    return Error(Code::kOutOfRange, fmt::format("replication frame of {} bytes exceeds the limit of {} bytes",
                                                len, kMaxFrameLength));
  }
  // Drops the previous frame's length but keeps its capacity. A zero-length frame skips the loop
  // and returns an empty view.
  buf.Resize(0, 0);
  std::size_t got = 0;
  while (got < len) {
    // For len = 300K the targets are 64K, 128K, 256K and then 300K. Each step asks only for the
    // bytes still missing.
    const std::size_t target = std::min<std::size_t>(len, std::max(kFirstChunk, 2 * got));
    buf.Resize(target, len);
    Status st = korvel::ReadFull(conn, buf.data() + got, target - got);
    if (!st.ok()) {
      // A failed read leaves an empty buffer instead of a partial frame.
      buf.Resize(0, 0);
      // Once part of the body has arrived, an end of stream is reported as unexpected. Before
      // that, the error is returned as ReadFull gave it.
      if (got > 0 && st.error().Is(korvel::EofError())) return korvel::UnexpectedEofError();
      return st.error();
    }
    got = target;
  }
  return buf.view();
}

void PackFrame(std::string& out, const Header& header,
               const std::function<void(msgpack::Encoder&)>& body) {
  const std::size_t start = out.size();
  out.append("\xce\0\0\0\0", korvel::kFramePrefixSize);
  msgpack::Encoder enc(out);
  // The count must match the keys written below, or the map would be malformed.
  enc.WriteMapHeader(1 + (header.RequestIDExist ? 1 : 0) + (header.ReplicaIDExist ? 1 : 0));
  enc.WriteUint(korvel::kKeyCode);
  enc.WriteUint(static_cast<uint64_t>(header.Code));
  if (header.RequestIDExist) {
    enc.WriteUint(korvel::kKeySync);
    enc.WriteUint(header.RequestID);
  }
  if (header.ReplicaIDExist) {
    enc.WriteUint(korvel::kKeyReplicaId);
    enc.WriteUint(header.ReplicaID);
  }
  body(enc);
  // The length leaves out the prefix itself and is written big-endian into bytes 1 to 4.
  const auto len = static_cast<uint32_t>(out.size() - start - korvel::kFramePrefixSize);
  out[start + 1] = static_cast<char>(len >> 24);
  out[start + 2] = static_cast<char>(len >> 16);
  out[start + 3] = static_cast<char>(len >> 8);
  out[start + 4] = static_cast<char>(len);
}

Status WriteFrame(korvel::Conn& conn, std::string_view frame) {
  GXR_ASSIGN_OR_RETURN(std::size_t written, conn.Write(frame));
  // A short write fails with kDataLoss and skips the flush.
  if (written != frame.size()) {
    return Error(Code::kDataLoss, fmt::format("failed to write packet written {}, expected {}", written,
                                              frame.size()));
  }
  return conn.Flush();
}

void EncodeFetchSnapshotBody(msgpack::Encoder& enc) {
  enc.WriteMapHeader(1);
  enc.WriteUint(korvel::kKeyVersion);
  enc.WriteUint32(0);
}

void EncodeJoinBody(msgpack::Encoder& enc, std::string_view uuid) {
  enc.WriteMapHeader(1);
  enc.WriteUint(korvel::kKeyInstanceUuid);
  enc.WriteStr(uuid);
}

void EncodeSubscribeBody(msgpack::Encoder& enc, std::string_view instance_uuid,
                         std::string_view replicaset_uuid, const Vclock& vclock, bool anon) {
  enc.WriteMapHeader(anon ? 4 : 3);
  enc.WriteUint(korvel::kKeyInstanceUuid);
  enc.WriteStr(instance_uuid);
  enc.WriteUint(korvel::kKeyReplicasetUuid);
  enc.WriteStr(replicaset_uuid);
  enc.WriteUint(korvel::kKeyVclock);
  EncodeVclock(enc, vclock);
  if (anon) {
    enc.WriteUint(korvel::kKeyReplicaAnon);
    enc.WriteBool(true);
  }
}

void EncodeAckBody(msgpack::Encoder& enc, const Vclock& vclock) {
  enc.WriteMapHeader(1);
  enc.WriteUint(korvel::kKeyVclock);
  EncodeVclock(enc, vclock);
}

void EncodeVclock(msgpack::Encoder& enc, const Vclock& vclock) {
  const std::size_t n = vclock.size();
  // Component 0 is skipped. For example, [0 10 0 7] encodes as {1: 10, 2: 0, 3: 7}, and a vclock
  // of zero or one component encodes as an empty map.
  enc.WriteMapHeader(n > 1 ? static_cast<uint32_t>(n - 1) : 0);
  for (std::size_t id = 1; id < n; ++id) {
    enc.WriteUint(id);
    enc.WriteUint(vclock[id]);
  }
}

}  // namespace gxr::replica::internal
