#pragma once
// MessagePack bytes for tests, written with msgpack-cxx (independent of the
// project's own encoder, so a codec fault cannot agree with itself).
// Header-only: tests that need no other support code include it alone.

#include <msgpack.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gxr::testsupport {

using Packer = ::msgpack::packer<::msgpack::sbuffer>;

// One value written by `fn`.
inline std::string P(const std::function<void(Packer&)>& fn) {
  ::msgpack::sbuffer buf;
  Packer pk(buf);
  fn(pk);
  return std::string(buf.data(), buf.size());
}
// One value in msgpack-cxx's own form for its type.
template <class T>
std::string V(const T& v) {
  return P([&](Packer& pk) { pk.pack(v); });
}
inline std::string Nil() { return P([](Packer& pk) { pk.pack_nil(); }); }
inline std::string Str(std::string_view s) {
  return P([&](Packer& pk) {
    pk.pack_str(static_cast<uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  });
}
inline std::string Bin(std::string_view b) {
  return P([&](Packer& pk) {
    pk.pack_bin(static_cast<uint32_t>(b.size()));
    pk.pack_bin_body(b.data(), static_cast<uint32_t>(b.size()));
  });
}
inline std::string Ext(int8_t type, std::string_view payload) {
  return P([&](Packer& pk) {
    pk.pack_ext(payload.size(), type);
    pk.pack_ext_body(payload.data(), static_cast<uint32_t>(payload.size()));
  });
}
// An array of already-encoded elements.
inline std::string Arr(const std::vector<std::string>& elems) {
  std::string out = P([&](Packer& pk) { pk.pack_array(static_cast<uint32_t>(elems.size())); });
  for (const auto& e : elems) out += e;
  return out;
}
// A map of already-encoded keys and values, in the given order.
inline std::string Map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = P([&](Packer& pk) { pk.pack_map(static_cast<uint32_t>(entries.size())); });
  for (const auto& [k, v] : entries) out += k + v;
  return out;
}
// A map of integer keys (a request body) to already-encoded values, in the
// given order.
inline std::string Body(const std::vector<std::pair<uint64_t, std::string>>& entries) {
  std::string out = P([&](Packer& pk) { pk.pack_map(static_cast<uint32_t>(entries.size())); });
  for (const auto& [k, v] : entries) out += V(k) + v;
  return out;
}

}  // namespace gxr::testsupport
