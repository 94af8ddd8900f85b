#include "replica/frame.h"

#include <fmt/format.h>

#include <cstring>

#include "connector/constants.h"

namespace gxr::replica::internal {

FrameBuffer::FrameBuffer(std::size_t capacity)
    : data_(capacity > 0 ? new char[capacity] : nullptr), capacity_(capacity) {}

void FrameBuffer::Resize(std::size_t n) {
  if (n > capacity_) {
    capacity_ = (n + 1) * 2;
    data_.reset(new char[capacity_]);
  }
  size_ = n;
}

void FrameBuffer::ResizeExact(std::size_t n) {
  if (n > capacity_) {
    capacity_ = n;
    data_.reset(new char[capacity_]);
  }
  size_ = n;
}

Result<std::string_view> ReadFrame(korvel::Conn& conn, FrameBuffer& buf) {
  buf.ResizeExact(korvel::kFramePrefixSize);
  GXR_RETURN_IF_ERROR(korvel::ReadFull(conn, buf.data(), korvel::kFramePrefixSize));
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  const uint32_t len = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
  if (len > kMaxFrameLength) {
    return Error(Code::kOutOfRange, fmt::format("replication frame of {} bytes exceeds the limit of {} bytes",
                                                len, kMaxFrameLength));
  }
  buf.Resize(len);
  if (len > 0) GXR_RETURN_IF_ERROR(korvel::ReadFull(conn, buf.data(), len));
  return buf.view();
}

void PackFrame(std::string& out, const Header& header,
               const std::function<void(msgpack::Encoder&)>& body) {
  const std::size_t start = out.size();
  out.append("\xce\0\0\0\0", korvel::kFramePrefixSize);
  msgpack::Encoder enc(out);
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
  const auto len = static_cast<uint32_t>(out.size() - start - korvel::kFramePrefixSize);
  out[start + 1] = static_cast<char>(len >> 24);
  out[start + 2] = static_cast<char>(len >> 16);
  out[start + 3] = static_cast<char>(len >> 8);
  out[start + 4] = static_cast<char>(len);
}

Status WriteFrame(korvel::Conn& conn, std::string_view frame) {
  GXR_ASSIGN_OR_RETURN(std::size_t written, conn.Write(frame));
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
  enc.WriteMapHeader(n > 1 ? static_cast<uint32_t>(n - 1) : 0);
  for (std::size_t id = 1; id < n; ++id) {
    enc.WriteUint(id);
    enc.WriteUint(vclock[id]);
  }
}

}  // namespace gxr::replica::internal
