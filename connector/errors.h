#pragma once
// The connector's error kinds, as typed details of gxr::Error:
//
//   - korvel::Error: an error answer of the server (error number + message,
//     optionally the server's extended error stack);
//   - ClientError: a failure raised by the connector itself (codes below);
//   - BoxError: one entry of the server's extended error stack (MessagePack
//     extension type 3 and reply body key 0x52), linked through `prev`.
//
// Find them anywhere in a chain with gxr::Error::As<T>():
//   if (const korvel::Error* se = err.As<korvel::Error>()) ... se->code ...
//   if (const ClientError* ce = err.As<ClientError>(); ce && ce->Temporary()) ...
//
// Inside namespace gxr::korvel the name `Error` is the server error; the
// tree's error value is always written gxr::Error here.
//
// All three are immutable once built and shared by shared_ptr between the
// error chains that carry them; safe to read from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "msgpack/decoder.h"
#include "msgpack/extension.h"
#include "msgpack/value.h"

namespace gxr::korvel {

// ---- Client error codes -----------------------------------------------------
// "client connection is not ready"
inline constexpr uint32_t kErrConnectionNotReady = 0x4000;
// "connection closed by client", "using closed connection", "last reconnect
// failed", "connection closed after server shutdown"
inline constexpr uint32_t kErrConnectionClosed = 0x4001;
// "client timeout for request %d"
inline constexpr uint32_t kErrTimeouted = 0x4003;
// "Request is rate limited on client"
inline constexpr uint32_t kErrRateLimited = 0x4004;
// "server shutdown in progress"
inline constexpr uint32_t kErrConnectionShutdown = 0x4005;

// Extension type number of an error stack.
inline constexpr int8_t kBoxErrorExtType = 3;

// One entry of the server's extended error stack.
class BoxError final : public gxr::ErrorDetail, public msgpack::ExtValue {
 public:
  // Entries of `fields`: text keys, values of any type, in wire order.
  using FieldList = std::vector<std::pair<std::string, msgpack::Value>>;

  std::string type;  // error class
  std::string file;  // source file on the server
  uint64_t line = 0;
  std::string msg;
  uint64_t err_no = 0;  // the server's errno
  uint64_t code = 0;
  std::optional<FieldList> fields;  // none when the entry has no fields
  // The entry the server listed after this one, or nullptr.
  std::shared_ptr<const BoxError> prev;

  // "%s (%s, code 0x%x), see %s line %d" with msg, type, code, file, line;
  // followed by ": " and the text of prev when there is one.
  std::string Text() const override;
  // Number of entries from this one along prev.
  int Depth() const;

  // The whole stack from this entry: {0: [entry, prev, prev.prev, ...]},
  // each entry a map of 6 keys (7 with non-empty fields): 0 type, 1 file,
  // 2 line, 3 msg, 4 errno, 5 code, 6 fields. line, errno and code are
  // always written as uint64 (0xcf + 8 bytes).
  Result<std::string> MarshalMsgpack() const;
  // Decodes a stack (the form above; unknown keys skipped) into *this (the
  // first entry, with its prev chain). On error *this is unchanged.
  Status UnmarshalMsgpack(std::string_view bytes);

  // Decodes one stack map at the decoder's position.
  static Result<std::shared_ptr<const BoxError>> Decode(msgpack::Decoder& dec);

  // msgpack::ExtValue
  int8_t ExtType() const override { return kBoxErrorExtType; }
  Result<std::string> EncodePayload() const override { return MarshalMsgpack(); }
  std::string ToString() const override { return Text(); }
  bool Equals(const msgpack::ExtValue& other) const override;
};

// Encodes a stack; a null entry fails with "msgpack: unexpected nil BoxError
// on encode".
Result<std::string> MarshalBoxError(const BoxError* entry);

// Extension decoder of type 3 (registered by RegisterExtensions()).
Result<std::shared_ptr<const msgpack::ExtValue>> DecodeBoxErrorPayload(std::string_view payload);

// An error answer of the server.
class Error final : public gxr::ErrorDetail {
 public:
  Error(uint32_t code, std::string msg, std::shared_ptr<const BoxError> extended_info)
      : code(code), msg(std::move(msg)), extended_info(std::move(extended_info)) {}

  // The server's error number (without the reply's error bit 0x8000).
  uint32_t code;
  std::string msg;
  std::shared_ptr<const BoxError> extended_info;  // may be null

  // The stack's text when there is one, else "%s (0x%x)" with msg and code.
  std::string Text() const override;

  // A gxr::Error carrying this detail.
  static gxr::Error Make(uint32_t code, std::string msg,
                         std::shared_ptr<const BoxError> extended_info = nullptr);
};

// A failure raised by the connector itself.
class ClientError final : public gxr::ErrorDetail {
 public:
  ClientError(uint32_t code, std::string msg) : code(code), msg(std::move(msg)) {}

  uint32_t code;
  std::string msg;

  // "%s (0x%x)" with msg and code.
  std::string Text() const override;
  // True for 0x4000 (not ready), 0x4003 (timeout) and 0x4004 (rate limit):
  // the same request may succeed later.
  bool Temporary() const;

  // A gxr::Error carrying this detail; its canonical code follows the
  // client code (unavailable, deadline exceeded, resource exhausted).
  static gxr::Error Make(uint32_t code, std::string msg);
};

}  // namespace gxr::korvel
