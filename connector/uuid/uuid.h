#pragma once
// UUID: a 16-byte UUID value (MessagePack extension type 2).
//
// The bytes are kept in the order of the usual text form, first byte first;
// the wire payload is exactly those 16 bytes (always a fixext 16). Text form:
// 36 characters, lower-case hexadecimal in groups 8-4-4-4-12.
//
// UUID is an immutable value type; copies may be used from any thread.
// NewTimeBased() is safe to call from any thread.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "msgpack/extension.h"

namespace gxr::korvel::uuid {

// Extension type number of the UUID payload.
inline constexpr int8_t kExtType = 2;
inline constexpr size_t kSize = 16;

class UUID final : public msgpack::ExtValue {
 public:
  using Bytes = std::array<uint8_t, kSize>;

  // The nil UUID (all zero).
  UUID() = default;
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // Exactly 16 bytes; any other length is an error.
  static Result<UUID> FromBytes(std::string_view bytes);
  // The 36-character form (hex digits of either case), e.g.
  // "6ba7b810-9dad-11d1-80b4-00c04fd430c8".
  static Result<UUID> Parse(std::string_view text);
  // A new time-based (version 1) UUID.
  static UUID NewTimeBased();

  const Bytes& bytes() const { return bytes_; }
  bool IsNil() const;
  // The 36-character lower-case text form.
  std::string String() const;

  friend bool operator==(const UUID& a, const UUID& b) { return a.bytes_ == b.bytes_; }
  friend std::strong_ordering operator<=>(const UUID& a, const UUID& b) {
    return a.bytes_ <=> b.bytes_;
  }

  // msgpack::ExtValue. The payload is the 16 bytes.
  int8_t ExtType() const override { return kExtType; }
  Result<std::string> EncodePayload() const override;
  std::string ToString() const override { return String(); }
  bool Equals(const msgpack::ExtValue& other) const override;

 private:
  Bytes bytes_{};
};

// Extension decoder of type 2 (registered by korvel::RegisterExtensions()).
// Errors: "msgpack: unexpected end of stream after %d uuid bytes" for fewer
// than 16 bytes, "msgpack: can't create uuid from bytes: ..." for more.
Result<std::shared_ptr<const msgpack::ExtValue>> DecodeUUIDPayload(std::string_view payload);

}  // namespace gxr::korvel::uuid
