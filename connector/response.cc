/*
 * Decodes server answers: the header map gives the answer code and request id, and the body map
 * fills the public fields of Response or, in typed decoding, a TypedBody the caller supplies.
 * decodeHeader must run first, because it records the body offset, the raw header code and the
 * error bit that both body decoders read. decodeBodyOnce caches the status of decodeBody, so later
 * calls return it without decoding again. Both body decoders finish through Outcome, which turns a
 * decoding failure or an error code into the returned Status. The anonymous helpers decode SQL
 * column metadata and SQL info maps.
 */
#include "connector/response.h"

#include <cstdio>

namespace gxr::korvel {
namespace {

// Every decoding failure here is an invalid-argument error carrying only the text.
gxr::Error DecodeError(std::string text) {
  return gxr::Error(Code::kInvalidArgument, std::move(text));
}

// Metadata failures carry this fixed text, with the underlying error kept as the cause.
gxr::Error MetaDataError(const gxr::Error& cause) {
  return gxr::Error::WithCause(Code::kInvalidArgument, "failed to decode meta data", cause);
}

// Nil counts as an absent text and yields the empty string; any other non-str value fails, and
// `what` names the field in the message.
Result<std::string> TextOf(const msgpack::Value& v, const char* what) {
  if (v.IsStr()) return v.GetString();
  if (v.IsNil()) return std::string();
  return MetaDataError(DecodeError(std::string(what) + " is not a text: " + v.ToString()));
}

// Unlike TextOf, nil is rejected: only a MessagePack bool passes.
Result<bool> BoolOf(const msgpack::Value& v, const char* what) {
  if (v.IsBool()) return v.GetBool();
  return MetaDataError(DecodeError(std::string(what) + " is not a boolean: " + v.ToString()));
}

// Reads one column as a map with integer keys 0 to 5. An empty map or any other key fails the
// whole metadata list, and a repeated key overwrites the earlier value.
Result<ColumnMetaData> DecodeColumnMetaData(msgpack::Decoder& dec) {
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
  if (n == 0) return DecodeError("map len doesn't match: 0");
  ColumnMetaData md;
  for (uint32_t i = 0; i < n; ++i) {
    Result<uint64_t> key = dec.ReadUint();
    if (!key.ok()) return MetaDataError(key.error());
    // The value is decoded generically before the switch, so a type mismatch can be reported with
    // the value's text.
    Result<msgpack::Value> v = dec.ReadValue();
    if (!v.ok()) return MetaDataError(v.error());
    switch (*key) {
      case 0: {
        GXR_ASSIGN_OR_RETURN(md.field_name, TextOf(*v, "field name"));
        break;
      }
      case 1: {
        GXR_ASSIGN_OR_RETURN(md.field_type, TextOf(*v, "field type"));
        break;
      }
      case 2: {
        GXR_ASSIGN_OR_RETURN(md.field_collation, TextOf(*v, "field collation"));
        break;
      }
      case 3: {
        GXR_ASSIGN_OR_RETURN(md.field_is_nullable, BoolOf(*v, "field nullability"));
        break;
      }
      case 4: {
        GXR_ASSIGN_OR_RETURN(md.field_is_autoincrement, BoolOf(*v, "field autoincrement"));
        break;
      }
      case 5: {
        GXR_ASSIGN_OR_RETURN(md.field_span, TextOf(*v, "field span"));
        break;
      }
      default:
        return MetaDataError(DecodeError("unknown key " + std::to_string(*key)));
    }
  }
  return md;
}

// The server's error of an error answer with code `c` (error bit dropped).
Status ServerError(uint32_t c, std::string message, std::shared_ptr<const BoxError> stack) {
  // Masking leaves the plain code: with error bit E, an answer code of E|2 becomes 2.
  return Error::Make(c & ~kCodeErrorBit, std::move(message), std::move(stack));
}

// The server's error for an error answer whose body failed to decode: the
// answer still reports the failed request, with the decoding failure in its
// message.
Status UndecodableError(uint32_t c, std::string message, const gxr::Error& cause) {
  // The server's message, if any, comes first, and the decode failure follows after "; ", as in
  // "boom; undecodable error answer: ...".
  if (!message.empty()) message += "; ";
  message += "undecodable error answer: " + cause.ToString();
  return Error::Make(c & ~kCodeErrorBit, std::move(message));
}

Result<std::vector<ColumnMetaData>> DecodeMetaDataList(msgpack::Decoder& dec) {
  return msgpack::ReadArrayOf<ColumnMetaData>(dec, DecodeColumnMetaData);
}

// Accepts only keys 0 (affected count) and 1 (autoincrement ids); an empty map or any other key
// fails.
Result<SQLInfo> DecodeSQLInfo(msgpack::Decoder& dec) {
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
  if (n == 0) return DecodeError("map len doesn't match");
  SQLInfo info;
  for (uint32_t i = 0; i < n; ++i) {
    Result<uint64_t> key = dec.ReadUint();
    if (!key.ok()) return MetaDataError(key.error());
    if (*key == 0) {
      Result<uint64_t> count = dec.ReadUint();
      if (!count.ok()) return MetaDataError(count.error());
      info.affected_count = *count;
    } else if (*key == 1) {
      Result<uint32_t> m = dec.ReadArrayHeader();
      if (!m.ok()) return MetaDataError(m.error());
      // Cleared first so that a repeated key 1 replaces the list instead of appending to it.
      info.info_autoincrement_ids.clear();
      info.info_autoincrement_ids.reserve(*m);
      for (uint32_t j = 0; j < *m; ++j) {
        Result<uint64_t> id = dec.ReadUint();
        if (!id.ok()) return MetaDataError(id.error());
        info.info_autoincrement_ids.push_back(*id);
      }
    } else {
      return MetaDataError(DecodeError("unknown key " + std::to_string(*key)));
    }
  }
  return info;
}

}  // namespace

// Rewinds the decoder to the start of the frame and reads the header pairs, keeping only code and
// sync and skipping the rest. The decoder then stands at the body's first byte, and that position
// becomes body_offset_.
Status Response::decodeHeader(msgpack::Decoder& dec) {
  dec.Reset(frame_);
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
  for (uint32_t i = 0; i < n; ++i) {
    GXR_ASSIGN_OR_RETURN(int64_t key, dec.ReadInt());
    if (key == kKeyCode) {
      GXR_ASSIGN_OR_RETURN(code, dec.ReadUint32());
    } else if (key == kKeySync) {
      GXR_ASSIGN_OR_RETURN(request_id, dec.ReadUint32());
    } else {
      GXR_RETURN_IF_ERROR(dec.Skip());
    }
  }
  // header_code_ keeps the raw code with its error bit, because decodeBody later clears the bit in
  // `code`, while decodeBodyTyped still needs the raw value.
  header_code_ = code;
  error_bit_ = (code & kCodeErrorBit) != 0;
  body_offset_ = dec.position();
  return OkStatus();
}

// An answer is an error if the header had the error bit, or if its code is neither OK nor a push.
bool Response::IsErrorAnswer(uint32_t c) const {
  return error_bit_ || (c != kCodeOk && c != kCodePush);
}

Status Response::Outcome(uint32_t c, Status decoded, std::string message,
                         std::shared_ptr<const BoxError> stack) const {
  // A decode failure takes precedence. On an error answer it becomes an undecodable error under
  // the answer's code; otherwise the decode error itself is returned. Only a fully decoded error
  // answer carries the server's error stack.
  if (!decoded.ok()) return error_bit_ ? UndecodableError(c, std::move(message), decoded.error()) : decoded;
  if (IsErrorAnswer(c)) return ServerError(c, std::move(message), std::move(stack));
  return OkStatus();
}

// The body is decoded at most once; later calls return the stored status, so a failing body keeps
// failing without clearing the fields again.
Status Response::decodeBodyOnce() {
  if (!body_decoded_) {
    Status st = decodeBody();
    if (!st.ok()) body_error_ = st.error();
    body_decoded_ = true;
  }
  if (body_error_) return *body_error_;
  return OkStatus();
}

// Resets every field derived from the body first, so values from a partial decode never mix with
// older ones.
Status Response::decodeBody() {
  error.clear();
  data.clear();
  pos.clear();
  meta_data.clear();
  sql_info = SQLInfo();
  statement_id = 0;
  bind_count = 0;
  protocol_info.reset();

  const std::string_view b = body();
  if (b.size() < 3) {
    // Too short for any key we read (an empty map is one byte). An error
    // answer is still an error: its code alone says the request failed.
    Status result = error_bit_ ? ServerError(code, error, nullptr) : OkStatus();
    // The error bit is cleared on this path as well, so `code` holds the plain code afterwards.
    code &= ~kCodeErrorBit;
    return result;
  }

  msgpack::Decoder dec(b);
  std::shared_ptr<const BoxError> stack;
  bool have_version = false;
  bool have_features = false;
  ProtocolInfo info;

  // One pass over the body map. An error stops the pass and leaves the fields already filled as
  // they are.
  auto decode = [&]() -> Status {
    GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
    for (uint32_t i = 0; i < n; ++i) {
      GXR_ASSIGN_OR_RETURN(int64_t key, dec.ReadInt());
      switch (key) {
        case kKeyData: {
          GXR_ASSIGN_OR_RETURN(msgpack::Value v, dec.ReadValue());
          // A data value that is not an array fails the body and leaves data empty.
          if (!v.IsArray()) {
            data.clear();
            return DecodeError("result is not array: " + v.ToString());
          }
          data = std::move(v.GetArray());
          break;
        }
        case kKeyErrorMessage: {
          GXR_ASSIGN_OR_RETURN(error, dec.ReadStr());
          break;
        }
        case kKeyMetadata: {
          GXR_ASSIGN_OR_RETURN(meta_data, DecodeMetaDataList(dec));
          break;
        }
        case kKeyBindCount: {
          GXR_ASSIGN_OR_RETURN(bind_count, dec.ReadUint());
          break;
        }
        case kKeyPosition: {
          Result<std::string> p = dec.ReadBin();
          if (!p.ok()) return gxr::Error::Wrap("unable to decode a position", p.error());
          pos = std::move(p).value();
          break;
        }
        case kKeySqlInfo: {
          GXR_ASSIGN_OR_RETURN(sql_info, DecodeSQLInfo(dec));
          break;
        }
        case kKeyStatementId: {
          GXR_ASSIGN_OR_RETURN(statement_id, dec.ReadUint());
          break;
        }
        case kKeyErrorStack: {
          GXR_ASSIGN_OR_RETURN(stack, BoxError::Decode(dec));
          break;
        }
        case kKeyProtocolVersion: {
          GXR_ASSIGN_OR_RETURN(info.version, dec.ReadUint());
          have_version = true;
          break;
        }
        // Clearing makes a repeated key replace the list. Numbers are cast to ProtocolFeature as
        // they come, without checking against the known features.
        case kKeyFeatures: {
          GXR_ASSIGN_OR_RETURN(uint32_t m, dec.ReadArrayHeader());
          info.features.clear();
          info.features.reserve(m);
          for (uint32_t j = 0; j < m; ++j) {
            GXR_ASSIGN_OR_RETURN(uint64_t f, dec.ReadUint());
            info.features.push_back(static_cast<ProtocolFeature>(f));
          }
          have_features = true;
          break;
        }
        // Only the text names of the two known methods are accepted; any other name fails the
        // body.
        case kKeyAuthType: {
          GXR_ASSIGN_OR_RETURN(std::string method, dec.ReadStr());
          if (method == ToString(Auth::kChapSha1)) {
            info.auth = Auth::kChapSha1;
          } else if (method == ToString(Auth::kPapSha256)) {
            info.auth = Auth::kPapSha256;
          } else {
            return DecodeError("unknown auth type " + method);
          }
          break;
        }
        default:
          GXR_RETURN_IF_ERROR(dec.Skip());
      }
    }

    // Protocol info is kept only when a version or a feature list appeared, and then both are
    // required. For example, features without a version fail with the version message, and a
    // version of 0 counts as missing.
    if (have_version || have_features) {
      if (info.version == 0) return DecodeError("No protocol version provided in Id response");
      if (!have_features) return DecodeError("No features provided in Id response");
      protocol_info = std::move(info);
    }
    return OkStatus();
  };
  Status st = decode();  // first: the arguments below read what it filled
  // `error` may have been filled before decoding stopped, and it is still passed as the message.
  Status result = Outcome(code, std::move(st), error, std::move(stack));
  // The bit is cleared only after Outcome has used the raw code, and only for error answers, so an
  // OK answer keeps its code unchanged.
  if (IsErrorAnswer(code)) code &= ~kCodeErrorBit;
  return result;
}

// Decodes the body without touching the fields of Response: data goes to decode_data and the rest
// goes into out, or into a scratch value that is discarded when out is null. Unlike decodeBody, it
// runs on every call and reads header_code_, which still carries the error bit.
Status Response::decodeBodyTyped(const DataDecoder& decode_data, TypedBody* out) const {
  TypedBody scratch;
  TypedBody& typed = out != nullptr ? *out : scratch;
  typed = TypedBody();
  std::string message;  // the error message of the body

  const std::string_view b = body();
  // Only an entirely empty body takes this shortcut, unlike the under-three-bytes check in
  // decodeBody.
  if (b.empty()) {
    if (error_bit_) return ServerError(header_code_, message, nullptr);
    return OkStatus();
  }

  msgpack::Decoder dec(b);
  std::shared_ptr<const BoxError> stack;
  auto decode = [&]() -> Status {
    GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
    for (uint32_t i = 0; i < n; ++i) {
      GXR_ASSIGN_OR_RETURN(int64_t key, dec.ReadInt());
      switch (key) {
        case kKeyData: {
          // The caller's decoder sees exactly the value of 0x30, so whatever
          // it leaves unread cannot shift the keys that follow.
          GXR_ASSIGN_OR_RETURN(std::string_view raw, dec.Raw());
          msgpack::Decoder sub(raw);
          // A failure in the caller's decoder stops the pass and reaches Outcome as a decode
          // failure.
          GXR_RETURN_IF_ERROR(decode_data(sub));
          break;
        }
        case kKeyErrorMessage: {
          GXR_ASSIGN_OR_RETURN(message, dec.ReadStr());
          break;
        }
        case kKeyMetadata: {
          GXR_ASSIGN_OR_RETURN(typed.meta_data, DecodeMetaDataList(dec));
          break;
        }
        case kKeyPosition: {
          Result<std::string> p = dec.ReadBin();
          if (!p.ok()) return gxr::Error::Wrap("unable to decode a position", p.error());
          typed.pos = std::move(p).value();
          break;
        }
        case kKeySqlInfo: {
          GXR_ASSIGN_OR_RETURN(typed.sql_info, DecodeSQLInfo(dec));
          break;
        }
        case kKeyErrorStack: {
          GXR_ASSIGN_OR_RETURN(stack, BoxError::Decode(dec));
          break;
        }
        default:
          GXR_RETURN_IF_ERROR(dec.Skip());
      }
    }
    return OkStatus();
  };
  Status st = decode();  // first: the arguments below read what it filled
  return Outcome(header_code_, std::move(st), std::move(message), std::move(stack));
}

// Each data element becomes one row: arrays are copied as they are, and any other value is wrapped
// as a one-element row.
std::vector<msgpack::Value::Array> Response::Tuples() const {
  std::vector<msgpack::Value::Array> rows;
  rows.reserve(data.size());
  for (const msgpack::Value& v : data) {
    if (v.IsArray()) {
      rows.push_back(v.GetArray());
    } else {
      rows.push_back(msgpack::Value::Array{v});
    }
  }
  return rows;
}

std::string Response::String() const {
  // Any code other than OK prints as an error, in hex with the message. For example, request 7
  // with code 0x2 gives "<7 ERR 0x2 ...>".
  if (code != kCodeOk) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%x", code);
    return "<" + std::to_string(request_id) + " ERR " + hex + " " + error + ">";
  }
  return "<" + std::to_string(request_id) + " OK " + msgpack::Value(data).ToString() + ">";
}

}  // namespace gxr::korvel
