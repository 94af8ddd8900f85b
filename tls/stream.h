#pragma once
// StreamConn: a byte stream with deadlines (a TCP socket, a TLS connection).
//
// Read and Write follow the usual stream rules: Read blocks until at least
// one byte, the end of the stream (EofError()) or an error; Write writes
// every byte unless an error or a deadline stops it, and answers how many
// were written together with that error. Deadlines are absolute steady-clock
// times; std::nullopt clears one. Setting a deadline also affects a Read or
// Write that is blocked at that moment. A passed deadline fails the call
// with TimeoutError().
//
// Thread-safety: one reader and one writer may run at the same time; Close
// and the deadline setters may be called from any thread and wake blocked
// calls.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace gxr::tls {

// A byte count together with a status (a stream may answer both).
struct IoResult {
  size_t n = 0;
  Status status;
  bool ok() const { return status.ok(); }
};

class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual IoResult Read(std::span<char> buf) = 0;
  virtual IoResult Write(std::string_view data) = 0;
  // Closes the stream; blocked calls return. A second Close answers an
  // error for sockets and nothing for TLS connections.
  virtual Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Status SetDeadline(std::optional<TimePoint> t) = 0;
  virtual Status SetReadDeadline(std::optional<TimePoint> t) = 0;
  virtual Status SetWriteDeadline(std::optional<TimePoint> t) = 0;
};

}  // namespace gxr::tls
