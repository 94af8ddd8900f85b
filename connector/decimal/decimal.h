#pragma once
// Decimal: the database's decimal number (MessagePack extension type 1).
//
// A Decimal is an arbitrary-precision number: an integer coefficient and a
// base-10 exponent, value = coefficient × 10^exponent. Arithmetic and
// comparison are exact; the representation is not normalised (1.50 may be
// kept as 150 × 10^-2), but comparison, equality and the text form only see
// the value.
//
// Wire payload: the scale (digits after the point) as a MessagePack integer
// (written as one positive fixint byte), then the digits in packed BCD, two
// per byte, high nibble first, the last nibble being the sign (0x0c plus,
// 0x0d minus; 0x0b and 0x0d read as minus, anything else as plus). When the
// digit count is even, the first byte's high nibble is 0.
//
// The database's decimals hold at most 38 digits: encoding and decoding
// accept only numbers in [-(10^38 - 1), 10^38 - 1]. Written scales are
// 0..127; decoded scales must lie in [kMinDecodedScale, kMaxScale].
//
// Decimal is an immutable value type; copies may be used from any thread.

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/result.h"
#include "msgpack/extension.h"

namespace gxr::korvel::decimal {

using BigInt = boost::multiprecision::cpp_int;

// Extension type number of the decimal payload.
inline constexpr int8_t kExtType = 1;
// Digits of the database's decimal type.
inline constexpr int kMaxDigits = 38;
// Largest scale the one-byte scale field can carry as a positive fixint.
inline constexpr int kMaxScale = 127;
// Smallest scale a payload may carry: below it even one digit exceeds the
// 38-digit range.
inline constexpr int kMinDecodedScale = -kMaxDigits;
// Exponents a Decimal may have. Bounded so that aligning two numbers never
// needs absurd powers of ten; far beyond anything the wire can carry.
inline constexpr int32_t kMaxExponent = 100000;

class Decimal final : public msgpack::ExtValue {
 public:
  // Zero.
  Decimal() = default;
  explicit Decimal(int64_t value) : Decimal(BigInt(value), 0) {}
  // coefficient × 10^exponent; an error (kInvalidArgument) when |exponent|
  // is above kMaxExponent.
  static Result<Decimal> Make(BigInt coefficient, int32_t exponent);

  // Reads "[+-]digits[.digits][(e|E)[+-]digits]" (at least one digit before
  // or after the point). Errors name the text.
  static Result<Decimal> Parse(std::string_view text);

  const BigInt& coefficient() const { return coefficient_; }
  int32_t exponent() const { return exponent_; }
  // -1, 0 or 1.
  int Sign() const;

  // Plain text: optional "-", the integer digits, then "." and the
  // fractional digits when there are any; no exponent, no trailing
  // fractional zeros (1.50 gives "1.5", 100 gives "100").
  std::string String() const;

  // Numeric comparison (1.5 == 1.50).
  int Cmp(const Decimal& other) const;
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    return a.Cmp(b) <=> 0;
  }

  Decimal Neg() const;
  Decimal Add(const Decimal& other) const;
  Decimal Sub(const Decimal& other) const;

  // The wire payload (scale byte + BCD). Fails for numbers outside the
  // 38-digit range and for scales above kMaxScale.
  Result<std::string> MarshalMsgpack() const;
  // Replaces *this with the number of `payload`; on error *this is unchanged.
  Status UnmarshalMsgpack(std::string_view payload);

  // msgpack::ExtValue.
  int8_t ExtType() const override { return kExtType; }
  Result<std::string> EncodePayload() const override { return MarshalMsgpack(); }
  std::string ToString() const override { return String(); }
  bool Equals(const msgpack::ExtValue& other) const override;

 private:
  // Precondition: |exponent| <= kMaxExponent.
  Decimal(BigInt coefficient, int32_t exponent);

  BigInt coefficient_;
  int32_t exponent_ = 0;
};

// Wraps a number: coefficient × 10^exponent (Decimal::Make).
inline Result<Decimal> NewDecimal(BigInt coefficient, int32_t exponent) {
  return Decimal::Make(std::move(coefficient), exponent);
}

// Packs a plain decimal text ("-1.5") into BCD digits and sign, and reports
// the number of characters after the point as the scale. Errors: "Length of
// number is zero", "Number contains more than one point", "Failed to convert
// symbol '%c' to a digit".
Result<std::string> EncodeStringToBCD(std::string_view text, int* scale);

// Extension decoder of type 1 (registered by korvel::RegisterExtensions()).
Result<std::shared_ptr<const msgpack::ExtValue>> DecodeDecimalPayload(std::string_view payload);

}  // namespace gxr::korvel::decimal
