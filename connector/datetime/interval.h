#pragma once
// Interval: a calendar interval (MessagePack extension type 6), and Adjust,
// the rule for a day near a month's end when months are added.
//
// The eight counters are independent signed counts; nothing is normalised
// (a negative Day beside a positive Month is fine). Wire payload: a sequence
// of MessagePack integers, neither array nor map: the number n of pairs,
// then n pairs (field number, value), one for each field that is not 0, in
// field order: 0 Year, 1 Month, 2 Week, 3 Day, 4 Hour, 5 Min, 6 Sec, 7 Nsec,
// 8 the wire value of Adjust. Positive values are written unsigned, negative
// ones signed, both in the shortest form.
//
// Interval is a plain value type (public fields); not synchronised.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "msgpack/extension.h"

namespace gxr::korvel::datetime {

// Extension type number of the interval payload.
inline constexpr int8_t kIntervalExtType = 6;

// What adding months does to a day near the month's end. The numbering is
// the API's; the wire uses other numbers (ClampAdjust 1, OverflowAdjust 0,
// MonthEndAdjust 2).
enum Adjust : int {
  // A day past the end of the new month becomes its last day.
  ClampAdjust = 0,
  // The day is kept and overflows into the following month.
  OverflowAdjust = 1,
  // As ClampAdjust, and the last day of a month stays the last day.
  MonthEndAdjust = 2,
};

class Interval final : public msgpack::ExtValue {
 public:
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Week = 0;
  int64_t Day = 0;
  int64_t Hour = 0;
  int64_t Min = 0;
  int64_t Sec = 0;
  int64_t Nsec = 0;
  datetime::Adjust Adjust = ClampAdjust;

  // Field-wise sum / difference of the counters (wrapping on 64-bit
  // overflow); the result's Adjust is this interval's.
  Interval Add(const Interval& other) const;
  Interval Sub(const Interval& other) const;

  // The wire payload. Fails with "unsupported Adjust: %d" when Adjust is not
  // one of the three values.
  Result<std::string> MarshalMsgpack() const;
  // Replaces *this with the interval of `payload`; on error *this is
  // unchanged. Without a field 8, Adjust is OverflowAdjust (wire 0).
  Status UnmarshalMsgpack(std::string_view payload);

  friend bool operator==(const Interval& a, const Interval& b);

  // msgpack::ExtValue. Text form: "{Year Month Week Day Hour Min Sec Nsec
  // Adjust}" as numbers, e.g. "{0 0 0 0 -2 0 0 0 1}".
  int8_t ExtType() const override { return kIntervalExtType; }
  Result<std::string> EncodePayload() const override { return MarshalMsgpack(); }
  std::string ToString() const override;
  bool Equals(const msgpack::ExtValue& other) const override;
};

// Extension decoder of type 6 (registered by korvel::RegisterExtensions()).
Result<std::shared_ptr<const msgpack::ExtValue>> DecodeIntervalPayload(std::string_view payload);

}  // namespace gxr::korvel::datetime
