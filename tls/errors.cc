/*
 * Holds the transport's fixed error values as function-local statics, each built once and
 * thread-safely so that its accessor always answers the same object. Also turns the thread's
 * OpenSSL error queue into one error and merges collected errors.
 */
#include "tls/errors.h"

#include <openssl/err.h>

namespace gxr::tls {

const Error& RetryMarker() {
  static const Error e(Code::kUnavailable, "try again");
  return e;
}
const Error& HostMismatchError() {
  static const Error e(Code::kUnauthenticated, "host validation error");
  return e;
}
const Error& EofError() {
  static const Error e(Code::kUnavailable, "EOF");
  return e;
}
const Error& UnexpectedEofError() {
  static const Error e(Code::kUnavailable, "unexpected EOF");
  return e;
}
const Error& TimeoutError() {
  static const Error e(Code::kDeadlineExceeded, "i/o timeout");
  return e;
}

void ClearErrorQueue() { ERR_clear_error(); }

Error ErrorFromErrorQueue() {
  std::string lines;
  for (;;) {
    // ERR_get_error removes the oldest entry on each call and answers 0 once the queue is empty;
    // two entries give "SSL errors: a::x\nb::y".
    unsigned long code = ERR_get_error();
    if (code == 0) break;
    const char* lib = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    if (!lines.empty()) lines.push_back('\n');
    // The 3.0 series no longer records function names, so the middle part
    // of "library:function:reason" is always empty.
    lines.append(lib != nullptr ? lib : "");
    lines.append("::");
    lines.append(reason != nullptr ? reason : "");
  }
  return Error(Code::kUnknown, "SSL errors: " + lines);
}

Status ErrorGroup::Finalize() const {
  if (errors_.empty()) return OkStatus();
  if (errors_.size() == 1) return errors_.front();
  std::string text;
  for (const Error& e : errors_) {
    if (!text.empty()) text.push_back('\n');
    text.append(e.ToString());
  }
  // The merged error keeps the first error's code and links that error as its cause.
  return Error::WithCause(errors_.front().code(), std::move(text), errors_.front());
}

}  // namespace gxr::tls
