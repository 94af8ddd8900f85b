#include "connector/request.h"

#include "msgpack/decoder.h"

namespace gxr::korvel {

gxr::Status Payload::Encode(msgpack::Encoder& enc) const {
  if (const msgpack::Value* v = value()) return enc.WriteValue(*v);
  std::string_view bytes = raw();
  // Pre-encoded bytes must be exactly one value: anything else would shift
  // every following key of the body and the server would misread it.
  msgpack::Decoder dec(bytes);
  gxr::Status skipped = dec.Skip();
  if (!skipped.ok()) {
    return gxr::Error::Wrap("raw msgpack argument is not a complete value", skipped.error());
  }
  if (!dec.AtEnd()) {
    return gxr::Error(Code::kInvalidArgument,
                      "raw msgpack argument holds more than one value (" +
                          std::to_string(dec.remaining()) + " bytes left over)");
  }
  enc.WriteRaw(bytes);
  return OkStatus();
}

gxr::Status BaseRequest::Body(const SchemaResolver* resolver, msgpack::Encoder& enc) const {
  const size_t start = enc.buffer().size();
  gxr::Status s = EncodeBody(resolver, enc);
  if (!s.ok()) enc.buffer().resize(start);
  return s;
}

}  // namespace gxr::korvel
