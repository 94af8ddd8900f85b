#include "connector/prepared.h"

namespace gxr::korvel {

Result<Prepared> NewPreparedFromResponse(Connection* conn, const Response* resp) {
  if (resp == nullptr) return gxr::Error(Code::kInvalidArgument, "passed nil response");
  // The body decoding keeps a statement's fields beside the data; a
  // statement id of 0 means the answer holds none.
  if (resp->statement_id == 0) {
    if (resp->data.empty()) return gxr::Error(Code::kInvalidArgument, "response Data is nil");
    return gxr::Error(Code::kInvalidArgument, "response Data format is wrong");
  }
  Prepared p;
  p.StatementID = resp->statement_id;
  p.ParamCount = resp->bind_count;
  p.MetaData = resp->meta_data;
  p.Conn = conn;
  return p;
}

}  // namespace gxr::korvel
