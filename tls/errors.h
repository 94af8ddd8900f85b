#pragma once
// Error values of the TLS transport.
//
// Library failures become one error "SSL errors: <lines>" read from the
// calling thread's OpenSSL error queue (ErrorFromErrorQueue). The queue is
// per thread, so the library call and the read of its queue must run on the
// same thread with no other library call in between; every call site in
// this folder clears the queue right before its call (ClearErrorQueue) so
// that stale entries from an earlier call never end up in a new error.
//
// The fixed values below are compared by identity (Error::Is): they are
// process-wide and returned by copy.
//
// Thread-safety: all functions are thread-safe.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace gxr::tls {

// "try again": a step handler asks its loop to run the step once more.
const Error& RetryMarker();
// "host validation error": the peer certificate does not name the host.
const Error& HostMismatchError();
// "EOF": the stream ended cleanly.
const Error& EofError();
// "unexpected EOF": the stream ended in the middle of something.
const Error& UnexpectedEofError();
// "i/o timeout": a read, write or connect passed its deadline.
const Error& TimeoutError();

// Empties the calling thread's library error queue.
void ClearErrorQueue();

// One error made of every entry waiting in the calling thread's library
// error queue, oldest first, one "library::reason" line each, joined by
// newlines: "SSL errors: <lines>". Empties the queue. Always answers an
// error, also for an empty queue ("SSL errors: ").
Error ErrorFromErrorQueue();

// Errors collected in order. Not thread-safe.
class ErrorGroup {
 public:
  void Add(const Error& e) { errors_.push_back(e); }
  void Add(const Status& s) {
    if (!s.ok()) errors_.push_back(s.error());
  }
  // No error for an empty group, the very error for a group of one, else one
  // new error whose text is every text in order joined by newlines (the
  // first error stays reachable as its cause).
  Status Finalize() const;

 private:
  std::vector<Error> errors_;
};

}  // namespace gxr::tls
