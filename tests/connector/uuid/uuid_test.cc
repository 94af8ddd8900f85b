/*
 * Tests how a UUID is parsed from text, printed, generated from time, and carried in msgpack as an
 * extension value. One fixed text and its 16 bytes anchor the round trips, and the parser must
 * accept upper case and refuse malformed text. Encoding the UUID as an ExtValue must give the
 * fixext header followed by the raw bytes. Decoding those bytes after DecodeUUIDPayload is
 * registered for kExtType must give an equal UUID back. The payload decoder refuses any length
 * other than 16.
 */
#include "connector/uuid/uuid.h"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "msgpack/decoder.h"
#include "msgpack/encoder.h"

namespace gxr::korvel::uuid {
namespace {

using ::testing::HasSubstr;

constexpr char kText[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// The same value as kText, given as bytes, so parsing and printing can be checked against each
// other.
const UUID::Bytes kBytes = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

TEST(UUIDTest, TextForms) {
  Result<UUID> u = UUID::Parse(kText);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->bytes(), kBytes);
  EXPECT_EQ(u->String(), kText);
  EXPECT_EQ(UUID::Parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8").value(), *u);
  // A default-constructed UUID is nil and prints as all zero digits.
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(UUID().IsNil());
  for (std::string bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",
                          "6ba7b8109-dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4+00c04fd430c8",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "6ba7b8100-9dad11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(UUID::Parse(bad).ok()) << bad;
  }
}

TEST(UUIDTest, TimeBasedUUIDsAreVersionOneAndDistinct) {
  std::set<UUID> seen;
  for (int i = 0; i < 100; ++i) {
    UUID u = UUID::NewTimeBased();
    // The high nibble of byte 6 holds the RFC 4122 version, which is 1 for time-based UUIDs.
    EXPECT_EQ(u.bytes()[6] >> 4, 1) << u.String();
    EXPECT_EQ(u.String().size(), 36u);
    seen.insert(u);
  }
  // Each of the 100 values must be distinct, so the set holds all 100.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUIDTest, TravelsAsFixext16OfType2) {
  // Registration lets the Decoder turn extension type kExtType into a UUID instead of a generic
  // extension value.
  msgpack::RegisterExtension(kExtType, DecodeUUIDPayload);
  UUID u(kBytes);
  std::string buf;
  msgpack::Encoder enc(buf);
  ASSERT_TRUE(enc.WriteValue(msgpack::Value(std::shared_ptr<const msgpack::ExtValue>(
                                 std::make_shared<const UUID>(u))))
                  .ok());
  std::string want = "\xd8\x02";
  want.append(reinterpret_cast<const char*>(kBytes.data()), kBytes.size());
  EXPECT_EQ(buf, want);

  msgpack::Decoder dec(buf);
  Result<msgpack::Value> v = dec.ReadValue();
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  // AsExt gives null when the value is not a UUID, so it is checked before being dereferenced.
  ASSERT_NE(v->AsExt<UUID>(), nullptr);
  EXPECT_EQ(*v->AsExt<UUID>(), u);
  EXPECT_TRUE(v->AsExt<UUID>()->Equals(u));
}

TEST(UUIDTest, PayloadMustBeSixteenBytes) {
  std::string raw(reinterpret_cast<const char*>(kBytes.data()), kBytes.size());
  Result<std::shared_ptr<const msgpack::ExtValue>> short_payload =
      DecodeUUIDPayload(raw.substr(0, 15));
  ASSERT_FALSE(short_payload.ok());
  // A short payload fails with an error naming how many bytes were present, here 15.
  EXPECT_EQ(short_payload.error().ToString(), "msgpack: unexpected end of stream after 15 uuid bytes");
  Result<std::shared_ptr<const msgpack::ExtValue>> long_payload = DecodeUUIDPayload(raw + "x");
  ASSERT_FALSE(long_payload.ok());
  EXPECT_THAT(long_payload.error().ToString(), HasSubstr("msgpack: can't create uuid from bytes: "));
  EXPECT_FALSE(DecodeUUIDPayload("").ok());
}

}  // namespace
}  // namespace gxr::korvel::uuid
