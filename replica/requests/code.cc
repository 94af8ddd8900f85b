/*
 * Gives the text name of each request code for logs and errors; a value the switch does not name
 * falls through to a generic numeric form.
 */
#include "replica/requests/code.h"

namespace gxr::replica::requests {

std::string ToString(Code code) {
  switch (code) {
    case Code::kOk: return "Ok";
    case Code::kInsert: return "Insert";
    case Code::kReplace: return "Replace";
    case Code::kUpdate: return "Update";
    case Code::kDelete: return "Delete";
    case Code::kUpsert: return "Upsert";
    case Code::kNop: return "Nop";
    case Code::kRaftPromote: return "RaftPromote";
    case Code::kRaftDemote: return "RaftDemote";
    case Code::kRaftConfirm: return "RaftConfirm";
    case Code::kRaftRollback: return "RaftRollback";
  }
  // Reached only for values no case names, since the switch has no default. The value prints as
  // signed decimal, so a negative code keeps its sign.
  return "Code(" + std::to_string(static_cast<int64_t>(code)) + ")";
}

}  // namespace gxr::replica::requests
