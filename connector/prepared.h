#pragma once
// Prepared: an SQL statement prepared on the server (the answer to PREPARE:
// statement id, parameter count and column metadata). Connection::NewPrepared
// sends PREPARE and makes it from the answer with NewPreparedFromResponse.
//
// Ownership: `Conn` is not owned; the connection must outlive the statement.
// A plain value, safe to copy and to read from any thread.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "connector/response.h"

namespace gxr::korvel {

class Connection;

using PreparedID = uint64_t;

struct Prepared {
  PreparedID StatementID = 0;
  std::vector<ColumnMetaData> MetaData;
  uint64_t ParamCount = 0;
  Connection* Conn = nullptr;
};

// The statement of a prepare answer whose body was decoded (decodeBody, as
// Future::Get does), with `Conn` set to `conn`. Fails with "passed nil
// response" for a null `resp`, "response Data is nil" for an answer that
// holds neither a statement nor any data, and "response Data format is
// wrong" for data that is not a statement.
Result<Prepared> NewPreparedFromResponse(Connection* conn, const Response* resp);

}  // namespace gxr::korvel
