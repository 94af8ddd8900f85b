/*
 * Tests the Datetime and Time types: the fixed-size msgpack payload they write and read, the
 * range, zone and offset checks in NewDatetime, calendar and clock arithmetic through Interval,
 * and the round trip as a msgpack extension value. The helpers build datetimes from civil fields
 * and read the wall clock back through Abseil, so expected values do not depend on the code under
 * test. Named zones are loaded from the system's zone database, so the Moscow, Berlin and Tokyo
 * cases need those zones to be installed. The extension test registers the payload decoder with
 * msgpack before it decodes anything.
 */
#include "connector/datetime/datetime.h"

#include <limits>
#include <string>
#include <vector>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bytes.h"

#include "msgpack/decoder.h"
#include "msgpack/encoder.h"

namespace gxr::korvel::datetime {
namespace {

// Payloads are compared as plain hex text. The expected strings are split into groups of seconds
// (8 bytes), nanoseconds (4), offset (2) and zone index (2), matching the 16-byte layout.
constexpr auto& Hex = testsupport::PlainHex;
using testsupport::Unhex;

using ::testing::HasSubstr;

// A zone that is missing is recorded as a test failure rather than an abort. The
// default-constructed Location is returned instead, so the remaining expectations still run.
Location Zone(std::string_view name) {
  Result<Location> loc = Location::Load(name);
  EXPECT_TRUE(loc.ok()) << name;
  return loc.ok() ? *loc : Location();
}

// A local wall-clock time in `zone`, through Abseil's civil time (not ours).
Datetime At(Location zone, int64_t y, int m, int d, int hh = 0, int mm = 0, int ss = 0, int64_t ns = 0) {
  // The civil fields are first read as if they were UTC, which gives a "local seconds" count.
  // UnixOfLocal then maps that wall-clock count to a real instant with the zone's rules. For
  // example, 2020-01-01 03:00 in a +03:00 zone gives local 1577847600 and Unix 1577836800.
  int64_t local = absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(y, m, d, hh, mm, ss), absl::UTCTimeZone()));
  Result<Datetime> dt = NewDatetime(Time::Unix(zone.UnixOfLocal(local), ns, zone));
  EXPECT_TRUE(dt.ok()) << (dt.ok() ? "" : dt.error().ToString());
  return dt.ok() ? *dt : Datetime();
}

// The local wall clock of a datetime, through Abseil.
absl::CivilSecond Wall(const Datetime& dt) {
  const Time& t = dt.ToTime();
  // The time's own current offset is used as a fixed zone. This checks the offset that Datetime
  // chose, not the one Abseil's database would pick for that instant.
  return absl::ToCivilSecond(absl::FromUnixSeconds(t.unix_seconds()), absl::FixedTimeZone(t.Offset()));
}

// Only the month counter and Adjust are set; every other field keeps its default.
Interval Months(int64_t months, Adjust adjust) {
  Interval iv;
  iv.Month = months;
  iv.Adjust = adjust;
  return iv;
}

// Each case pins the exact bytes, then checks that decoding and re-encoding reproduce them. A
// nameless zone at offset 0 gives 8 bytes; anything else gives 16. The 1 and -1 cases show that
// the seconds are stored little-endian.
TEST(DatetimeTest, PayloadsAreByteExact) {
  struct Case {
    Time time;
    std::string hex;
  };
  const std::vector<Case> cases = {
      // UTC has a name: index 296 (0x0128).
      {Time(), "0000000000000000" "00000000" "0000" "2801"},
      // A zone without a name and offset 0: seconds only.
      {Time::Unix(0, 0, Location::Fixed("", 0)), "0000000000000000"},
      {Time::Unix(-1, 0, Location::Fixed("", 0)), "ffffffffffffffff"},
      {Time::Unix(1, 5, Location::Fixed("", 0)), "0100000000000000" "05000000" "0000" "0000"},
      {Time::Unix(0, 0, Location::Fixed("", -90 * 60)), "0000000000000000" "00000000" "a6ff" "0000"},
      {Time::Unix(1600000000, 123456789, Zone("Europe/Moscow")),
       "00105e5f00000000" "15cd5b07" "b400" "b303"},
      {Time::Unix(0, 0, Location::Fixed("MSK", 3 * 3600)), "0000000000000000" "00000000" "b400" "ee00"},
  };
  for (const Case& c : cases) {
    Result<Datetime> dt = NewDatetime(c.time);
    // gtest evaluates the streamed message only when the assertion fails, so error() is read only
    // on a failed Result.
    ASSERT_TRUE(dt.ok()) << c.time.String() << ": " << dt.error().ToString();
    Result<std::string> payload = dt->MarshalMsgpack();
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(Hex(*payload), c.hex) << c.time.String();
    // Decoding and encoding again gives the same bytes and an equal value.
    Datetime back;
    ASSERT_TRUE(back.UnmarshalMsgpack(*payload).ok()) << c.hex;
    // Both value equality and byte equality are checked. A decoder that dropped the nanoseconds or
    // the zone would fail at least one of the two.
    EXPECT_TRUE(back.Equals(*dt)) << back.ToString() << " vs " << dt->ToString();
    EXPECT_EQ(Hex(back.MarshalMsgpack().value()), c.hex);
  }
}

// Offsets are stored in whole minutes, and the leftover seconds are dropped toward zero for both
// signs. So +01:30:59 becomes +90 minutes, not 91.
TEST(DatetimeTest, OffsetIsWrittenInWholeMinutes) {
  // Truncated toward zero: -01:30:59 is written as -90 minutes.
  Result<Datetime> dt = NewDatetime(Time::Unix(0, 0, Location::Fixed("", -90 * 60 - 59)));
  ASSERT_TRUE(dt.ok());
  EXPECT_EQ(Hex(dt->MarshalMsgpack().value()), "0000000000000000" "00000000" "a6ff" "0000");
  dt = NewDatetime(Time::Unix(0, 0, Location::Fixed("", 90 * 60 + 59)));
  ASSERT_TRUE(dt.ok());
  EXPECT_EQ(Hex(dt->MarshalMsgpack().value()), "0000000000000000" "00000000" "5a00" "0000");
}

TEST(DatetimeTest, DecodesZones) {
  // Eight bytes: a zone without a name.
  Datetime dt;
  // The 8-byte form carries seconds only, so the zone comes back unnamed at offset 0.
  ASSERT_TRUE(dt.UnmarshalMsgpack(Unhex("0100000000000000")).ok());
  EXPECT_EQ(dt.ToTime().zone().name(), "");
  EXPECT_EQ(dt.ToTime().Offset(), 0);
  EXPECT_EQ(dt.ToTime().unix_seconds(), 1);

  // Index 947 names a zone the system knows: its rules win over the stored
  // offset (here a bogus +01:00).
  ASSERT_TRUE(dt.UnmarshalMsgpack(Unhex("00105e5f00000000" "00000000" "3c00" "b303")).ok());
  EXPECT_EQ(dt.ToTime().zone().name(), "Europe/Moscow");
  EXPECT_FALSE(dt.ToTime().zone().fixed());
  EXPECT_EQ(dt.ToTime().Offset(), 3 * 3600);
  // These are the same seconds as the Moscow case above, 1600000000, which is 12:26:40 UTC. Read
  // at +03:00 it gives 15:26:40, and the abbreviation comes from the zone's rules.
  EXPECT_EQ(dt.ToString(), "2020-09-13 15:26:40 +0300 MSK");

  // "MSK" is only an abbreviation: no such zone in the system's database,
  // so a fixed zone of that name with the stored offset stands in.
  ASSERT_TRUE(dt.UnmarshalMsgpack(Unhex("0000000000000000" "00000000" "b400" "ee00")).ok());
  EXPECT_EQ(dt.ToTime().zone().name(), "MSK");
  EXPECT_TRUE(dt.ToTime().zone().fixed());
  EXPECT_EQ(dt.ToTime().Offset(), 3 * 3600);

  // Offset without index: a fixed zone without a name.
  ASSERT_TRUE(dt.UnmarshalMsgpack(Unhex("0000000000000000" "00000000" "4cff" "0000")).ok());
  // A fixed zone without a name prints its offset where the abbreviation would go. The epoch at
  // -03:00 is 21:00 on the previous day.
  EXPECT_EQ(dt.ToString(), "1969-12-31 21:00:00 -0300 -0300");

  // Nanoseconds outside [0, 10^9) carry into the seconds.
  ASSERT_TRUE(dt.UnmarshalMsgpack(Unhex("0a00000000000000" "ffffffff" "0000" "0000")).ok());
  EXPECT_EQ(dt.ToTime().unix_seconds(), 9);
  EXPECT_EQ(dt.ToTime().nanos(), 999999999);
  ASSERT_TRUE(dt.UnmarshalMsgpack(Unhex("0a00000000000000" "00ca9a3b" "0000" "0000")).ok());
  EXPECT_EQ(dt.ToTime().unix_seconds(), 11);
  EXPECT_EQ(dt.ToTime().nanos(), 0);
}

// Each case starts from a known value and checks its wall clock afterwards. A failed decode must
// therefore validate everything before it assigns any field.
TEST(DatetimeTest, RefusesBadPayloadsAndKeepsTheValue) {
  struct Case {
    std::string hex;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"000000000000000000000000", "invalid data length: got 12, wanted 8 or 16"},
      {"", "invalid data length: got 0, wanted 8 or 16"},
      {"0000000000000000" "00000000" "0000" "1a00", "unknown timezone index 26"},
      {"0000000000000000" "00000000" "0000" "ffff", "unknown timezone index -1"},
      {"0000000000000000" "00000000" "4903" "0000", "offset must be between -12 and 14 hours"},
      {"0000000000000000" "00000000" "2ffd" "0000", "offset must be between -12 and 14 hours"},
      {"ffffffffffffff7f", "is out of supported range"},
      {"0000000000000080" "ffffffff" "0000" "0000", "is out of supported range"},
      {"ffffffffffffff7f" "ffc99a3b" "b400" "b303", "is out of supported range"},
      {"0000000000000080" "00000080" "b400" "b303", "is out of supported range"},
  };
  for (const Case& c : cases) {
    // The value is rebuilt on every iteration, so a case that wrongly modified it cannot hide a
    // later failure.
    Datetime dt = At(Location::UTC(), 2000, 1, 2);
    Status s = dt.UnmarshalMsgpack(Unhex(c.hex));
    ASSERT_FALSE(s.ok()) << c.hex;
    EXPECT_THAT(s.error().ToString(), HasSubstr(c.error)) << c.hex;
    EXPECT_EQ(Wall(dt), absl::CivilSecond(2000, 1, 2, 0, 0, 0));
  }
}

// Range limits are inclusive at kMinSeconds and kMaxSeconds, and one second beyond either limit
// fails. Offsets are inclusive at exactly -12 and +14 hours, and one minute past fails. A named
// fixed zone passes only if its name is recognised: W-SU passes, while Mars/Olympus reports an
// unknown timezone.
TEST(DatetimeTest, NewDatetimeChecksRangeZoneAndOffset) {
  struct Case {
    Time time;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {Time::Unix(kMaxSeconds, 0), ""},
      {Time::Unix(kMaxSeconds + 1, 0), "time 5879611-07-11 00:00:01 +0000 UTC is out of supported range"},
      {Time::Unix(kMinSeconds, 0), ""},
      {Time::Unix(kMinSeconds - 1, 0), "time -5879610-06-21 23:59:59 +0000 UTC is out of supported range"},
      {Time::Unix(0, 0, Location::Fixed("", 14 * 3600)), ""},
      {Time::Unix(0, 0, Location::Fixed("", -12 * 3600)), ""},
      {Time::Unix(0, 0, Location::Fixed("", 14 * 3600 + 60)), "offset must be between -12 and 14 hours"},
      {Time::Unix(0, 0, Location::Fixed("", -12 * 3600 - 60)), "offset must be between -12 and 14 hours"},
      {Time::Unix(0, 0, Location::Fixed("Mars/Olympus", 3600)), "unknown timezone Mars/Olympus with offset 3600"},
      {Time::Unix(0, 0, Location::Fixed("W-SU", 3 * 3600)), ""},
  };
  for (const Case& c : cases) {
    Result<Datetime> dt = NewDatetime(c.time);
    if (c.error.empty()) {
      EXPECT_TRUE(dt.ok()) << c.time.String() << ": " << dt.error().ToString();
    } else {
      ASSERT_FALSE(dt.ok()) << c.time.String();
      EXPECT_EQ(dt.error().ToString(), c.error);
    }
  }
}

// Conversion from Abseil keeps nanoseconds in [0, 10^9), so -1 ns becomes second -1 plus 999999999
// ns. InfiniteFuture saturates to the int64 maximum. Unix(min, -1) stays at the minimum instead of
// wrapping when the negative nanoseconds borrow a second.
TEST(DatetimeTest, TimeConvertsToAndFromAbseil) {
  Time t = Time::FromAbsl(absl::FromUnixNanos(-1), Location::Fixed("", 60));
  EXPECT_EQ(t.unix_seconds(), -1);
  EXPECT_EQ(t.nanos(), 999999999);
  EXPECT_EQ(t.ToAbsl(), absl::FromUnixNanos(-1));
  // A 60-second offset prints as +0001, and the wall clock is one minute after the epoch, less 1
  // ns.
  EXPECT_EQ(t.String(), "1970-01-01 00:00:59.999999999 +0001 +0001");
  EXPECT_EQ(Time::FromAbsl(absl::InfiniteFuture()).unix_seconds(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Time::Unix(std::numeric_limits<int64_t>::min(), -1).unix_seconds(),
            std::numeric_limits<int64_t>::min());
  // In keeps the instant and swaps the zone, so the offset becomes Tokyo's +09:00.
  EXPECT_EQ(Time::Unix(5, 0).In(Zone("Asia/Tokyo")).Offset(), 9 * 3600);
}

// Names are validated before any lookup. Empty names, absolute paths, parent-directory parts,
// doubled or trailing slashes, the name localtime and a scheme prefix all fail. A well-formed but
// unknown name reaches the lookup and reports kNotFound.
TEST(DatetimeTest, ZoneNamesAreCheckedBeforeLoading) {
  for (std::string bad : {"", "/etc/passwd", "../../etc/passwd", "Europe/../Moscow", "localtime",
                          "Europe//Moscow", "Europe/Moscow/", "file:UTC"}) {
    EXPECT_FALSE(Location::Load(bad).ok()) << bad;
  }
  EXPECT_EQ(Location::Load("No/Such_Zone").error().code(), Code::kNotFound);
  EXPECT_TRUE(Location::Load("UTC")->fixed());
}

// ClampAdjust caps the day at the target month's length. MonthEndAdjust also moves a last-of-month
// day to the target's last day: Feb 28 goes to Mar 31 and Apr 30 to May 31, while Apr 29 stays the
// 29th. OverflowAdjust lets the surplus spill into the next month, so Jan 31 plus one month is
// "Feb 31", which is Mar 3 in 2023 and Mar 2 in the leap year 2024.
TEST(DatetimeTest, AddingMonthsFollowsAdjust) {
  struct Case {
    absl::CivilDay from;
    int64_t months;
    Adjust adjust;
    absl::CivilDay want;
  };
  const std::vector<Case> cases = {
      {absl::CivilDay(2023, 1, 31), 1, ClampAdjust, absl::CivilDay(2023, 2, 28)},
      {absl::CivilDay(2023, 1, 31), 1, MonthEndAdjust, absl::CivilDay(2023, 2, 28)},
      {absl::CivilDay(2023, 1, 31), 1, OverflowAdjust, absl::CivilDay(2023, 3, 3)},
      {absl::CivilDay(2024, 1, 31), 1, ClampAdjust, absl::CivilDay(2024, 2, 29)},
      {absl::CivilDay(2024, 1, 31), 1, MonthEndAdjust, absl::CivilDay(2024, 2, 29)},
      {absl::CivilDay(2024, 1, 31), 1, OverflowAdjust, absl::CivilDay(2024, 3, 2)},
      {absl::CivilDay(2023, 2, 28), 1, ClampAdjust, absl::CivilDay(2023, 3, 28)},
      {absl::CivilDay(2023, 2, 28), 1, OverflowAdjust, absl::CivilDay(2023, 3, 28)},
      {absl::CivilDay(2023, 2, 28), 1, MonthEndAdjust, absl::CivilDay(2023, 3, 31)},
      {absl::CivilDay(2023, 4, 30), 1, MonthEndAdjust, absl::CivilDay(2023, 5, 31)},
      {absl::CivilDay(2023, 4, 29), 1, MonthEndAdjust, absl::CivilDay(2023, 5, 29)},
      // Month normalisation across years, both ways.
      {absl::CivilDay(2023, 12, 15), 1, ClampAdjust, absl::CivilDay(2024, 1, 15)},
      {absl::CivilDay(2023, 1, 15), -1, ClampAdjust, absl::CivilDay(2022, 12, 15)},
      {absl::CivilDay(2023, 12, 15), -12, ClampAdjust, absl::CivilDay(2022, 12, 15)},
      {absl::CivilDay(2023, 1, 15), -25, ClampAdjust, absl::CivilDay(2020, 12, 15)},
      {absl::CivilDay(2023, 1, 15), 24, ClampAdjust, absl::CivilDay(2025, 1, 15)},
      {absl::CivilDay(2023, 3, 31), -1, ClampAdjust, absl::CivilDay(2023, 2, 28)},
      {absl::CivilDay(2024, 2, 29), 12, ClampAdjust, absl::CivilDay(2025, 2, 28)},
  };
  for (const Case& c : cases) {
    // A fixed time of day and 7 ns are added so the test also checks that month arithmetic leaves
    // them alone.
    Datetime from = At(Location::UTC(), c.from.year(), c.from.month(), c.from.day(), 10, 20, 30, 7);
    Result<Datetime> to = from.Add(Months(c.months, c.adjust));
    ASSERT_TRUE(to.ok()) << c.from << " + " << c.months;
    EXPECT_EQ(Wall(*to), absl::CivilSecond(c.want.year(), c.want.month(), c.want.day(), 10, 20, 30))
        << c.from << " + " << c.months << " adjust " << c.adjust;
    EXPECT_EQ(to->ToTime().nanos(), 7);
  }
  // Years count as twelve months; Sub subtracts.
  Interval year;
  year.Year = 1;
  EXPECT_EQ(Wall(At(Location::UTC(), 2024, 2, 29).Add(year).value()), absl::CivilSecond(2025, 2, 28, 0, 0, 0));
  EXPECT_EQ(Wall(At(Location::UTC(), 2024, 2, 29).Sub(year).value()), absl::CivilSecond(2023, 2, 28, 0, 0, 0));
}

TEST(DatetimeTest, SmallerFieldsCarry) {
  Datetime start = At(Location::UTC(), 2023, 1, 31, 0, 0, 0);
  struct Case {
    Interval iv;
    absl::CivilSecond want;
    int64_t want_nanos;
  };
  Interval day;
  day.Day = 1;
  Interval minus_hour;
  minus_hour.Hour = -1;
  Interval minus_nano;
  // Minus one nanosecond borrows across the second, minute, hour and day, back into Jan 30.
  minus_nano.Nsec = -1;
  Interval mixed;
  mixed.Week = 2;
  mixed.Day = -1;
  mixed.Hour = 25;
  mixed.Min = -61;
  mixed.Sec = 3661;
  mixed.Nsec = 2'500'000'000;
  // Trace of the mixed case from Jan 31 00:00. Two weeks minus one day is +13 days, giving Feb 13.
  // +25 h gives Feb 14 01:00. -61 min gives Feb 13 23:59. +3661 s gives Feb 14 01:00:01. +2.5e9 ns
  // gives 01:00:03.5.
  const std::vector<Case> cases = {
      {day, absl::CivilSecond(2023, 2, 1, 0, 0, 0), 0},
      {minus_hour, absl::CivilSecond(2023, 1, 30, 23, 0, 0), 0},
      {minus_nano, absl::CivilSecond(2023, 1, 30, 23, 59, 59), 999999999},
      {mixed, absl::CivilSecond(2023, 2, 14, 1, 0, 3), 500000000},
  };
  for (const Case& c : cases) {
    Result<Datetime> r = start.Add(c.iv);
    ASSERT_TRUE(r.ok()) << c.iv.ToString();
    EXPECT_EQ(Wall(*r), c.want) << c.iv.ToString();
    EXPECT_EQ(r->ToTime().nanos(), c.want_nanos) << c.iv.ToString();
    // Sub undoes Add here (no month-end effects).
    EXPECT_TRUE(r->Sub(c.iv)->Equals(start)) << c.iv.ToString();
  }
}

TEST(DatetimeTest, ArithmeticKeepsTheWallClockOfTheZone) {
  // Across the spring change in Berlin a calendar day is 23 hours long.
  Datetime before = At(Zone("Europe/Berlin"), 2023, 3, 25, 12);
  EXPECT_EQ(before.ToTime().Offset(), 3600);
  Interval day;
  day.Day = 1;
  Result<Datetime> after = before.Add(day);
  ASSERT_TRUE(after.ok());
  // The day is added to the wall clock, not as 86400 seconds, so noon stays noon while the offset
  // moves from +01:00 to +02:00.
  EXPECT_EQ(Wall(*after), absl::CivilSecond(2023, 3, 26, 12, 0, 0));
  EXPECT_EQ(after->ToTime().Offset(), 7200);
  EXPECT_EQ(after->ToTime().unix_seconds() - before.ToTime().unix_seconds(), 23 * 3600);
  EXPECT_EQ(after->ToTime().zone().name(), "Europe/Berlin");
}

TEST(DatetimeTest, ArithmeticOutOfRangeFails) {
  Result<Datetime> max = NewDatetime(Time::Unix(kMaxSeconds, 0));
  ASSERT_TRUE(max.ok());
  Interval sec;
  sec.Sec = 1;
  Result<Datetime> r = max->Add(sec);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().ToString(), HasSubstr("is out of supported range"));
  // Going down from the maximum is still in range; only the step beyond it fails.
  EXPECT_TRUE(max->Sub(sec).ok());

  // Extreme counters neither overflow nor wrap into the supported range.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  Datetime now = At(Location::UTC(), 2023, 6, 1);
  // Each counter is set in turn to the int64 extremes, and both Add and Sub must fail. Sub of kMin
  // cannot negate the value, so it must not wrap back into range. The Nsec counter is assigned but
  // skipped.
  for (int field = 0; field < 8; ++field) {
    for (int64_t v : {kMax, kMin}) {
      Interval iv;
      int64_t* counters[] = {&iv.Year, &iv.Month, &iv.Week, &iv.Day, &iv.Hour, &iv.Min, &iv.Sec, &iv.Nsec};
      *counters[field] = v;
      if (field == 7) continue;  // 2^63 ns is about 292 years: in range
      EXPECT_FALSE(now.Add(iv).ok()) << iv.ToString();
      EXPECT_FALSE(now.Sub(iv).ok()) << iv.ToString();
    }
  }
  Interval all;
  // With every counter at kMin, the unit conversions would overflow. The sums must neither cancel
  // out nor wrap, so the result must be an error.
  all.Year = all.Month = all.Week = all.Day = all.Hour = all.Min = all.Sec = all.Nsec = kMin;
  EXPECT_FALSE(now.Add(all).ok());
}

TEST(DatetimeTest, IntervalBetweenDatetimes) {
  Datetime a = At(Location::UTC(), 2023, 1, 31, 10, 0, 0, 500);
  Datetime b = At(Location::UTC(), 2024, 3, 1, 9, 30, 15, 100);
  // Interval subtracts wall-clock fields one by one, without normalising: 2024-2023=1 year, 3-1=2
  // months, 1-31=-30 days, 9-10=-1 hour, 30 min, 15 s, and 100-500=-400 ns.
  Interval iv = a.Interval(b);
  EXPECT_EQ(iv.Year, 1);
  EXPECT_EQ(iv.Month, 2);
  EXPECT_EQ(iv.Week, 0);
  EXPECT_EQ(iv.Day, -30);
  EXPECT_EQ(iv.Hour, -1);
  EXPECT_EQ(iv.Min, 30);
  EXPECT_EQ(iv.Sec, 15);
  EXPECT_EQ(iv.Nsec, -400);
  EXPECT_EQ(iv.Adjust, ClampAdjust);

  // Different zones: the minutes absorb the offset difference.
  Datetime moscow = At(Location::Fixed("", 3 * 3600), 2020, 1, 1, 3);  // 00:00 UTC
  Datetime utc = At(Location::UTC(), 2020, 1, 1, 0);
  Interval z = moscow.Interval(utc);
  EXPECT_EQ(z.Hour, -3);
  EXPECT_EQ(z.Min, 180);
}

TEST(DatetimeTest, TravelsAsExtensionType4) {
  // Decoding yields a Datetime only once this decoder is registered under the extension type.
  msgpack::RegisterExtension(kDatetimeExtType, DecodeDatetimePayload);
  std::string buf;
  msgpack::Encoder enc(buf);
  // The Datetime is handed to the encoder as a shared ExtValue, so the encoder calls its
  // MarshalMsgpack.
  auto ext = [](const Datetime& dt) {
    return msgpack::Value(std::shared_ptr<const msgpack::ExtValue>(std::make_shared<const Datetime>(dt)));
  };
  ASSERT_TRUE(enc.WriteValue(ext(Datetime())).ok());
  ASSERT_TRUE(enc.WriteValue(ext(NewDatetime(Time::Unix(1, 0, Location::Fixed("", 0))).value())).ok());
  // The encoder picks a msgpack fixext by payload length: fixext 16 (d8) for the default UTC value
  // with its index, and fixext 8 (d7) for the nameless zone at offset 0. Both carry type 4.
  EXPECT_EQ(Hex(buf), "d804" "0000000000000000" "00000000" "0000" "2801" "d704" "0100000000000000");
  msgpack::Decoder dec(buf);
  Result<msgpack::Value> v = dec.ReadValue();
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  // AsExt is checked for null before it is dereferenced below.
  ASSERT_NE(v->AsExt<Datetime>(), nullptr);
  EXPECT_EQ(v->AsExt<Datetime>()->ToString(), "1970-01-01 00:00:00 +0000 UTC");
  v = dec.ReadValue();
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->AsExt<Datetime>(), nullptr);
  EXPECT_EQ(v->AsExt<Datetime>()->ToTime().unix_seconds(), 1);
}

}  // namespace
}  // namespace gxr::korvel::datetime
