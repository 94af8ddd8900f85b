#pragma once
// Response: one answer frame of the server and its decoding.
//
// The connection's reader makes a Response from the bytes `read` returned
// and decodes only the header (`decodeHeader`) on its own task. The body
// stays undecoded until the waiting caller asks: `decodeBody` (values of any
// type) or `decodeBodyTyped` (the data decoded straight into the caller's
// type). Both may be called any number of times; each decodes the whole body
// again from the same bytes.
//
// An error answer (code with bit 0x8000) always decodes to a korvel::Error
// (connector/errors.h) carrying the server's error number, message and error
// stack, even when its body is missing, too short or fails to decode (the
// decoding failure then goes into the message).
//
// Thread-safety: decodeBody and decodeBodyOnce fill the fields, so they
// must not overlap with each other or with any reader of the fields. Once a
// Response has been decoded (decodeBodyOnce) and handed out it is immutable:
// any number of threads may read its fields and call decodeBodyTyped on it at
// once. Future hands out Responses only in that state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "connector/constants.h"
#include "connector/errors.h"
#include "msgpack/decoder.h"
#include "msgpack/value.h"

namespace gxr::korvel {

struct ColumnMetaData {
  std::string field_name;
  std::string field_type;
  std::string field_collation;
  bool field_is_nullable = false;
  bool field_is_autoincrement = false;
  std::string field_span;

  bool operator==(const ColumnMetaData&) const = default;
};

struct SQLInfo {
  uint64_t affected_count = 0;
  std::vector<uint64_t> info_autoincrement_ids;

  bool operator==(const SQLInfo&) const = default;
};

// What a typed decoding reads besides the data. Each decodeBodyTyped call
// fills its own, so concurrent typed decodings never share an output.
struct TypedBody {
  std::string pos;                        // position after the last row
  std::vector<ColumnMetaData> meta_data;  // SQL column metadata
  SQLInfo sql_info;
};

class Response {
 public:
  // Decodes key 0x30 of a body into the caller's typed result; the decoder
  // stands at the value of 0x30 and must be left just after it.
  using DataDecoder = std::function<Status(msgpack::Decoder& dec)>;

  Response() = default;
  // A response without a frame (the answer of a request that expects none).
  Response(uint32_t request_id, uint32_t code) : request_id(request_id), code(code), header_code_(code) {}
  // Takes the L bytes of one frame (header and body).
  explicit Response(std::string frame) : frame_(std::move(frame)) {}

  uint32_t request_id = 0;
  // The header's code; after an error answer was decoded, the error number
  // without the error bit.
  uint32_t code = 0;
  std::string error;                 // error message of the body
  std::vector<msgpack::Value> data;  // the answer's data
  std::string pos;                   // position after the last row
  std::vector<ColumnMetaData> meta_data;
  SQLInfo sql_info;
  // A prepared statement's id (0: none) and parameter count; the request
  // layer makes its `Prepared` from these and meta_data.
  uint64_t statement_id = 0;
  uint64_t bind_count = 0;
  // The server's offer, when this is the answer to ID.
  std::optional<ProtocolInfo> protocol_info;

  // Reads the header map from the start of the frame with `dec` (pointed at
  // the frame, previous state dropped): key 0x00 into code, 0x01 into
  // request_id, other keys skipped. The body starts where the header ends.
  Status decodeHeader(msgpack::Decoder& dec);

  // Decodes the body into the fields above. Returns the server's error for
  // an error answer (korvel::Error), else the first decoding error, else Ok.
  // Decodes the whole body again at every call.
  Status decodeBody();
  // As decodeBody the first time; later calls return the first call's
  // result and leave the fields alone.
  Status decodeBodyOnce();
  // Key 0x30 goes to `decode_data`; keys 0x31, 0x32, 0x35, 0x42 and 0x52 are
  // decoded besides (0x35, 0x42 and 0x52 into `out` when it is not null);
  // others are skipped. Reads only the frame: never changes the Response.
  Status decodeBodyTyped(const DataDecoder& decode_data, TypedBody* out = nullptr) const;

  // Each element of data that is an array is one row; any other element is
  // a row of one value.
  std::vector<msgpack::Value::Array> Tuples() const;
  // "<%d ERR 0x%x %s>" (request id, code, error) when code is not 0, else
  // "<%d OK %v>" (request id, data).
  std::string String() const;

  // The frame bytes (header and body) and where the body starts.
  const std::string& frame() const { return frame_; }
  size_t body_offset() const { return body_offset_; }
  std::string_view body() const { return std::string_view(frame_).substr(body_offset_); }

 private:
  // Whether an answer with header code `c` is an error answer.
  bool IsErrorAnswer(uint32_t c) const;
  // What decoding the body of an answer with code `c` gives: the decoding
  // error `decoded`, wrapped into the server's error for an error answer;
  // else the server's error (`message`, `stack`) for an error answer; else
  // Ok.
  Status Outcome(uint32_t c, Status decoded, std::string message, std::shared_ptr<const BoxError> stack) const;

  std::string frame_;
  size_t body_offset_ = 0;
  // The header's code, kept apart from `code`, which loses the error bit on
  // the first decoding: typed decodings read this one, so that they never
  // read a field another thread's decoding writes.
  uint32_t header_code_ = 0;
  // The header code had the error bit, so that every decoding gives the
  // error.
  bool error_bit_ = false;
  // decodeBodyOnce: whether it ran, and its error.
  bool body_decoded_ = false;
  std::optional<gxr::Error> body_error_;
};

}  // namespace gxr::korvel
