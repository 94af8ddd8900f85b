#pragma once
// Location: the time zone of a datetime.
//
// Either a zone of the system's time-zone database, loaded by name (it keeps
// its own rules: offsets change with daylight saving and history), or a
// fixed UTC offset with or without a name. UTC is the fixed zone named "UTC"
// with offset 0; the zone with no name and offset 0 is a different zone (it
// has no name).
//
// Location is a cheap immutable value type; copies may be used from any
// thread. Loading goes through Abseil, which caches loaded zones for the
// life of the process.

#include <cstdint>
#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "base/result.h"

namespace gxr::korvel::datetime {

class Location {
 public:
  // UTC.
  Location() = default;

  static Location UTC() { return Location(); }
  // A fixed offset in seconds east of UTC, with a name ("" for none).
  static Location Fixed(std::string name, int32_t offset_seconds);
  // A zone of the system's time-zone database ("Europe/Moscow"). NotFound
  // when the database has no such zone; "UTC" gives UTC(). Only zone-database names are
  // accepted: empty names, absolute paths, ".." parts and other characters
  // than letters, digits, "/", "_", "+" and "-" are refused.
  static Result<Location> Load(std::string_view name);

  // The zone's name; "" for a fixed zone without one.
  const std::string& name() const { return name_; }
  // True for fixed-offset zones (UTC included).
  bool fixed() const { return fixed_; }

  // UTC offset in seconds at the instant `unix_seconds`.
  int32_t OffsetAt(int64_t unix_seconds) const;
  // Abbreviation at the instant ("MSK", "CET"); for a fixed zone its name,
  // or the offset as "+hhmm" when it has none.
  std::string AbbreviationAt(int64_t unix_seconds) const;
  // The instant of a local wall-clock time, given as seconds since
  // 1970-01-01 00:00:00 local. A time skipped by a forward transition, or
  // repeated by a backward one, is taken with the offset in force before the
  // transition. Precondition: |local_seconds| < 2^62.
  int64_t UnixOfLocal(int64_t local_seconds) const;

  // Same zone: same name and kind, and for fixed zones the same offset.
  friend bool operator==(const Location& a, const Location& b);

 private:
  Location(std::string name, bool fixed, int32_t offset, absl::TimeZone tz)
      : name_(std::move(name)), fixed_(fixed), offset_(offset), tz_(tz) {}

  std::string name_ = "UTC";
  bool fixed_ = true;
  int32_t offset_ = 0;   // fixed zones only
  absl::TimeZone tz_;    // zones loaded by name only
};

}  // namespace gxr::korvel::datetime
