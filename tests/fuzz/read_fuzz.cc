// Feeds random bytes to the frame reader, then decodes every frame it
// returns as an answer (header, untyped body, typed body).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connector/extensions.h"
#include "connector/frame.h"
#include "connector/net_conn.h"
#include "connector/response.h"
#include "connector/schema.h"

namespace {

// Hands out the input a few bytes at a time, as a socket would.
class BytesReader final : public gxr::korvel::ByteReader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  gxr::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= data_.size()) return gxr::korvel::EofError();
    const size_t k = std::min({n, data_.size() - pos_, size_t{7}});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gxr::korvel::RegisterExtensions();
  BytesReader reader(std::string_view(reinterpret_cast<const char*>(data), size));
  std::array<char, gxr::korvel::kFramePrefixSize> scratch{};
  gxr::msgpack::Decoder header_decoder(std::string_view{});
  for (;;) {
    gxr::Result<std::string> frame = gxr::korvel::read(reader, scratch);
    if (!frame.ok()) break;
    gxr::korvel::Response resp(std::move(frame).value());
    if (!resp.decodeHeader(header_decoder).ok()) continue;
    (void)resp.decodeBody();
    (void)resp.String();
    (void)resp.Tuples();
    (void)resp.decodeBodyTyped([](gxr::msgpack::Decoder& dec) -> gxr::Status {
      // The schema load decodes its rows this way.
      const size_t start = dec.position();
      if (gxr::korvel::DecodeSpaces(dec).ok()) return gxr::OkStatus();
      dec.set_position(start);
      return gxr::korvel::DecodeIndexes(dec).ok() ? gxr::OkStatus() : dec.Skip();
    });
  }
  return 0;
}
