#pragma once
// Proleptic Gregorian calendar arithmetic on wide integers, for the datetime
// code: results of interval arithmetic may lie far outside any time type's
// range before they are checked, so the arithmetic is done in 128 bits.
// Internal to this folder.

#include <cstdint>
#include <string>

namespace gxr::korvel::datetime::internal {

using Int128 = __int128;

inline constexpr int64_t kSecondsPerDay = 86400;

// Floor division and the matching non-negative remainder (b > 0).
inline Int128 FloorDiv(Int128 a, Int128 b) { return a / b - ((a % b != 0) && (a < 0)); }
inline Int128 FloorMod(Int128 a, Int128 b) { return a - FloorDiv(a, b) * b; }

// Days from 1970-01-01 to the first day of month m (1..12) of year y.
Int128 DaysFromCivil(Int128 y, int m);

struct CivilDate {
  Int128 year;
  int month;  // 1..12
  int day;    // 1..31
};
// The date of day z counted from 1970-01-01.
CivilDate CivilFromDays(Int128 z);

bool IsLeapYear(Int128 y);
// Days of month m (1..12) of year y.
int DaysIn(Int128 y, int m);

// Decimal text of a 128-bit integer.
std::string Int128ToString(Int128 v);

// "2006-01-02 15:04:05.999999999" (fraction without trailing zeros, left out
// when 0) of local seconds since 1970-01-01 00:00:00 and nanoseconds.
std::string FormatLocal(Int128 local_seconds, int32_t nanos);

// "+0300" / "-0700" (hours and minutes; seconds are not shown).
std::string FormatOffset(int32_t offset_seconds);

}  // namespace gxr::korvel::datetime::internal
