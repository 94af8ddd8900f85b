/*
 * Implements the arbitrary-precision decimal: text parsing and printing, exact comparison and
 * addition, and the MessagePack payload. Comparison and addition first align both numbers to the
 * smaller exponent. Encoding goes through the text form: CheckRange limits the value to 38 digits,
 * String() renders it, and EncodeStringToBCD packs the digits and reports the scale that becomes
 * the payload's first byte. Decoding unpacks the nibbles into a digit string and bounds its length
 * before building the integer. It then runs the same CheckRange.
 */
#include "connector/decimal/decimal.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "msgpack/decoder.h"

namespace gxr::korvel::decimal {
namespace {

Error Invalid(std::string text) { return Error(Code::kInvalidArgument, std::move(text)); }

BigInt Pow10(uint32_t n) { return boost::multiprecision::pow(BigInt(10), n); }

// Builds an integer from decimal digits only. cpp_int reads a leading 0 as
// an octal prefix, so leading zeros are dropped first.
BigInt FromDigits(std::string_view digits) {
  size_t start = digits.find_first_not_of('0');
  if (start == std::string_view::npos) return BigInt(0);
  return BigInt(std::string(digits.substr(start)));
}

// Renders a payload as hex text for decode error messages.
std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

Error TooBig() {
  return Invalid(fmt::format(
      "msgpack: decimal number is bigger than maximum supported number (10^{} - 1)", kMaxDigits));
}
Error TooSmall() {
  return Invalid(fmt::format(
      "msgpack: decimal number is lesser than minimum supported number (-10^{} - 1)", kMaxDigits));
}

// Checks |coefficient × 10^exponent| <= 10^38 - 1 without building large
// powers of ten: the digit count decides except at the boundary.
Status CheckRange(const BigInt& coefficient, int32_t exponent) {
  if (coefficient == 0) return OkStatus();
  BigInt magnitude = boost::multiprecision::abs(coefficient);
  int64_t digits = static_cast<int64_t>(magnitude.str().size());
  bool out;
  // With d the coefficient's digit count, the magnitude lies in [10^(d-1+e), 10^(d+e)). Example:
  // 39 digits at exponent -1 give d+e = 38 and d-1+e = 37, so neither shortcut applies and the
  // exact comparison against (10^38 - 1) × 10 decides.
  if (digits + exponent < kMaxDigits) {
    out = false;  // below 10^37
  } else if (digits - 1 + exponent >= kMaxDigits) {
    out = true;  // at least 10^38
  } else if (exponent >= 0) {
    out = false;  // an integer with 38 digits
  } else {
    // 38 integer digits and a fraction: compare exactly.
    out = magnitude > (Pow10(kMaxDigits) - 1) * Pow10(static_cast<uint32_t>(-exponent));
  }
  if (!out) return OkStatus();
  // Zero has already returned, so the sign alone picks the message.
  return coefficient > 0 ? TooBig() : TooSmall();
}

}  // namespace

Decimal::Decimal(BigInt coefficient, int32_t exponent)
    : coefficient_(std::move(coefficient)), exponent_(exponent) {
  // Every caller checked the exponent or derives it from checked ones.
  if (exponent_ > kMaxExponent || exponent_ < -kMaxExponent) std::abort();
}

Result<Decimal> Decimal::Make(BigInt coefficient, int32_t exponent) {
  if (exponent > kMaxExponent || exponent < -kMaxExponent) {
    return Invalid(fmt::format("decimal exponent {} is outside the supported range [{}, {}]", exponent,
                               -kMaxExponent, kMaxExponent));
  }
  return Decimal(std::move(coefficient), exponent);
}

Result<Decimal> Decimal::Parse(std::string_view text) {
  auto fail = [&] { return Invalid(fmt::format("can't convert {} to decimal", text)); };
  size_t i = 0;
  bool negative = false;
  // Only one leading sign is taken; a second sign ends the digit loop and then fails as a
  // non-exponent character.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string digits;
  int64_t fraction_digits = 0;
  bool point = false;
  bool any_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // Digits before and after the point go into one string, and fraction_digits counts those after
    // it, so "1.25" becomes 125 with two fraction digits.
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      any_digit = true;
      if (point) ++fraction_digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return fail();
  int64_t exp = 0;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return fail();
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) exp_negative = text[i++] == '-';
    if (i == text.size()) return fail();
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c < '0' || c > '9') return fail();
      exp = exp * 10 + (c - '0');
      // Bounding the running exponent at twice kMaxExponent keeps exp * 10 far from int64
      // overflow. It still admits exponents that the fraction digits pull back into range.
      if (exp > 2 * static_cast<int64_t>(kMaxExponent)) return fail();
    }
    if (exp_negative) exp = -exp;
  }
  // Example: "1.25e1" gives 125 with exponent 1 - 2 = -1, which is 12.5.
  int64_t exponent = exp - fraction_digits;
  if (exponent > kMaxExponent || exponent < -kMaxExponent) return fail();
  BigInt coefficient = FromDigits(digits);
  if (negative) coefficient = -coefficient;
  return Decimal(std::move(coefficient), static_cast<int32_t>(exponent));
}

int Decimal::Sign() const { return coefficient_.sign(); }

std::string Decimal::String() const {
  // Zero prints as "0" whatever its exponent.
  if (coefficient_ == 0) return "0";
  std::string digits = BigInt(boost::multiprecision::abs(coefficient_)).str();
  std::string out = coefficient_ < 0 ? "-" : "";
  // A non-negative exponent prints as an integer: 15 × 10^2 gives "1500".
  if (exponent_ >= 0) {
    out += digits;
    out.append(static_cast<size_t>(exponent_), '0');
    return out;
  }
  size_t frac = static_cast<size_t>(-static_cast<int64_t>(exponent_));
  std::string integer;
  std::string fraction;
  // Example: 5 × 10^-3 pads to integer "0" and fraction "005", giving "0.005"; 150 × 10^-2 splits
  // into "1" and "50", which trims to "1.5".
  if (digits.size() <= frac) {
    integer = "0";
    fraction = std::string(frac - digits.size(), '0') + digits;
  } else {
    integer = digits.substr(0, digits.size() - frac);
    fraction = digits.substr(digits.size() - frac);
  }
  size_t last = fraction.find_last_not_of('0');
  fraction.resize(last == std::string::npos ? 0 : last + 1);
  out += integer;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

int Decimal::Cmp(const Decimal& other) const {
  int sa = Sign();
  int sb = other.Sign();
  // Differing signs, or both numbers zero, settle the order without looking at magnitudes.
  if (sa != sb || sa == 0) return sa < sb ? -1 : (sa > sb ? 1 : 0);
  if (exponent_ == other.exponent_) {
    int c = coefficient_.compare(other.coefficient_);
    return (c > 0) - (c < 0);
  }
  // Scaling to the smaller exponent makes both coefficients multiples of the same power: 1.5 (15,
  // -1) against 1.50 (150, -2) compares 150 with 150. The exponent gap is at most 2 ×
  // kMaxExponent, so the uint32 cast and the power stay bounded.
  int32_t e = std::min(exponent_, other.exponent_);
  BigInt a = coefficient_ * Pow10(static_cast<uint32_t>(exponent_ - e));
  BigInt b = other.coefficient_ * Pow10(static_cast<uint32_t>(other.exponent_ - e));
  return a < b ? -1 : (a == b ? 0 : 1);
}

Decimal Decimal::Neg() const { return Decimal(-coefficient_, exponent_); }

Decimal Decimal::Add(const Decimal& other) const {
  int32_t e = std::min(exponent_, other.exponent_);
  BigInt a = coefficient_ * Pow10(static_cast<uint32_t>(exponent_ - e));
  BigInt b = other.coefficient_ * Pow10(static_cast<uint32_t>(other.exponent_ - e));
  // The smaller of two in-range exponents is itself in range, so the checked constructor holds.
  return Decimal(a + b, e);
}

Decimal Decimal::Sub(const Decimal& other) const { return Add(other.Neg()); }

bool Decimal::Equals(const msgpack::ExtValue& other) const {
  auto* d = dynamic_cast<const Decimal*>(&other);
  return d != nullptr && *this == *d;
}

Result<std::string> EncodeStringToBCD(std::string_view text, int* scale) {
  if (text.empty()) return Invalid("Length of number is zero");
  // Significant digits: from the first non-zero digit on, fraction included.
  size_t count = 0;
  for (char c : text) {
    // Example: "-1.5" counts 2 and "0.05" counts 1; the sign, the point and leading zeros are not
    // counted.
    if (c >= '1' && c <= '9') ++count;
    else if (c == '0' && count > 0) ++count;
  }
  std::string out;
  bool written = false;
  // Where the next digit goes: the high nibble of a new byte, or the low
  // nibble of the last one. An even count starts in a low nibble so that the
  // sign ends the last byte.
  bool next_high = count % 2 == 1 || count == 0;
  bool point = false;
  *scale = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 0 && (c == '-' || c == '+')) continue;
    if (c == '.') {
      if (point) return Invalid("Number contains more than one point");
      point = true;
      *scale = static_cast<int>(text.size() - i - 1);
      continue;
    }
    if (c < '0' || c > '9') return Invalid(fmt::format("Failed to convert symbol '{}' to a digit", c));
    if (c == '0' && !written) continue;
    uint8_t d = static_cast<uint8_t>(c - '0');
    // The first digit of an even count goes into the low nibble of a byte whose high nibble stays
    // 0.
    if (!written && !next_high) {
      out.push_back(static_cast<char>(d));
      next_high = true;
    } else if (next_high) {
      out.push_back(static_cast<char>(d << 4));
      next_high = false;
    } else {
      out.back() = static_cast<char>(static_cast<uint8_t>(out.back()) | d);
      next_high = true;
    }
    written = true;
  }
  // A number with no non-zero digit, such as "-0", gets the plus sign.
  uint8_t sign = (text[0] == '-' && written) ? 0x0d : 0x0c;
  // Example: "-1.5" (even count) writes 01, then 50, and the sign fills the low nibble of that
  // byte, giving 01 5d. "15.5" (odd count) gives 15 5c. "0" writes only 0c.
  if (written && !next_high) {
    out.back() = static_cast<char>(static_cast<uint8_t>(out.back()) | sign);
  } else {
    out.push_back(static_cast<char>(sign));
  }
  return out;
}

Result<std::string> Decimal::MarshalMsgpack() const {
  GXR_RETURN_IF_ERROR(CheckRange(coefficient_, exponent_));
  std::string text = String();
  int scale = 0;
  Result<std::string> bcd = EncodeStringToBCD(text, &scale);
  if (!bcd.ok()) {
    return Error::Wrap(fmt::format("msgpack: can't encode string ({}) to a BCD buffer", text),
                       bcd.error());
  }
  // The scale is pushed below as one raw byte, which reads as a positive fixint only for 0..127.
  // For example, 10^-130 prints 130 fraction digits and is refused here.
  if (scale > kMaxScale) {
    return Invalid(fmt::format("msgpack: decimal scale {} of {} is above the supported {}", scale,
                               text, kMaxScale));
  }
  std::string payload;
  payload.reserve(1 + bcd->size());
  payload.push_back(static_cast<char>(scale));
  payload += *bcd;
  return payload;
}

Status Decimal::UnmarshalMsgpack(std::string_view payload) {
  auto bcd_error = [&](const Error& cause) {
    return Error::Wrap(fmt::format("msgpack: can't decode string from BCD buffer ({})", Hex(payload)),
                       cause);
  };
  msgpack::Decoder dec(payload);
  Result<int64_t> scale = dec.ReadInt();
  if (!scale.ok()) return bcd_error(Error::Wrap("unable to decode the decimal scale", scale.error()));
  // Everything after the scale integer is the BCD digits.
  std::string_view bcd = payload.substr(dec.position());
  if (bcd.empty()) return bcd_error(Invalid("no digits after the decimal scale"));
  if (*scale < kMinDecodedScale || *scale > kMaxScale) {
    return bcd_error(Invalid(fmt::format("decimal scale {} is outside the supported range [{}, {}]",
                                         *scale, kMinDecodedScale, kMaxScale)));
  }
  // The sign is the low nibble of the last byte. The loop below skips nibbles above 9 as digits,
  // which drops the sign nibble.
  uint8_t sign = static_cast<uint8_t>(bcd.back()) & 0x0f;
  bool negative = sign == 0x0b || sign == 0x0d;
  std::string digits;
  digits.reserve(bcd.size() * 2);
  for (size_t i = 0; i < bcd.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(bcd[i]);
    uint8_t hi = b >> 4;
    uint8_t lo = b & 0x0f;
    // A zero high nibble in the first byte is the padding of an even digit count.
    if (hi <= 9 && !(i == 0 && hi == 0)) digits.push_back(static_cast<char>('0' + hi));
    if (lo <= 9) digits.push_back(static_cast<char>('0' + lo));
  }
  size_t first = digits.find_first_not_of('0');
  std::string_view significant =
      first == std::string::npos ? std::string_view() : std::string_view(digits).substr(first);
  // The digit count bounds the magnitude: refuse oversized numbers before
  // building them (keeps hostile payloads cheap).
  if (static_cast<int64_t>(significant.size()) - *scale > kMaxDigits) {
    // n significant digits at scale s are at least 10^(n-1-s), so n - s >= 39 is out of range; for
    // example, 39 digits at scale 0. The exact boundary is left to CheckRange.
    return negative ? TooSmall() : TooBig();
  }
  BigInt coefficient = FromDigits(significant);
  if (negative) coefficient = -coefficient;
  // The exponent is minus the scale, so it lies in [-127, 38], well inside kMaxExponent.
  int32_t exponent = static_cast<int32_t>(-*scale);
  GXR_RETURN_IF_ERROR(CheckRange(coefficient, exponent));
  coefficient_ = std::move(coefficient);
  exponent_ = exponent;
  return OkStatus();
}

Result<std::shared_ptr<const msgpack::ExtValue>> DecodeDecimalPayload(std::string_view payload) {
  Decimal d;
  GXR_RETURN_IF_ERROR(d.UnmarshalMsgpack(payload));
  return std::shared_ptr<const msgpack::ExtValue>(std::make_shared<const Decimal>(std::move(d)));
}

}  // namespace gxr::korvel::decimal
