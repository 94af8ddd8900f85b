#pragma once
// Time: a point in time with nanosecond precision and a zone: what a
// Datetime wraps.
//
// The instant is kept as Unix seconds and nanoseconds within the second
// [0, 10^9); the zone (a Location, UTC by default) only decides how the
// instant reads on a wall clock. Time is a cheap immutable value type.

#include <cstdint>
#include <string>

#include <absl/time/time.h>

#include "connector/datetime/location.h"

namespace gxr::korvel::datetime {

class Time {
 public:
  // 1970-01-01 00:00:00 UTC.
  Time() = default;

  // seconds + nanos in `zone`. Nanoseconds outside [0, 10^9) carry whole
  // seconds into the seconds; a sum beyond the 64-bit range saturates.
  static Time Unix(int64_t seconds, int64_t nanos, Location zone = Location::UTC());
  // An Abseil time (its sub-nanosecond part dropped, toward the past) in
  // `zone`. Infinite times saturate to the 64-bit second range.
  static Time FromAbsl(absl::Time t, Location zone = Location::UTC());

  int64_t unix_seconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }
  const Location& zone() const { return zone_; }
  absl::Time ToAbsl() const;

  // The same instant in another zone.
  Time In(Location zone) const { return Unix(seconds_, nanos_, std::move(zone)); }
  // The zone's UTC offset at this instant, in seconds.
  int32_t Offset() const { return zone_.OffsetAt(seconds_); }

  // Default text form: "2006-01-02 15:04:05.999999999 -0700 MST" (fraction
  // without trailing zeros, left out when 0; the zone's abbreviation last).
  std::string String() const;

  // Same instant and same zone.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_ && a.zone_ == b.zone_;
  }

 private:
  int64_t seconds_ = 0;
  int32_t nanos_ = 0;
  Location zone_;
};

}  // namespace gxr::korvel::datetime
