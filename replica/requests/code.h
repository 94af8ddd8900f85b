#pragma once
// Code: the request code of a replicated row (or of a reply), as found in
// header key 0x00 of a frame.

#include <cstdint>
#include <string>

#include "connector/constants.h"

namespace gxr::replica::requests {

// Signed so that every value a peer may send is representable; only the
// named ones are rows that a source instance writes into its log. The numbers
// come from the one table of protocol codes.
enum class Code : int64_t {
  kOk = korvel::kCodeOk,
  kInsert = korvel::kCodeInsert,
  kReplace = korvel::kCodeReplace,
  kUpdate = korvel::kCodeUpdate,
  kDelete = korvel::kCodeDelete,
  kUpsert = korvel::kCodeUpsert,
  kNop = korvel::kCodeNop,
  kRaftPromote = korvel::kCodeRaftPromote,
  kRaftDemote = korvel::kCodeRaftDemote,
  kRaftConfirm = korvel::kCodeRaftConfirm,
  kRaftRollback = korvel::kCodeRaftRollback,
};

// "Ok", "Insert", "Replace", "Update", "Delete", "Upsert", "Nop",
// "RaftPromote", "RaftDemote", "RaftConfirm", "RaftRollback"; any other value
// as "Code(<decimal>)".
std::string ToString(Code code);

}  // namespace gxr::replica::requests
