#pragma once
// Code: the request code of a replicated row (or of a reply), as found in
// header key 0x00 of a frame.

#include <cstdint>
#include <string>

namespace gxr::replica::requests {

// Signed so that every value a peer may send is representable; only the
// named ones are rows that a source instance writes into its log.
enum class Code : int64_t {
  kOk = 0,
  kInsert = 2,
  kReplace = 3,
  kUpdate = 4,
  kDelete = 5,
  kUpsert = 9,
  kNop = 12,
  kRaftPromote = 31,
  kRaftDemote = 32,
  kRaftConfirm = 40,
  kRaftRollback = 41,
};

// "Ok", "Insert", "Replace", "Update", "Delete", "Upsert", "Nop",
// "RaftPromote", "RaftDemote", "RaftConfirm", "RaftRollback"; any other value
// as "Code(<decimal>)".
std::string ToString(Code code);

}  // namespace gxr::replica::requests
