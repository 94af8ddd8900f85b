#pragma once
// Error: the one error value of the whole tree.
//
// An Error is a chain of nodes. Each node has a canonical code, its own text
// and, optionally, a typed detail (an object deriving from ErrorDetail, for
// instance the connector's server error) and a cause (the error of the step
// below). Errors are cheap to copy: nodes are immutable and shared.
//
//   Error e = Error::Wrap("failed to dial", cause);   // "failed to dial: <cause>"
//   const korvel::Error* se = e.As<korvel::Error>();  // typed kind anywhere in the chain
//   if (e.Is(kEOF)) ...                               // identity of a sentinel anywhere
//
// Text of a chain: a node made by Wrap prints "<step>: <cause text>"; a node
// made with WithCause prints only its own text (already formatted by the
// caller) and keeps the cause reachable for As/Is only.
//
// Thread-safety: Error is an immutable value; copies may be used from any
// thread.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace gxr {

// Canonical codes, the same numbers as gRPC's status codes.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

std::string_view CodeName(Code code);

// Base of typed error payloads. A detail's text is what its node prints when
// the node has no text of its own.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Text() const = 0;
};

class [[nodiscard]] Error {
 public:
  // A leaf error with a code and a text.
  Error(Code code, std::string text);
  // A leaf error that carries a typed detail; its text is detail->Text().
  Error(Code code, std::shared_ptr<const ErrorDetail> detail);

  // "<step>: <cause text>", keeping the cause's code.
  static Error Wrap(std::string_view step, const Error& cause);
  // A node whose text is `text` as given; `cause` stays reachable through
  // As/Is/Cause but is not printed.
  static Error WithCause(Code code, std::string text, const Error& cause);

  Code code() const { return node_->code; }
  // The whole chain as text.
  const std::string& ToString() const { return node_->full_text; }
  const std::string& message() const { return node_->full_text; }
  // The next node down, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }
  // The detail of this node only.
  const ErrorDetail* Detail() const { return node_->detail.get(); }

  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* d = dynamic_cast<const T*>(e->Detail())) return d;
    }
    return nullptr;
  }

  // True when this error or any cause is `target` itself (the same node, as
  // for sentinel errors that are returned by copy).
  bool Is(const Error& target) const;

  // The same node: identity, not text equality.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    Code code;
    std::string full_text;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// errno → Error at the failing call: "<op>: <strerror>" with a code derived
// from the errno value.
Error ErrnoError(std::string_view op, int err);

}  // namespace gxr
