/*
 * Decodes the body map of one replicated row into the typed record its code names, and renders
 * records as debug text. NewRequest picks a parse function per code. Each parser walks the map
 * through ForEachKey, reads the keys its kind knows into the record, skips the rest, and checks
 * its required keys only after the whole map is read. Byte fields are copied out with ReadRaw, and
 * operation lists go through DecodeOperations. Insert and Replace share one parser, as do the four
 * Raft rows, with compile-time checks choosing the fields each kind has.
 */
#include "replica/requests/request.h"

#include <fmt/format.h>

#include "connector/constants.h"

namespace gxr::replica::requests {
namespace {

// Body keys of replicated rows.
constexpr uint64_t kReplicaId = korvel::kKeyReplicaId;
constexpr uint64_t kLsn = korvel::kKeyLsn;
constexpr uint64_t kSpaceId = korvel::kKeySpaceId;
constexpr uint64_t kIndexId = korvel::kKeyIndexId;
constexpr uint64_t kIndexBase = korvel::kKeyIndexBase;
constexpr uint64_t kKey = korvel::kKeyKey;
constexpr uint64_t kTuple = korvel::kKeyTuple;
constexpr uint64_t kOps = korvel::kKeyOps;
constexpr uint64_t kOldTuple = korvel::kKeyOldTuple;
constexpr uint64_t kNewTuple = korvel::kKeyNewTuple;
constexpr uint64_t kTerm = korvel::kKeyTerm;

// Builds the error for a required key the body map never held, e.g. "BXP_DELETE have no BXP_KEY".
Error Missing(std::string_view kind, std::string_view key) {
  return Error(gxr::Code::kInvalidArgument, fmt::format("{} have no {}", kind, key));
}

// Reads the body map. `on_key(key)` decodes the value of a known key and
// returns true, or returns false for a key the kind does not know (its value
// is then skipped). The first error of a key, a value or a skip is returned.
template <class OnKey>
Status ForEachKey(msgpack::Decoder& dec, OnKey&& on_key) {
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
  for (uint32_t i = 0; i < n; ++i) {
    // Keys must be unsigned integers; any other key type fails the whole body.
    GXR_ASSIGN_OR_RETURN(uint64_t key, dec.ReadUint());
    // A false from on_key means the value is still unread, so it must be skipped, or the next key
    // would be read from inside it. A key given twice is decoded twice, and the later value
    // replaces the earlier one.
    GXR_ASSIGN_OR_RETURN(bool known, on_key(key));
    if (!known) GXR_RETURN_IF_ERROR(dec.Skip());
  }
  return OkStatus();
}

// The raw encoding of the next value, copied out of the frame.
Status ReadRaw(msgpack::Decoder& dec, std::string& out) {
  GXR_ASSIGN_OR_RETURN(std::string_view raw, dec.Raw());
  // assign replaces any earlier content, so a repeated key keeps only its last value.
  out.assign(raw);
  return OkStatus();
}

Status ReadUint(msgpack::Decoder& dec, uint64_t& out) {
  // Turns the decoder's Result into a Status, so parsers can read into a record field with
  // GXR_RETURN_IF_ERROR.
  GXR_ASSIGN_OR_RETURN(out, dec.ReadUint());
  return OkStatus();
}

// Insert and Replace share one body layout.
template <class Row>
Status ParseInsertRaw(msgpack::Decoder& dec, Row& row, std::string_view kind) {
  // Flags note which required keys were seen. Because they are checked after the loop, key order
  // in the body does not matter.
  bool space = false, tuple = false;
  GXR_RETURN_IF_ERROR(ForEachKey(dec, [&](uint64_t key) -> Result<bool> {
    switch (key) {
      case kSpaceId:
        GXR_RETURN_IF_ERROR(ReadUint(dec, row.Space));
        space = true;
        return true;
      case kTuple:
        GXR_RETURN_IF_ERROR(ReadRaw(dec, row.Tuple));
        tuple = true;
        return true;
      case kOldTuple:
        // Only Replace has OldTuple. For Insert the requires-clause is false, the branch is
        // discarded at compile time, and the key falls through to be skipped like an unknown one.
        if constexpr (requires { row.OldTuple; }) {
          GXR_RETURN_IF_ERROR(ReadRaw(dec, row.OldTuple));
          return true;
        }
        return false;  // an insert has no old tuple: read past it
      default:
        return false;
    }
  }));
  // Space is checked before tuple, so a body missing both reports only the space.
  if (!space) return Missing(kind, "BXP_SPACE_ID");
  if (!tuple) return Missing(kind, "BXP_TUPLE");
  return OkStatus();
}

Status ParseDelete(msgpack::Decoder& dec, Delete& row) {
  bool space = false, key_set = false;
  GXR_RETURN_IF_ERROR(ForEachKey(dec, [&](uint64_t key) -> Result<bool> {
    switch (key) {
      case kSpaceId:
        GXR_RETURN_IF_ERROR(ReadUint(dec, row.Space));
        space = true;
        return true;
      case kIndexId:
        // Index is optional and stays 0 when the key is absent.
        GXR_RETURN_IF_ERROR(ReadUint(dec, row.Index));
        return true;
      case kKey:
        GXR_RETURN_IF_ERROR(ReadRaw(dec, row.Key));
        key_set = true;
        return true;
      case kOldTuple:
        GXR_RETURN_IF_ERROR(ReadRaw(dec, row.OldTuple));
        return true;
      default:
        return false;
    }
  }));
  if (!space) return Missing("BXP_DELETE", "BXP_SPACE_ID");
  if (!key_set) return Missing("BXP_DELETE", "BXP_KEY");
  return OkStatus();
}

Status ParseUpdate(msgpack::Decoder& dec, Update& row) {
  bool space = false, key_set = false, ops = false;
  GXR_RETURN_IF_ERROR(ForEachKey(dec, [&](uint64_t key) -> Result<bool> {
    switch (key) {
      case kSpaceId:
        GXR_RETURN_IF_ERROR(ReadUint(dec, row.Space));
        space = true;
        return true;
      case kIndexId:
        GXR_RETURN_IF_ERROR(ReadUint(dec, row.Index));
        return true;
      case kIndexBase:
        GXR_RETURN_IF_ERROR(ReadUint(dec, row.IndexBase));
        return true;
      case kKey:
        GXR_RETURN_IF_ERROR(ReadRaw(dec, row.Key));
        key_set = true;
        return true;
      // In an UPDATE body the BXP_TUPLE key holds the operation list, so it decodes as operations;
      // a nil there still counts as present, with no operations.
      case kTuple: {
        GXR_ASSIGN_OR_RETURN(row.Tuple, DecodeOperations(dec));
        ops = true;
        return true;
      }
      case kOldTuple:
        GXR_RETURN_IF_ERROR(ReadRaw(dec, row.OldTuple));
        return true;
      case kNewTuple:
        GXR_RETURN_IF_ERROR(ReadRaw(dec, row.NewTuple));
        return true;
      default:
        return false;
    }
  }));
  // Checked in this order, so a body lacking several keys reports only the first of space, key,
  // operations.
  if (!space) return Missing("BXP_UPDATE", "BXP_SPACE_ID");
  if (!key_set) return Missing("BXP_UPDATE", "BXP_KEY");
  if (!ops) return Missing("BXP_UPDATE", "BXP_TUPLE");
  return OkStatus();
}

Status ParseUpsert(msgpack::Decoder& dec, Upsert& row) {
  bool space = false, tuple = false, ops = false;
  GXR_RETURN_IF_ERROR(ForEachKey(dec, [&](uint64_t key) -> Result<bool> {
    switch (key) {
      case kSpaceId:
        GXR_RETURN_IF_ERROR(ReadUint(dec, row.Space));
        space = true;
        return true;
      case kIndexBase:
        GXR_RETURN_IF_ERROR(ReadUint(dec, row.IndexBase));
        return true;
      case kTuple:
        GXR_RETURN_IF_ERROR(ReadRaw(dec, row.Tuple));
        tuple = true;
        return true;
      // UPSERT keeps its operations under their own key, while BXP_TUPLE holds the tuple to
      // insert.
      case kOps: {
        GXR_ASSIGN_OR_RETURN(row.Ops, DecodeOperations(dec));
        ops = true;
        return true;
      }
      case kOldTuple:
        GXR_RETURN_IF_ERROR(ReadRaw(dec, row.OldTuple));
        return true;
      case kNewTuple:
        GXR_RETURN_IF_ERROR(ReadRaw(dec, row.NewTuple));
        return true;
      default:
        return false;
    }
  }));
  // Space, tuple and operations are all required; a body lacking several reports the first in this
  // order.
  if (!space) return Missing("BXP_UPSERT", "BXP_SPACE_ID");
  if (!tuple) return Missing("BXP_UPSERT", "BXP_TUPLE");
  if (!ops) return Missing("BXP_UPSERT", "BXP_OPS");
  return OkStatus();
}

// RaftPromote and RaftDemote.
template <class Row>
Status ParseRaftPromoteRaw(msgpack::Decoder& dec, Row& row, std::string_view kind) {
  bool replica = false, lsn = false;
  GXR_RETURN_IF_ERROR(ForEachKey(dec, [&](uint64_t key) -> Result<bool> {
    switch (key) {
      case kReplicaId:
        GXR_RETURN_IF_ERROR(ReadUint(dec, row.ReplicaID));
        replica = true;
        return true;
      case kLsn:
        GXR_RETURN_IF_ERROR(ReadUint(dec, row.Lsn));
        lsn = true;
        return true;
      case kTerm:
        // Only Promote and Demote have Term. For Confirm and Rollback this branch is discarded and
        // the value is skipped.
        if constexpr (requires { row.Term; }) {
          GXR_RETURN_IF_ERROR(ReadUint(dec, row.Term));
          return true;
        }
        return false;
      default:
        return false;
    }
  }));
  if (!replica) return Missing(kind, "BXP_REPLICA_ID");
  if (!lsn) return Missing(kind, "BXP_LSN");
  return OkStatus();
}

// RaftConfirm and RaftRollback: the same layout without a term.
template <class Row>
Status ParseRaftConfirmRaw(msgpack::Decoder& dec, Row& row, std::string_view kind) {
  // Forwards to the promote parser; its Term check drops the term key for these kinds, so all four
  // Raft rows share one loop.
  return ParseRaftPromoteRaw(dec, row, kind);
}

template <class Row, class Parse>
Result<std::unique_ptr<Request>> Decode(msgpack::Decoder& body, Parse&& parse) {
  // The record is built on the heap and upcast only after parse succeeds; on error it is freed and
  // only the error returns.
  auto row = std::make_unique<Row>();
  GXR_RETURN_IF_ERROR(parse(body, *row));
  return std::unique_ptr<Request>(std::move(row));
}

}  // namespace

Result<std::unique_ptr<Request>> NewRequest(requests::Code code, msgpack::Decoder& body) {
  switch (code) {
    case Code::kInsert:
      return Decode<Insert>(body, [](auto& d, Insert& r) { return ParseInsertRaw(d, r, "BXP_INSERT"); });
    case Code::kReplace:
      return Decode<Replace>(body, [](auto& d, Replace& r) { return ParseInsertRaw(d, r, "BXP_REPLACE"); });
    case Code::kUpdate:
      return Decode<Update>(body, ParseUpdate);
    case Code::kDelete:
      return Decode<Delete>(body, ParseDelete);
    case Code::kUpsert:
      return Decode<Upsert>(body, ParseUpsert);
    case Code::kNop:
      // A Nop has no fields, so its body is left unread in the decoder.
      return std::unique_ptr<Request>(std::make_unique<Nop>());
    case Code::kRaftPromote:
      return Decode<RaftPromote>(
          body, [](auto& d, RaftPromote& r) { return ParseRaftPromoteRaw(d, r, "BXP_RAFT_PROMOTE"); });
    case Code::kRaftDemote:
      return Decode<RaftDemote>(
          body, [](auto& d, RaftDemote& r) { return ParseRaftPromoteRaw(d, r, "BXP_RAFT_DEMOTE"); });
    case Code::kRaftConfirm:
      return Decode<RaftConfirm>(
          body, [](auto& d, RaftConfirm& r) { return ParseRaftConfirmRaw(d, r, "BXP_RAFT_CONFIRM"); });
    case Code::kRaftRollback:
      return Decode<RaftRollback>(
          body, [](auto& d, RaftRollback& r) { return ParseRaftConfirmRaw(d, r, "BXP_RAFT_ROLLBACK"); });
    case Code::kOk:
      // Code 0 gets its own message instead of falling through to the unknown-code error.
      return Error(gxr::Code::kInvalidArgument, "it is impossible to parse BXP_OK request");
  }
  // Reached for any value the switch does not name; e.g. code 99 gives "unknown request 99".
  return Error(gxr::Code::kInvalidArgument,
               fmt::format("unknown request {}", static_cast<int64_t>(code)));
}

std::string BytesString(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    // Each byte goes through unsigned char before widening, so byte 0xFF prints as 255, not -1,
    // where char is signed.
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  out += ']';
  return out;
}

std::string Insert::String() const {
  return fmt::format("Insert{{Space: {}, Tuple: {}}}", Space, BytesString(Tuple));
}

std::string Replace::String() const {
  // The old tuple is shown only when the row carried one; an absent byte field is empty.
  if (OldTuple.empty()) {
    return fmt::format("Replace{{Space: {}, Tuple: {}}}", Space, BytesString(Tuple));
  }
  return fmt::format("Replace{{Space: {}, Tuple: {}, OldTuple: {}}}", Space, BytesString(Tuple),
                     BytesString(OldTuple));
}

std::string Delete::String() const {
  if (OldTuple.empty()) {
    return fmt::format("Delete{{Space: {}, Index: {}, Key: {}}}", Space, Index, BytesString(Key));
  }
  return fmt::format("Delete{{Space: {}, Index: {}, Key: {}, OldTuple: {}}}", Space, Index,
                     BytesString(Key), BytesString(OldTuple));
}

std::string Update::String() const {
  // OldTuple and NewTuple print as a pair: if either is set both appear, an empty one as "[]".
  if (OldTuple.empty() && NewTuple.empty()) {
    return fmt::format("Update{{Space: {}, Index: {}, IndexBase: {}, Key: {}, Tuple: {}}}", Space,
                       Index, IndexBase, BytesString(Key), OperationsString(Tuple));
  }
  return fmt::format(
      "Update{{Space: {}, Index: {}, IndexBase: {}, Key: {}, Tuple: {}, OldTuple: {}, NewTuple: {}}}",
      Space, Index, IndexBase, BytesString(Key), OperationsString(Tuple), BytesString(OldTuple),
      BytesString(NewTuple));
}

std::string Upsert::String() const {
  // Same pairing as Update: the short form is used only when neither old nor new tuple was sent.
  if (OldTuple.empty() && NewTuple.empty()) {
    return fmt::format("Upsert{{Space: {}, Tuple: {}, Ops: {}}}", Space, BytesString(Tuple),
                       OperationsString(Ops));
  }
  return fmt::format("Upsert{{Space: {}, Tuple: {}, Ops: {}, OldTuple: {}, NewTuple: {}}}", Space,
                     BytesString(Tuple), OperationsString(Ops), BytesString(OldTuple),
                     BytesString(NewTuple));
}

// Term is always printed, even when the row left it at 0.
std::string RaftPromote::String() const {
  return fmt::format("RaftPromote{{ReplicaID: {}, Lsn: {}, Term: {}}}", ReplicaID, Lsn, Term);
}

std::string RaftDemote::String() const {
  return fmt::format("RaftDemote{{ReplicaID: {}, Lsn: {}, Term: {}}}", ReplicaID, Lsn, Term);
}

// Confirm and Rollback carry no term, so only replica and LSN are shown.
std::string RaftConfirm::String() const {
  return fmt::format("RaftConfirm{{ReplicaID: {}, Lsn: {}}}", ReplicaID, Lsn);
}

std::string RaftRollback::String() const {
  return fmt::format("RaftRollback{{ReplicaID: {}, Lsn: {}}}", ReplicaID, Lsn);
}

}  // namespace gxr::replica::requests
