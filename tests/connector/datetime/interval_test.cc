/*
 * Tests the Interval msgpack payload. The payload is a field count followed by pairs of field
 * number and value: fields 0 to 7 are Year to Nsec, field 8 is Adjust, and zero fields are left
 * out. The test also checks the range rule on Adjust, that malformed payloads are rejected without
 * changing the target, field-wise Add and Sub with wrapping, and transport as extension type 6.
 */
#include "connector/datetime/interval.h"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bytes.h"

#include "msgpack/decoder.h"
#include "msgpack/encoder.h"

namespace gxr::korvel::datetime {
namespace {

constexpr auto& Hex = testsupport::PlainHex;
using testsupport::Unhex;

using ::testing::HasSubstr;

// Builds an interval with only Hour and Adjust set, so it is easy to tell which field a payload
// carries.
Interval Hours(int64_t h, Adjust adjust) {
  Interval iv;
  iv.Hour = h;
  iv.Adjust = adjust;
  return iv;
}

// Each value uses the smallest msgpack integer form. 1 and -1 and 127 are fixints; 128 needs uint8
// (cc). -33 needs int8 (d0), because negative fixints stop at -32. 1000 and -200 take 16 bits, and
// 4e9 takes uint32.
TEST(IntervalTest, PayloadsAreByteExact) {
  Interval full;
  full.Year = 1000;
  full.Month = -200;
  full.Week = 1;
  full.Day = -1;
  full.Hour = 127;
  full.Min = 128;
  full.Sec = -33;
  full.Nsec = 4'000'000'000;
  full.Adjust = MonthEndAdjust;
  struct Case {
    Interval iv;
    std::string hex;
  };
  // The wire codes for Adjust are 0 for Overflow, 1 for Clamp and 2 for MonthEnd. Only a non-zero
  // code is written, so ClampAdjust costs an extra pair.
  const std::vector<Case> cases = {
      {Interval(), "010801"},                      // zero interval, ClampAdjust (wire 1)
      {Hours(0, OverflowAdjust), "00"},            // wire adjust 0 is left out
      {Hours(-2, OverflowAdjust), "0104fe"},       // negative fixint
      {Hours(-2, ClampAdjust), "0204fe0801"},
      {Hours(0, MonthEndAdjust), "010802"},
      {full, "09" "00cd03e8" "01d1ff38" "0201" "03ff" "047f" "05cc80" "06d0df" "07ceee6b2800" "0802"},
  };
  for (const Case& c : cases) {
    Result<std::string> payload = c.iv.MarshalMsgpack();
    ASSERT_TRUE(payload.ok()) << c.iv.ToString();
    EXPECT_EQ(Hex(*payload), c.hex) << c.iv.ToString();
    Interval back;
    ASSERT_TRUE(back.UnmarshalMsgpack(*payload).ok()) << c.hex;
    EXPECT_EQ(back, c.iv) << c.hex;
  }
}

TEST(IntervalTest, DecodingDefaultsToOverflowAdjust) {
  Interval iv;
  ASSERT_TRUE(iv.UnmarshalMsgpack(Unhex("00")).ok());
  EXPECT_EQ(iv, Hours(0, OverflowAdjust));
  ASSERT_TRUE(iv.UnmarshalMsgpack(Unhex("0104fe")).ok());
  EXPECT_EQ(iv, Hours(-2, OverflowAdjust));
  // Values in any integer form; a repeated field keeps the last value.
  ASSERT_TRUE(iv.UnmarshalMsgpack(Unhex("0304d3fffffffffffffffe" "04cc05" "0800")).ok());
  EXPECT_EQ(iv, Hours(5, OverflowAdjust));
}

// Adjust values outside the three known codes fail at encode time, and the message names the raw
// number, including negative ones.
TEST(IntervalTest, UnknownAdjustFailsToEncode) {
  Interval iv;
  iv.Adjust = static_cast<Adjust>(7);
  Result<std::string> r = iv.MarshalMsgpack();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(), "unsupported Adjust: 7");
  iv.Adjust = static_cast<Adjust>(-1);
  EXPECT_FALSE(iv.MarshalMsgpack().ok());
}

TEST(IntervalTest, RefusesBadPayloadsWithoutChangingTheValue) {
  struct Case {
    std::string hex;
    std::string error_part;
  };
  // A count much larger than the bytes that follow, a negative field number, an unsigned value
  // above int64 and a non-integer must all fail cleanly. A payload that is complete but followed
  // by extra bytes fails too.
  const std::vector<Case> cases = {
      {"", "msgpack: can't decode interval"},
      {"0108", "msgpack: can't decode interval"},            // pair cut short
      {"010809", "unsupported Adjust: 9"},
      {"010803", "unsupported Adjust: 3"},
      {"0108ff", "unsupported Adjust: -1"},
      {"010901", "unsupported interval field type: 9"},
      {"01ff01", "msgpack: can't decode interval"},          // negative field number
      {"0104cfffffffffffffffff", "msgpack: can't decode interval"},  // beyond int64
      {"cfffffffffffffffff0401", "msgpack: can't decode interval"},  // hostile count
      {"a1", "msgpack: can't decode interval"},              // not an integer
      {"000401", "after the last field"},                     // trailing bytes
  };
  for (const Case& c : cases) {
    Interval iv = Hours(3, MonthEndAdjust);
    Status s = iv.UnmarshalMsgpack(Unhex(c.hex));
    ASSERT_FALSE(s.ok()) << c.hex;
    EXPECT_THAT(s.error().ToString(), HasSubstr(c.error_part)) << c.hex;
    // A failed decode must leave the earlier value exactly as it was.
    EXPECT_EQ(iv, Hours(3, MonthEndAdjust)) << c.hex;
  }
}

TEST(IntervalTest, AddAndSubAreFieldWise) {
  Interval a;
  a.Year = 1;
  a.Day = -3;
  a.Nsec = 5;
  a.Adjust = MonthEndAdjust;
  Interval b;
  b.Year = 2;
  b.Month = 4;
  b.Day = 3;
  b.Adjust = OverflowAdjust;
  // Counters are added one by one, and Adjust is taken from the left operand in both Add and Sub.
  Interval sum = a.Add(b);
  EXPECT_EQ(sum.Year, 3);
  EXPECT_EQ(sum.Month, 4);
  EXPECT_EQ(sum.Day, 0);
  EXPECT_EQ(sum.Nsec, 5);
  EXPECT_EQ(sum.Adjust, MonthEndAdjust);
  Interval diff = a.Sub(b);
  EXPECT_EQ(diff.Year, -1);
  EXPECT_EQ(diff.Month, -4);
  EXPECT_EQ(diff.Day, -6);
  EXPECT_EQ(diff.Adjust, MonthEndAdjust);
  EXPECT_EQ(b.Sub(a).Adjust, OverflowAdjust);
  // Overflow wraps instead of being undefined.
  Interval max;
  max.Sec = std::numeric_limits<int64_t>::max();
  Interval one;
  one.Sec = 1;
  // int64 max plus one wraps to the minimum, as two's complement does.
  EXPECT_EQ(max.Add(one).Sec, std::numeric_limits<int64_t>::min());
}

TEST(IntervalTest, TravelsAsExtensionType6) {
  // Without this registration, ext type 6 would not decode to an Interval.
  msgpack::RegisterExtension(kIntervalExtType, DecodeIntervalPayload);
  std::string buf;
  msgpack::Encoder enc(buf);
  auto ext = [](const Interval& iv) {
    return msgpack::Value(std::shared_ptr<const msgpack::ExtValue>(std::make_shared<const Interval>(iv)));
  };
  ASSERT_TRUE(enc.WriteValue(ext(Hours(-2, ClampAdjust))).ok());
  ASSERT_TRUE(enc.WriteValue(ext(Hours(0, OverflowAdjust))).ok());
  // The first value uses ext 8 (c7) with length 5 and type 6. The second has a one-byte payload,
  // so fixext 1 (d4) is used.
  EXPECT_EQ(Hex(buf), "c705060204fe0801" "d40600");
  msgpack::Decoder dec(buf);
  Result<msgpack::Value> v = dec.ReadValue();
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  ASSERT_NE(v->AsExt<Interval>(), nullptr);
  EXPECT_EQ(*v->AsExt<Interval>(), Hours(-2, ClampAdjust));
  EXPECT_EQ(v->AsExt<Interval>()->ToString(), "{0 0 0 0 -2 0 0 0 0}");

  Interval bad;
  bad.Adjust = static_cast<Adjust>(5);
  std::string out;
  msgpack::Encoder enc2(out);
  // An invalid Adjust makes MarshalMsgpack fail, and the encoder passes that failure on instead of
  // writing the value.
  EXPECT_FALSE(enc2.WriteValue(ext(bad)).ok());
}

}  // namespace
}  // namespace gxr::korvel::datetime
