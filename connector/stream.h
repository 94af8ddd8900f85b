#pragma once
// Stream: a numbered stream of one connection. Requests sent through a
// stream carry its id in the frame header (key 0x0a), so the server runs
// them in order and inside one transaction where the server supports it.
// Connection::NewStream makes it (the first stream of a connection is 1);
// sending through a stream is the connection's business.
//
// Ownership: `Conn` is not owned; the connection must outlive the stream.
// A plain value, safe to copy and to read from any thread.

#include <cstdint>

namespace gxr::korvel {

class Connection;

struct Stream {
  uint64_t Id = 0;
  Connection* Conn = nullptr;
};

}  // namespace gxr::korvel
