/*
 * Converts between day counts from 1970-01-01 and proleptic Gregorian dates using 400-year eras of
 * 146097 days. It also supplies leap-year and month-length helpers and text formatting.
 * FormatLocal chains floor division, CivilFromDays and the digit writer, so negative local seconds
 * fall on the preceding day.
 */
#include "connector/datetime/internal/civil.h"

#include <algorithm>

#include <fmt/format.h>

namespace gxr::korvel::datetime::internal {

Int128 DaysFromCivil(Int128 y, int m) {
  // Years start in March so that the leap day is the year's last day.
  y -= m <= 2;
  // FloorDiv keeps negative years right: y = -1 gives era -1 and yoe 399, not era 0.
  Int128 era = FloorDiv(y, 400);
  Int128 yoe = y - era * 400;                                  // [0, 399]
  // March maps to day 0; m = 1 gives (153*10+2)/5 = 306.
  Int128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;        // [0, 365], day 1
  Int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // [0, 146096]
  // DaysFromCivil(1970, 1) traces to era 4 and doe 135080, and 4*146097+135080 = 719468, so the
  // subtraction makes 1970-01-01 day 0.
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(Int128 z) {
  z += 719468;
  Int128 era = FloorDiv(z, 146097);
  Int128 doe = z - era * 146097;                                       // [0, 146096]
  // The three small terms remove the leap days before doe, so a plain division by 365 gives the
  // year of the era.
  Int128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  Int128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  Int128 mp = (5 * doy + 2) / 153;                                     // [0, 11]
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next civil year.
  Int128 y = yoe + era * 400 + (m <= 2);
  return CivilDate{y, m, d};
}

bool IsLeapYear(Int128 y) { return FloorMod(y, 4) == 0 && (FloorMod(y, 100) != 0 || FloorMod(y, 400) == 0); }

int DaysIn(Int128 y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeapYear(y)) return 29;
  // m is taken to be in 1..12.
  return kDays[m - 1];
}

std::string Int128ToString(Int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  std::string out;
  while (v != 0) {
    int digit = static_cast<int>(v % 10);
    // % truncates toward zero, so digits of a negative v come out negative and are negated one at
    // a time. This never negates v, which would overflow at the smallest Int128.
    out.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    v /= 10;
  }
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string FormatLocal(Int128 local_seconds, int32_t nanos) {
  CivilDate date = CivilFromDays(FloorDiv(local_seconds, kSecondsPerDay));
  int sod = static_cast<int>(FloorMod(local_seconds, kSecondsPerDay));
  std::string year = Int128ToString(date.year < 0 ? -date.year : date.year);
  // Pads to four digits before adding the sign: year -5 becomes "-0005".
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  if (date.year < 0) year.insert(0, 1, '-');
  std::string out = fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year, date.month, date.day,
                                sod / 3600, sod / 60 % 60, sod % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    // Drops trailing zeros: 500000000 ns gives ".5".
    frac.resize(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out;
}

std::string FormatOffset(int32_t offset_seconds) {
  char sign = offset_seconds < 0 ? '-' : '+';
  int32_t abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  // Leftover seconds are dropped: -25200 gives "-0700".
  return fmt::format("{}{:02d}{:02d}", sign, abs / 3600, abs / 60 % 60);
}

}  // namespace gxr::korvel::datetime::internal
