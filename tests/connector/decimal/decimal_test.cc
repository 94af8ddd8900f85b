/*
 * Tests the decimal number's msgpack payload, which is a scale integer followed by packed BCD
 * digits with a trailing sign nibble. The tests cover the 38-digit limit in both directions, the
 * one-byte scale limit, alternative sign nibbles and wider integer forms of the scale. They also
 * check that bad payloads are refused without changing the target, along with text parsing,
 * arithmetic and the round trip as extension type 1. D and N build values from text or from a
 * coefficient and exponent, recording a test failure instead of aborting when construction fails.
 */
#include "connector/decimal/decimal.h"

#include <climits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bytes.h"

#include "msgpack/decoder.h"
#include "msgpack/encoder.h"

namespace gxr::korvel::decimal {
namespace {

using testsupport::Bytes;
constexpr auto& Hex = testsupport::PlainHex;

using ::testing::HasSubstr;

// On a parse failure this records the failure and returns a default Decimal, so one bad literal
// fails its case instead of dereferencing an error Result.
Decimal D(std::string_view text) {
  Result<Decimal> d = Decimal::Parse(text);
  EXPECT_TRUE(d.ok()) << text;
  return d.ok() ? *d : Decimal();
}

// Gives an exact power of ten as a BigInt, used to build values at and just beyond the 38-digit
// limit.
BigInt Pow10(int n) { return boost::multiprecision::pow(BigInt(10), static_cast<unsigned>(n)); }

// coefficient × 10^exponent, for exponents in range.
Decimal N(BigInt coefficient, int32_t exponent) {
  Result<Decimal> d = NewDecimal(std::move(coefficient), exponent);
  EXPECT_TRUE(d.ok()) << exponent;
  return d.ok() ? *d : Decimal();
}

TEST(DecimalTest, EncodesBcdPayloads) {
  struct Case {
    Decimal value;
    std::string payload_hex;  // scale byte, then BCD
  };
  // Tracing -1.5: scale 01, then the digits 1 and 5 and the sign nibble d make three nibbles. A
  // leading 0 pads them to whole bytes, giving 01 015d. 1.50 loses its trailing zero, so its scale
  // is 1 rather than 2.
  const std::vector<Case> cases = {
      {D("0"), "000c"},
      {D("0.05"), "025c"},
      {D("100"), "00100c"},
      {D("-1.5"), "01015d"},
      {N(150, -2), "01015c"},  // 1.50 is written as 1.5
      {D("-0.12"), "02012d"},
      {D("12.345"), "0312345c"},
      {D("-7"), "007d"},
      {D("10.05"), "0201005c"},
      {N(-5, 3), "0005000d"},  // -5000: positive exponents become digits
  };
  for (const Case& c : cases) {
    Result<std::string> payload = c.value.MarshalMsgpack();
    ASSERT_TRUE(payload.ok()) << c.value.String() << ": " << payload.error().ToString();
    EXPECT_EQ(Hex(*payload), c.payload_hex) << c.value.String();
    // Decoding gives the same number back.
    Decimal back;
    ASSERT_TRUE(back.UnmarshalMsgpack(*payload).ok()) << c.payload_hex;
    // Comparison is by value, because decoding yields the normalized number.
    EXPECT_EQ(back, c.value) << c.payload_hex;
  }
}

TEST(DecimalTest, RangeIsThirtyEightDigitsBothWays) {
  // 10^38 - 1 is 38 nines, the largest magnitude that encodes.
  Decimal max = N(Pow10(38) - 1, 0);
  Result<std::string> payload = max.MarshalMsgpack();
  ASSERT_TRUE(payload.ok());
  // Scale 0, an even count of digits: 0x09, eighteen 0x99, then 9 and the sign.
  EXPECT_EQ(Hex(*payload), "0009" + std::string(36, '9') + "9c");
  // The negated maximum, -(10^38 - 1), is accepted too, so the limit is symmetric.
  EXPECT_TRUE(max.Neg().MarshalMsgpack().ok());

  const std::string bigger =
      "msgpack: decimal number is bigger than maximum supported number (10^38 - 1)";
  const std::string lesser =
      "msgpack: decimal number is lesser than minimum supported number (-10^38 - 1)";
  struct Case {
    Decimal value;
    std::string error;
  };
  const std::vector<Case> refused = {
      {N(Pow10(38), 0), bigger},
      {N(1, 38), bigger},
      // Beyond 10^38 - 1 by a fraction only.
      {N(Pow10(39) - 5, -1), bigger},
      // -10^38 has 39 digits: the database's decimals cannot hold it.
      {N(-Pow10(38), 0), lesser},
      {N(-Pow10(38) - 1, 0), lesser},
  };
  for (const Case& c : refused) {
    Result<std::string> r = c.value.MarshalMsgpack();
    ASSERT_FALSE(r.ok()) << c.value.String();
    EXPECT_EQ(r.error().ToString(), c.error);
  }
}

TEST(DecimalTest, ScaleAboveOneByteIsRefused) {
  // -kMaxScale is the smallest exponent that encodes. One further is refused with a message naming
  // scale 128, which follows from kMaxScale being 127.
  EXPECT_TRUE(N(1, -kMaxScale).MarshalMsgpack().ok());
  Result<std::string> r = N(1, -kMaxScale - 1).MarshalMsgpack();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().ToString(), HasSubstr("scale 128"));
}

TEST(DecimalTest, DecodesPayloads) {
  struct Case {
    std::string payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Bytes({0x02, 0x01, 0x2d}), "-0.12"},
      {Bytes({0x02, 0x01, 0x2b}), "-0.12"},  // 0x0b is minus too
      {Bytes({0x02, 0x01, 0x2a}), "0.12"},
      {Bytes({0x02, 0x01, 0x2c}), "0.12"},
      {Bytes({0x02, 0x01, 0x2e}), "0.12"},
      {Bytes({0x02, 0x01, 0x2f}), "0.12"},
      {Bytes({0x00, 0x0d}), "0"},            // a minus sign without digits
      {Bytes({0x05, 0x0c}), "0"},
      {Bytes({0x02, 0x15, 0x0c}), "1.5"},    // 1.50
      {Bytes({0xcc, 0x02, 0x01, 0x2d}), "-0.12"},  // scale in a wider integer form
      {Bytes({0xd0, 0x02, 0x01, 0x2d}), "-0.12"},
      {Bytes({0xff, 0x1c}), "10"},           // scale -1
      {Bytes({0xd0, 0xda, 0x0c}), "0"},      // scale -38 on zero
      {Bytes({0x00, 0x00, 0x00, 0x1c}), "1"},  // leading zero digits
  };
  for (const Case& c : cases) {
    Decimal d;
    Status s = d.UnmarshalMsgpack(c.payload);
    ASSERT_TRUE(s.ok()) << Hex(c.payload) << ": " << s.error().ToString();
    EXPECT_EQ(d.String(), c.text) << Hex(c.payload);
  }
}

TEST(DecimalTest, DecodedValueEqualsButPayloadIsRewritten) {
  Decimal d;
  // Digits 1, 5, 0 with scale 2 give 1.50. Re-encoding drops the trailing zero, so the bytes
  // differ from the input while the value stays equal.
  ASSERT_TRUE(d.UnmarshalMsgpack(Bytes({0x02, 0x15, 0x0c})).ok());
  EXPECT_EQ(d, D("1.5"));
  EXPECT_TRUE(d.Equals(D("1.50")));
  EXPECT_EQ(Hex(d.MarshalMsgpack().value()), "01015c");
}

TEST(DecimalTest, RefusesBadPayloadsWithoutChangingTheValue) {
  struct Case {
    std::string payload;
    std::string error_part;
  };
  // 100 bytes of 0x99 hold 200 nines, far beyond 38 digits.
  std::string nines(100, static_cast<char>(0x99));
  const std::vector<Case> cases = {
      {"", "unable to decode the decimal scale"},
      {Bytes({0xc0, 0x1c}), "unable to decode the decimal scale"},
      {Bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1c}),
       "unable to decode the decimal scale"},
      {Bytes({0x02}), "no digits"},
      {Bytes({0xcc, 0x80, 0x1c}), "decimal scale 128 is outside"},
      {Bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x1c}), "is outside"},
      {Bytes({0xd0, 0xd9, 0x0c}), "decimal scale -39 is outside"},
      {Bytes({0xd0, 0xda, 0x1c}), "bigger than maximum"},  // 10^38
      {Bytes({0x00}) + nines + Bytes({0x9c}), "bigger than maximum"},
      {Bytes({0x00}) + nines + Bytes({0x9d}), "lesser than minimum"},
      // -10^38: 39 digits.
      {Bytes({0x00, 0x10}) + std::string(18, '\0') + Bytes({0x0d}), "lesser than minimum"},
  };
  for (const Case& c : cases) {
    // The test starts from a known value so it can see that each failed decode leaves that value
    // unchanged.
    Decimal d = D("4.2");
    Status s = d.UnmarshalMsgpack(c.payload);
    ASSERT_FALSE(s.ok()) << Hex(c.payload);
    EXPECT_THAT(s.error().ToString(), HasSubstr(c.error_part)) << Hex(c.payload);
    EXPECT_EQ(d.String(), "4.2");
  }
  // The BCD failures name the payload.
  Decimal d;
  Status s = d.UnmarshalMsgpack(Bytes({0x02}));
  EXPECT_THAT(s.error().ToString(), HasSubstr("msgpack: can't decode string from BCD buffer (02): "));
}

TEST(DecimalTest, EncodeStringToBCDErrors) {
  int scale = 0;
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "Length of number is zero"},
      {"1.2.3", "Number contains more than one point"},
      {"12a", "Failed to convert symbol 'a' to a digit"},
      {"1-2", "Failed to convert symbol '-' to a digit"},
  };
  for (const Case& c : cases) {
    // EncodeStringToBCD works on digit text and reports the scale through its out parameter; scale
    // stays shared across the error cases.
    Result<std::string> r = EncodeStringToBCD(c.text, &scale);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().ToString(), c.error);
  }
  Result<std::string> r = EncodeStringToBCD("+0.050", &scale);
  ASSERT_TRUE(r.ok());
  // The plus sign and leading zeros are dropped, but the scale counts all three fraction digits,
  // including the trailing zero.
  EXPECT_EQ(Hex(*r), "050c");  // digits 50, even count
  EXPECT_EQ(scale, 3);
}

TEST(DecimalTest, TextParseAndArithmetic) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"1.50", "1.5"}, {"100", "100"},   {"-0.000", "0"},    {"007.10", "7.1"},
      {"1e3", "1000"}, {"-12.5E-2", "-0.125"}, {".5", "0.5"}, {"5.", "5"},
      {"+3", "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(D(c.in).String(), c.out) << c.in;
  // Refused forms include a bare sign or point, an exponent without digits, a trailing space, a
  // hex prefix and an exponent too large to hold.
  for (std::string bad : {"", "-", ".", "1.2.3", "1e", "1e+", "abc", "1 ", "0x10", "1e999999999"}) {
    EXPECT_FALSE(Decimal::Parse(bad).ok()) << bad;
  }

  EXPECT_EQ(D("1.5").Sub(D("0.25")).String(), "1.25");
  // 1 - 1.000 has sign 0 even though the two operands differ in scale.
  EXPECT_EQ(D("1").Sub(D("1.000")).Sign(), 0);
  EXPECT_EQ(D("-2.5").Neg().String(), "2.5");
  EXPECT_EQ(D("0.1").Add(D("1e2")).String(), "100.1");
  EXPECT_LT(D("-1"), D("0.001"));
  EXPECT_LT(D("0.99"), D("1"));
  EXPECT_GT(D("-0.5"), D("-0.51"));
  // Trailing fractional zeros do not affect equality, while any differing digit does.
  EXPECT_EQ(D("2.000"), D("2"));
  EXPECT_NE(D("2.001"), D("2"));
}

TEST(DecimalTest, MakeRefusesExponentsOutOfRange) {
  // Bounds pass; one beyond either bound is an error, not an abort.
  EXPECT_EQ(N(1, kMaxExponent).exponent(), kMaxExponent);
  EXPECT_EQ(N(-1, -kMaxExponent).exponent(), -kMaxExponent);
  // INT32_MAX and INT32_MIN show that extreme exponents come back as kInvalidArgument errors from
  // both Make and NewDecimal.
  for (int32_t e : {kMaxExponent + 1, -kMaxExponent - 1, INT32_MAX, INT32_MIN}) {
    Result<Decimal> d = Decimal::Make(7, e);
    ASSERT_FALSE(d.ok()) << e;
    EXPECT_EQ(d.error().code(), Code::kInvalidArgument);
    EXPECT_THAT(d.error().ToString(), HasSubstr("exponent " + std::to_string(e))) << e;
    EXPECT_FALSE(NewDecimal(7, e).ok()) << e;
  }
}

TEST(DecimalTest, TravelsAsExtensionType1) {
  // Registering DecodeDecimalPayload for kExtType lets the generic decoder turn type-1 ext
  // payloads back into Decimal.
  msgpack::RegisterExtension(kExtType, DecodeDecimalPayload);
  std::string buf;
  msgpack::Encoder enc(buf);
  ASSERT_TRUE(enc.WriteValue(msgpack::Value(std::shared_ptr<const msgpack::ExtValue>(
                                 std::make_shared<const Decimal>(D("-1.5")))))
                  .ok());
  // In msgpack, c7 03 01 is ext 8 with length 3 and type 1; the payload that follows is the same
  // 01015d as in the BCD table.
  EXPECT_EQ(Hex(buf), "c7030101015d");  // ext 8 of 3 bytes, type 1
  msgpack::Decoder dec(buf);
  Result<msgpack::Value> v = dec.ReadValue();
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  const Decimal* d = v->AsExt<Decimal>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*d, D("-1.5"));
  EXPECT_EQ(d->ToString(), "-1.5");
}

}  // namespace
}  // namespace gxr::korvel::decimal
