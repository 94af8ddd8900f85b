#pragma once
// Datetime: a point in time with a zone (MessagePack extension type 4), and
// its calendar arithmetic with Interval.
//
// Every Datetime (made by NewDatetime, by decoding, or by arithmetic)
// satisfies:
//  - Unix seconds in [kMinSeconds, kMaxSeconds];
//  - its zone's name is empty or one of the names of the zone tables;
//  - its UTC offset at that instant in [kMinOffset, kMaxOffset] seconds.
// The default Datetime (1970-01-01 00:00:00 UTC) satisfies them too.
//
// Wire payload, little-endian: seconds (i64), then, only when any of them is
// not 0, nanoseconds (i32), UTC offset in minutes (i16) and zone index (i16,
// 0 for a zone without a name in the tables): 8 or 16 bytes. A zone decoded
// by index comes from the system's zone database and keeps its own rules
// (the stored offset is then not used); when the database lacks it, a fixed
// zone with that name and the stored offset stands in.
//
// Datetime is an immutable value type; copies may be used from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "connector/datetime/interval.h"
#include "connector/datetime/zoned_time.h"
#include "msgpack/extension.h"

namespace gxr::korvel::datetime {

// Extension type number of the datetime payload.
inline constexpr int8_t kDatetimeExtType = 4;
inline constexpr int64_t kMinSeconds = -185604722870400;
inline constexpr int64_t kMaxSeconds = 185480451417600;
inline constexpr int32_t kMinOffset = -12 * 3600;
inline constexpr int32_t kMaxOffset = 14 * 3600;

class Datetime final : public msgpack::ExtValue {
 public:
  // 1970-01-01 00:00:00 UTC.
  Datetime() = default;

  // Checks the invariants above. Errors: "time %s is out of supported
  // range", "unknown timezone %s with offset %d", "offset must be between
  // -12 and 14 hours".
  static Result<Datetime> New(const Time& time);

  const Time& ToTime() const { return time_; }

  // The wire payload (8 or 16 bytes).
  Result<std::string> MarshalMsgpack() const;
  // Replaces *this with the datetime of `payload`; on error *this keeps its
  // value.
  Status UnmarshalMsgpack(std::string_view payload);

  // Calendar arithmetic in the datetime's own zone: months (and years) first
  // with the interval's Adjust rule, then weeks, days, hours, minutes,
  // seconds and nanoseconds, fields out of range carrying into the next
  // larger one. The result must satisfy the invariants (NewDatetime's
  // errors otherwise).
  Result<Datetime> Add(const datetime::Interval& interval) const;
  Result<Datetime> Sub(const datetime::Interval& interval) const;

  // Field-wise difference of the two local calendar breakdowns (other minus
  // this): years, months, days, hours, minutes, seconds, nanoseconds, with
  // no weeks, Adjust ClampAdjust, and the minutes corrected by the
  // difference of the UTC offsets (this minus other, in whole minutes).
  // Nothing is normalised.
  datetime::Interval Interval(const Datetime& other) const;

  // msgpack::ExtValue. Text form: the time's default text form. Equal: same
  // instant, zone name and UTC offset (what the payload carries).
  int8_t ExtType() const override { return kDatetimeExtType; }
  Result<std::string> EncodePayload() const override { return MarshalMsgpack(); }
  std::string ToString() const override { return time_.String(); }
  bool Equals(const msgpack::ExtValue& other) const override;

 private:
  explicit Datetime(Time time) : time_(std::move(time)) {}
  Result<Datetime> AddSigned(const datetime::Interval& interval, int sign) const;

  Time time_;
};

// A Datetime wrapping `time` unchanged, after the checks of Datetime::New.
inline Result<Datetime> NewDatetime(const Time& time) { return Datetime::New(time); }

// Extension decoder of type 4 (registered by korvel::RegisterExtensions()).
Result<std::shared_ptr<const msgpack::ExtValue>> DecodeDatetimePayload(std::string_view payload);

}  // namespace gxr::korvel::datetime
