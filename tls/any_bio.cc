/*
 * Runs one BIO call per request over a borrowed BIO and turns its int count into an IoResult size
 * and status.
 */
#include "tls/any_bio.h"

#include <algorithm>
#include <climits>

#include "tls/errors.h"

namespace gxr::tls {

const Error& BioWriteFailedError() {
  // The error is built once, as a function-local static, and every call returns a reference to
  // that same object.
  static const Error e(Code::kUnavailable, "BIO write failed");
  return e;
}

IoResult AnyBio::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  // Clamping to INT_MAX stops the int cast from wrapping; a larger buffer simply gets a short
  // read.
  const int want = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  const int n = BIO_read(bio_, buf.data(), want);
  if (n > 0) return {static_cast<size_t>(n), OkStatus()};
  return {0, EofError()};
}

IoResult AnyBio::Write(std::string_view data) {
  if (data.empty()) return {};
  // A write larger than one call can carry is a short write like any other.
  const int offered = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
  const int n = BIO_write(bio_, data.data(), offered);
  const size_t written = n > 0 ? static_cast<size_t>(n) : 0;
  if (written < data.size()) return {written, BioWriteFailedError()};
  return {written, OkStatus()};
}

}  // namespace gxr::tls
