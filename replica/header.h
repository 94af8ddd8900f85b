#pragma once
// Header: the decoded header map of one replication frame.
//
// Every value carries a flag that says whether the frame had it. The
// transaction fields of a row arrive as the source wrote them: `Tsn` is the
// distance from the row's LSN back to its transaction's first LSN; the
// replica driver (replica.h) turns it into the transaction's first LSN.
//
// Field names follow the wire form, so they read as the protocol does.
//
// Thread-safety: a plain value.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "connector/constants.h"
#include "msgpack/decoder.h"
#include "replica/requests/code.h"

namespace gxr::replica {

// Bit 0x8000 of a reply code marks an error reply.
inline constexpr uint64_t kErrorCodeBit = korvel::kCodeErrorBit;

// Bits of Header::Flags.
inline constexpr uint64_t kFlagCommit = korvel::kFlagCommit;
inline constexpr uint64_t kFlagWaitSync = korvel::kFlagWaitSync;
inline constexpr uint64_t kFlagWaitAck = korvel::kFlagWaitAck;

struct Header {
  requests::Code Code = requests::Code::kOk;  // key 0x00
  bool CodeExist = false;
  uint64_t RequestID = 0;  // key 0x01: the sync a reply answers
  bool RequestIDExist = false;
  uint64_t ReplicaID = 0;  // key 0x02: the replica that wrote the row
  bool ReplicaIDExist = false;
  uint64_t Lsn = 0;  // key 0x03
  bool LsnExist = false;
  double Timestamp = 0;  // key 0x04: seconds since the Unix epoch
  bool TimestampExist = false;
  uint64_t SchemaVersion = 0;  // key 0x05
  bool SchemaVersionExist = false;
  uint64_t GroupID = 0;  // key 0x07
  bool GroupIDExist = false;
  uint64_t Tsn = 0;  // key 0x08
  bool TsnExist = false;
  uint64_t Flags = 0;  // key 0x09
  bool FlagsExist = false;
  uint64_t StreamID = 0;  // key 0x0a
  bool StreamIDExist = false;

  // No value present.
  bool Empty() const;
  bool HasCommitFlag() const { return (Flags & kFlagCommit) != 0; }
  bool HasWaitSyncFlag() const { return (Flags & kFlagWaitSync) != 0; }
  bool HasWaitAckFlag() const { return (Flags & kFlagWaitAck) != 0; }
  // "Header{Code: Insert, Lsn: 10, Timestamp: 1.500000}" with the present
  // values in key order (debug logs).
  std::string String() const;
};

// Decodes a header map. Keys 0x00-0x03, 0x05, 0x07-0x0a are read as unsigned
// integers, 0x04 as a float; other keys are skipped. The first error ends
// decoding and is returned (values read before it stay set).
Status ReadHeader(msgpack::Decoder& dec, Header& header);

}  // namespace gxr::replica
