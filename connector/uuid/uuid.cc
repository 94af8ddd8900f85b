/*
 * Converts UUID values between their 16 raw bytes, the 36-character text form and the MessagePack
 * extension payload, and makes new time-based ones through libuuid. Parse accepts hex digits of
 * either case, while String always writes lower case. DecodeUUIDPayload checks for a short payload
 * itself before handing the bytes to FromBytes.
 */
#include "connector/uuid/uuid.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace gxr::korvel::uuid {
namespace {

// The value 0 to 15 of one hex digit of either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text offsets of the four dashes in the 8-4-4-4-12 layout.
bool IsDashPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Result<UUID> UUID::FromBytes(std::string_view bytes) {
  if (bytes.size() != kSize) {
    return Error(Code::kInvalidArgument,
                 fmt::format("invalid UUID length: got {} bytes, wanted {}", bytes.size(), kSize));
  }
  Bytes b;
  std::memcpy(b.data(), bytes.data(), kSize);
  return UUID(b);
}

Result<UUID> UUID::Parse(std::string_view text) {
  auto fail = [&] { return Error(Code::kInvalidArgument, fmt::format("invalid UUID: {}", text)); };
  if (text.size() != 36) return fail();
  Bytes b{};
  size_t n = 0;
  // A dash position must hold '-'; every other step consumes two hex digits as one byte, high
  // nibble first, so 32 digits fill exactly 16 bytes and "6b" gives 0x6b.
  for (size_t i = 0; i < text.size();) {
    if (IsDashPosition(i)) {
      if (text[i] != '-') return fail();
      ++i;
      continue;
    }
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0 || IsDashPosition(i + 1)) return fail();
    b[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return UUID(b);
}

UUID UUID::NewTimeBased() {
  uuid_t raw;
  uuid_generate_time(raw);
  Bytes b;
  std::memcpy(b.data(), raw, kSize);
  return UUID(b);
}

bool UUID::IsNil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t x) { return x == 0; });
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < kSize; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which yields the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0f]);
  }
  return out;
}

Result<std::string> UUID::EncodePayload() const {
  return std::string(reinterpret_cast<const char*>(bytes_.data()), kSize);
}

bool UUID::Equals(const msgpack::ExtValue& other) const {
  auto* u = dynamic_cast<const UUID*>(&other);
  return u != nullptr && *this == *u;
}

Result<std::shared_ptr<const msgpack::ExtValue>> DecodeUUIDPayload(std::string_view payload) {
  // Short payloads get their own end-of-stream error; longer ones fail FromBytes's exact-length
  // check, so 17 bytes ends as a wrapped length error.
  if (payload.size() < kSize) {
    return Error(Code::kInvalidArgument,
                 fmt::format("msgpack: unexpected end of stream after {} uuid bytes", payload.size()));
  }
  Result<UUID> u = UUID::FromBytes(payload);
  if (!u.ok()) return Error::Wrap("msgpack: can't create uuid from bytes", u.error());
  return std::shared_ptr<const msgpack::ExtValue>(std::make_shared<const UUID>(*u));
}

}  // namespace gxr::korvel::uuid
