#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace gxr {

std::string Base64Encode(std::string_view bytes) {
  // OpenSSL's encoder takes an int length: long inputs go in pieces of a
  // multiple of 3 bytes, so no padding lands between them.
  constexpr std::size_t kPiece = 3 * (std::size_t{1} << 20);
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4 + 1);  // and the NUL it writes
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    const int got = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                    reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                    static_cast<int>(n));
    if (got < 0) std::abort();  // cannot fail for a length this small
    written += static_cast<std::size_t>(got);
  }
  out.resize(written);
  return out;
}

}  // namespace gxr
