#pragma once
// Typed records of replicated rows.
//
// A source instance sends every row of its write-ahead log as one frame; the
// frame's header carries the row's code and its body the row itself.
// NewRequest turns the body into one of the records below. Only the kinds a
// source writes into its log are known: data changes (Insert, Replace,
// Update, Upsert, Delete), the no-op row and the four synchronous-replication
// control rows.
//
// Tuples, keys and old/new tuples are kept as the raw MessagePack encoding
// of the value, copied out of the frame: the replication reader reuses its
// frame buffer, so nothing here may point into it. An absent byte field is
// empty (a present one always holds at least one byte).
//
// Field names follow the wire form of the rows, so they read as the
// protocol does (`Space`, `Tuple`, `OldTuple`, ...).
//
// Thread-safety: plain values.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "msgpack/decoder.h"
#include "replica/requests/code.h"
#include "replica/requests/operation.h"

namespace gxr::replica::requests {

class Request {
 public:
  virtual ~Request() = default;
  virtual requests::Code Code() const = 0;
  // A one-line text for debug logs, e.g. "Insert{Space: 512, Tuple: [145 1]}".
  virtual std::string String() const = 0;
};

struct Insert final : Request {
  uint64_t Space = 0;
  std::string Tuple;
  requests::Code Code() const override { return requests::Code::kInsert; }
  std::string String() const override;
};

struct Replace final : Request {
  uint64_t Space = 0;
  std::string Tuple;
  std::string OldTuple;
  requests::Code Code() const override { return requests::Code::kReplace; }
  std::string String() const override;
};

struct Update final : Request {
  uint64_t Space = 0;
  uint64_t Index = 0;
  uint64_t IndexBase = 0;  // number of the first field in the operations
  std::string Key;
  std::vector<Operation> Tuple;  // the update operations
  std::string OldTuple;
  std::string NewTuple;
  requests::Code Code() const override { return requests::Code::kUpdate; }
  std::string String() const override;
};

struct Upsert final : Request {
  uint64_t Space = 0;
  uint64_t IndexBase = 0;  // number of the first field in the operations
  std::string Tuple;  // inserted when no tuple has the key
  std::vector<Operation> Ops;
  std::string OldTuple;
  std::string NewTuple;
  requests::Code Code() const override { return requests::Code::kUpsert; }
  std::string String() const override;
};

struct Delete final : Request {
  uint64_t Space = 0;
  uint64_t Index = 0;
  std::string Key;
  std::string OldTuple;
  requests::Code Code() const override { return requests::Code::kDelete; }
  std::string String() const override;
};

struct Nop final : Request {
  requests::Code Code() const override { return requests::Code::kNop; }
  std::string String() const override { return "Nop{}"; }
};

struct RaftPromote final : Request {
  uint64_t ReplicaID = 0;
  uint64_t Lsn = 0;
  uint64_t Term = 0;
  requests::Code Code() const override { return requests::Code::kRaftPromote; }
  std::string String() const override;
};

struct RaftDemote final : Request {
  uint64_t ReplicaID = 0;
  uint64_t Lsn = 0;
  uint64_t Term = 0;
  requests::Code Code() const override { return requests::Code::kRaftDemote; }
  std::string String() const override;
};

struct RaftConfirm final : Request {
  uint64_t ReplicaID = 0;
  uint64_t Lsn = 0;
  requests::Code Code() const override { return requests::Code::kRaftConfirm; }
  std::string String() const override;
};

struct RaftRollback final : Request {
  uint64_t ReplicaID = 0;
  uint64_t Lsn = 0;
  requests::Code Code() const override { return requests::Code::kRaftRollback; }
  std::string String() const override;
};

// Decodes one row body. `body` is positioned at the body and ends with the
// frame, so decoding never reads past it. Code 0 fails with "it is
// impossible to parse BXP_OK request", unknown codes with "unknown request
// %d"; a Nop's body is not read. Malformed bodies fail with the decoder's
// error or "<KIND> have no <KEY>" for a missing required key.
Result<std::unique_ptr<Request>> NewRequest(requests::Code code, msgpack::Decoder& body);

// "[1 2 3]": bytes as decimal numbers (debug texts).
std::string BytesString(std::string_view bytes);

}  // namespace gxr::replica::requests
