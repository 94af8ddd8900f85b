/*
 * Builds Error nodes and reads chains. The leaf constructors take a text or a detail. Wrap puts a
 * step before the cause's full text and keeps the cause's code, while WithCause keeps the cause
 * only for Is and As. Is walks the cause links comparing node pointers. ErrnoError turns an errno
 * into an Error, with kUnknown for values not mapped.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace gxr {

// Codes outside the enum, such as a cast integer, fall through to "UNKNOWN".
std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kOk: return "OK";
    case Code::kCancelled: return "CANCELLED";
    case Code::kUnknown: return "UNKNOWN";
    case Code::kInvalidArgument: return "INVALID_ARGUMENT";
    case Code::kDeadlineExceeded: return "DEADLINE_EXCEEDED";
    case Code::kNotFound: return "NOT_FOUND";
    case Code::kAlreadyExists: return "ALREADY_EXISTS";
    case Code::kPermissionDenied: return "PERMISSION_DENIED";
    case Code::kResourceExhausted: return "RESOURCE_EXHAUSTED";
    case Code::kFailedPrecondition: return "FAILED_PRECONDITION";
    case Code::kAborted: return "ABORTED";
    case Code::kOutOfRange: return "OUT_OF_RANGE";
    case Code::kUnimplemented: return "UNIMPLEMENTED";
    case Code::kInternal: return "INTERNAL";
    case Code::kUnavailable: return "UNAVAILABLE";
    case Code::kDataLoss: return "DATA_LOSS";
    case Code::kUnauthenticated: return "UNAUTHENTICATED";
  }
  return "UNKNOWN";
}

Error::Error(Code code, std::string text)
    : node_(std::make_shared<const Node>(Node{code, std::move(text), nullptr, nullptr})) {}

// A null detail gives a node with empty text.
Error::Error(Code code, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(
          Node{code, detail ? detail->Text() : std::string(), detail, nullptr})) {}

// Wrap("failed to dial", e), with e printing "connection refused", gives "failed to dial:
// connection refused" with e's code. The 2 reserved bytes are the ": " separator.
Error Error::Wrap(std::string_view step, const Error& cause) {
  std::string text;
  text.reserve(step.size() + 2 + cause.ToString().size());
  text.append(step);
  text.append(": ");
  text.append(cause.ToString());
  return Error(std::make_shared<const Node>(
      Node{cause.code(), std::move(text), nullptr, std::make_shared<const Error>(cause)}));
}

Error Error::WithCause(Code code, std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(
      Node{code, std::move(text), nullptr, std::make_shared<const Error>(cause)}));
}

// Identity only: two errors built separately with the same code and text do not match.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error ErrnoError(std::string_view op, int err) {
  Code code = Code::kUnknown;
  // Any errno not listed, for instance EIO, keeps kUnknown.
  switch (err) {
    case ENOENT: code = Code::kNotFound; break;
    case EACCES:
    case EPERM: code = Code::kPermissionDenied; break;
    case EEXIST: code = Code::kAlreadyExists; break;
    case EINVAL: code = Code::kInvalidArgument; break;
    case ETIMEDOUT:
    case EAGAIN: code = Code::kDeadlineExceeded; break;
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
    case EHOSTUNREACH:
    case ENETUNREACH: code = Code::kUnavailable; break;
    case ENOMEM: code = Code::kResourceExhausted; break;
    default: break;
  }
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text(op);
  text.append(": ");
  text.append(msg);
  return Error(code, std::move(text));
}

}  // namespace gxr
