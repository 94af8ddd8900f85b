#pragma once
// Prepared: an SQL statement prepared on the server (the answer to PREPARE:
// statement id, parameter count and column metadata). Made from a Response
// by the connection (its statement_id, bind_count and meta_data); executed
// and released through the connection it belongs to.
//
// Ownership: `Conn` is not owned; the connection must outlive the statement.
// A plain value, safe to copy and to read from any thread.

#include <cstdint>
#include <vector>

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

}  // namespace gxr::korvel
