#pragma once
// Packet: what the replication reader hands on for each frame of a request.
//
// A row packet has its header and its decoded request; a row that failed to
// decode carries the decoding error instead. The last packet of a request
// either is empty (the normal end of a snapshot or join) or carries the
// error that ended the request (a read error, a cancellation, an error reply).
//
// Thread-safety: a plain value, moved from the reader to its handler.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "replica/header.h"
#include "replica/requests/request.h"

namespace gxr::replica {

struct Packet {
  replica::Header Header;
  std::unique_ptr<requests::Request> Request;  // null when none
  std::optional<gxr::Error> Error;             // unset when none

  // Empty header, no request, no error.
  bool Empty() const { return Header.Empty() && !Request && !Error; }
  // "Packet{Header: ..., Request: ..., Error: ...}" with the parts present.
  std::string String() const;
};

}  // namespace gxr::replica
