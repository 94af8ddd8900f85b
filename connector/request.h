#pragma once
// Request: what a Connection sends. Every request kind knows its request
// code, writes its own body map, may carry a cancellation Context and says
// whether an answer is awaited (Async). The connection frames a request
// (frame.h), sends it and hands back a Future; the kinds themselves live in
// requests.h.
//
// Also here, because every kind uses it: Payload, a caller-supplied value
// (tuple, key, arguments, operations), either a msgpack::Value encoded
// generically or bytes that are already MessagePack. Spaces and indexes are
// named by SchemaRef and resolved through SchemaResolver (schema.h).
//
// Body(): writes the body map into the encoder's buffer. On any failure
// (name resolution, encoding) the buffer is cut back to where it was, so a
// failed Body leaves nothing behind.
//
// Thread-safety: a request is built by one thread and then only read; Body
// is const and may run on any thread while the request is alive. Nothing
// here blocks.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/result.h"
#include "connector/schema.h"
#include "msgpack/encoder.h"
#include "msgpack/value.h"

namespace gxr::korvel {

class Connection;

// A caller-supplied value of a request: a msgpack::Value (encoded generically)
// or one already-encoded MessagePack value. The default is the empty list.
//
//   req.Key({1, "a"});                        // array [1, "a"]
//   req.Tuple(msgpack::Value(row));           // any Value
//   req.Tuple(Payload::Raw(encoded_bytes));   // pre-encoded, checked when sent
class Payload {
 public:
  Payload() : v_(msgpack::Value::MakeArray()) {}
  Payload(msgpack::Value v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  Payload(msgpack::Value::Array a) : v_(msgpack::Value(std::move(a))) {}  // NOLINT
  Payload(std::initializer_list<msgpack::Value> list)  // NOLINT: an array
      : v_(msgpack::Value(msgpack::Value::Array(list))) {}

  // Exactly one MessagePack value, written as it is. Encode fails when the
  // bytes are not one complete value.
  static Payload Raw(std::string bytes) {
    Payload p;
    p.v_ = RawBytes{std::move(bytes)};
    return p;
  }

  bool is_raw() const { return std::holds_alternative<RawBytes>(v_); }
  // The value, or nullptr for raw bytes.
  const msgpack::Value* value() const { return std::get_if<msgpack::Value>(&v_); }
  // The raw bytes; empty for a value.
  std::string_view raw() const {
    const RawBytes* r = std::get_if<RawBytes>(&v_);
    return r ? std::string_view(r->bytes) : std::string_view();
  }

  gxr::Status Encode(msgpack::Encoder& enc) const;

 private:
  struct RawBytes {
    std::string bytes;
  };
  std::variant<msgpack::Value, RawBytes> v_;
};

// The interface of every request kind (operations in the order of the
// protocol's description: Async, Body, Code, Ctx).
class Request {
 public:
  virtual ~Request() = default;
  // True when no answer is awaited: the future completes once the request
  // is written.
  virtual bool Async() const = 0;
  // Appends the body map to the encoder's buffer. `resolver` may be null (no
  // schema loaded). On failure the buffer is left as it was.
  virtual gxr::Status Body(const SchemaResolver* resolver, msgpack::Encoder& enc) const = 0;
  // The request code (header key 0x00).
  virtual int32_t Code() const = 0;
  // The cancellation context given to the request, or nullptr. The pointer
  // stays valid while the request is alive.
  virtual const gxr::Context* Ctx() const = 0;
};

// A request bound to one connection: Do refuses it on any other connection.
// No request kind of this connector implements it; it exists for callers
// that build their own.
class ConnectedRequest : public Request {
 public:
  virtual const Connection* Conn() const = 0;
};

// The fields every kind but the authentication request shares: code, async
// flag (false) and an optional context. Kinds implement EncodeBody; Body
// wraps it with the cut-back on failure.
class BaseRequest : public Request {
 public:
  bool Async() const override { return async_; }
  gxr::Status Body(const SchemaResolver* resolver, msgpack::Encoder& enc) const final;
  int32_t Code() const override { return code_; }
  const gxr::Context* Ctx() const override { return ctx_ ? &*ctx_ : nullptr; }

 protected:
  explicit BaseRequest(int32_t code, bool async = false) : code_(code), async_(async) {}
  virtual gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const = 0;

  int32_t code_;
  bool async_;
  std::optional<gxr::Context> ctx_;
};

// BaseRequest with the chaining setter Context(ctx) for kind `Derived`.
template <class Derived>
class ContextRequest : public BaseRequest {
 public:
  // Stores the context that Ctx() returns; the request is failed with
  // "context is done" when it ends before the answer arrives.
  Derived& Context(const ::gxr::Context& ctx) {
    ctx_ = ctx;
    return static_cast<Derived&>(*this);
  }

 protected:
  using BaseRequest::BaseRequest;
};

}  // namespace gxr::korvel
