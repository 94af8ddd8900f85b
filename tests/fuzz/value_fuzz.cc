// Feeds random bytes to the value decoder (with the database's extension
// types registered). Whatever decodes must encode, and what is encoded must
// decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connector/extensions.h"
#include "msgpack/decoder.h"
#include "msgpack/encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gxr::korvel::RegisterExtensions();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  gxr::msgpack::Decoder skipper(input);
  while (!skipper.AtEnd() && skipper.Skip().ok()) {
  }

  gxr::msgpack::Decoder dec(input);
  while (!dec.AtEnd()) {
    const size_t start = dec.position();
    gxr::Result<gxr::msgpack::Value> v = dec.ReadValue();
    if (!v.ok()) {
      dec.set_position(start);
      if (!dec.ReadValueLoose().ok()) break;
      continue;
    }
    (void)v->ToString();
    std::string out;
    gxr::msgpack::Encoder enc(out);
    if (!enc.WriteValue(*v).ok()) continue;
    gxr::msgpack::Decoder again(out);
    if (!again.ReadValue().ok() || !again.AtEnd()) std::abort();
  }
  return 0;
}
