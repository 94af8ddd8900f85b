/*
 * Validates, encodes, decodes and does calendar arithmetic for Datetime. Every result funnels
 * through New: UnmarshalMsgpack builds a Time from the payload and passes it to New. AddSigned
 * splits the time into local fields with Breakdown, shifts them in 128-bit integers, composes
 * local seconds, maps them back through the zone, and calls New again. Interval uses the same
 * Breakdown without normalising. DecodeDatetimePayload wraps UnmarshalMsgpack for the extension
 * registry.
 */
#include "connector/datetime/datetime.h"

#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "connector/datetime/internal/civil.h"
#include "connector/datetime/internal/zone_table.h"

namespace gxr::korvel::datetime {
namespace {

using internal::Int128;

constexpr int64_t kNano = 1'000'000'000;
// Seconds only.
constexpr size_t kShortPayload = 8;
// Seconds, nanoseconds, offset minutes and zone index.
constexpr size_t kLongPayload = 16;

Error Invalid(std::string text) { return Error(Code::kInvalidArgument, std::move(text)); }

template <class T>
void PutLE(std::string& out, T v) {
  // The unsigned cast makes right shifts of negative values well defined; the least significant
  // byte is written first.
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

template <class T>
T GetLE(std::string_view in, size_t at) {
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // Each char passes through uint8_t, so a byte of 0x80 or more is not sign-extended into higher
    // bits. Callers must ensure at + sizeof(T) <= in.size(), which UnmarshalMsgpack checks through
    // the payload length.
    u |= static_cast<std::make_unsigned_t<T>>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  }
  return static_cast<T>(u);
}

// Local calendar fields of a time in its own zone.
struct Fields {
  Int128 year;
  Int128 month;
  Int128 day;
  Int128 hour;
  Int128 min;
  Int128 sec;
  Int128 nsec;
  int32_t offset;
};

Fields Breakdown(const Time& t) {
  int32_t offset = t.Offset();
  Int128 local = Int128(t.unix_seconds()) + offset;
  internal::CivilDate date = internal::CivilFromDays(internal::FloorDiv(local, internal::kSecondsPerDay));
  Int128 sod = internal::FloorMod(local, internal::kSecondsPerDay);
  return Fields{date.year, date.month, date.day, sod / 3600, sod / 60 % 60, sod % 60, t.nanos(), offset};
}

// Normalises month m of year y and applies the Adjust rule to day d.
// days_before: the length of the month the date was in before the addition.
void AddMonth(Int128& y, Int128& m, Int128& d, Adjust adjust, int days_before) {
  // Months left out of 1..12 by the addition are folded into the year. m = -1 keeps y, then
  // becomes 11 of y-1. m = 24 adds 2 years, then wraps to 12 of y+1.
  if (m < 1 || m > 12) {
    y += m / 12;  // truncated toward zero, remainder with the sign of m
    m %= 12;
    if (m <= 0) {
      y -= 1;
      m += 12;
    }
  }
  // OverflowAdjust leaves an over-long day to carry into the next month during composition. Days
  // below 28 exist in every month.
  if (adjust == OverflowAdjust || d < 28) return;
  int last = internal::DaysIn(y, static_cast<int>(m));
  if (d > last) {
    d = last;
  } else if (adjust == MonthEndAdjust && d == days_before) {
    d = last;
  }
}

}  // namespace

Result<Datetime> Datetime::New(const Time& time) {
  // The instant is checked first, then the zone name, then the offset at that instant.
  if (time.unix_seconds() < kMinSeconds || time.unix_seconds() > kMaxSeconds) {
    return Invalid(fmt::format("time {} is out of supported range", time.String()));
  }
  int32_t offset = time.Offset();
  const std::string& name = time.zone().name();
  // Empty names, as used by fixed offsets, skip the table lookup.
  if (!name.empty() && !ZoneIndexByName(name)) {
    return Invalid(fmt::format("unknown timezone {} with offset {}", name, offset));
  }
  if (offset < kMinOffset || offset > kMaxOffset) {
    return Invalid(fmt::format("offset must be between {} and {} hours", kMinOffset / 3600,
                               kMaxOffset / 3600));
  }
  return Datetime(time);
}

Result<std::string> Datetime::MarshalMsgpack() const {
  int64_t seconds = time_.unix_seconds();
  int32_t nanos = time_.nanos();
  // -90 seconds is stored as -1 minute.
  auto offset = static_cast<int16_t>(time_.Offset() / 60);  // truncated toward zero
  int16_t index = 0;
  // A name missing from the tables is encoded as index 0.
  if (!time_.zone().name().empty()) index = ZoneIndexByName(time_.zone().name()).value_or(0);
  std::string payload;
  payload.reserve(kLongPayload);
  PutLE(payload, seconds);
  // The 16-byte form is written only when nanos, offset or index is non-zero.
  if (nanos != 0 || offset != 0 || index != 0) {
    PutLE(payload, nanos);
    PutLE(payload, offset);
    PutLE(payload, index);
  }
  return payload;
}

Status Datetime::UnmarshalMsgpack(std::string_view payload) {
  // Only the two exact lengths are accepted; anything else is rejected before any read.
  if (payload.size() != kShortPayload && payload.size() != kLongPayload) {
    return Invalid(fmt::format("invalid data length: got {}, wanted {} or {}", payload.size(),
                               kShortPayload, kLongPayload));
  }
  auto seconds = GetLE<int64_t>(payload, 0);
  int32_t nanos = 0;
  int16_t offset = 0;
  int16_t index = 0;
  if (payload.size() == kLongPayload) {
    nanos = GetLE<int32_t>(payload, 8);
    offset = GetLE<int16_t>(payload, 12);
    index = GetLE<int16_t>(payload, 14);
  }
  int32_t offset_seconds = int32_t{offset} * 60;
  Location zone;
  if (index == 0) {
    zone = Location::Fixed("", offset_seconds);
  } else {
    std::optional<std::string_view> name = ZoneNameByIndex(index);
    if (!name) return Invalid(fmt::format("unknown timezone index {}", index));
    Result<Location> loaded = Location::Load(*name);
    // Without a loadable zone, the name is kept with the stored offset as a fixed zone.
    zone = loaded.ok() ? *loaded : Location::Fixed(std::string(*name), offset_seconds);
  }
  // New re-checks the invariants, and *this is replaced only after it succeeds.
  GXR_ASSIGN_OR_RETURN(Datetime dt, New(Time::Unix(seconds, nanos, std::move(zone))));
  *this = std::move(dt);
  return OkStatus();
}

Result<Datetime> Datetime::Add(const datetime::Interval& interval) const { return AddSigned(interval, 1); }

Result<Datetime> Datetime::Sub(const datetime::Interval& interval) const {
  return AddSigned(interval, -1);
}

Result<Datetime> Datetime::AddSigned(const datetime::Interval& iv, int sign) const {
  // 128-bit fields: every int64 counter, scaled, fits without overflow.
  Fields f = Breakdown(time_);
  // Measured before the months change, so MonthEndAdjust compares the day with the original
  // month's length.
  int days_before = internal::DaysIn(f.year, static_cast<int>(f.month));
  // Years are folded into months and sign is applied once, so Sub of {Month: 1} equals Add of
  // {Month: -1}.
  f.month += sign * (Int128(iv.Month) + 12 * Int128(iv.Year));
  AddMonth(f.year, f.month, f.day, iv.Adjust, days_before);
  // Weeks and days come after the month rule: 2023-01-31 plus {Month: 1, Day: 1} with clamping
  // gives 02-28, then 03-01.
  f.day += sign * 7 * Int128(iv.Week);
  f.day += sign * Int128(iv.Day);
  f.hour += sign * Int128(iv.Hour);
  f.min += sign * Int128(iv.Min);
  f.sec += sign * Int128(iv.Sec);
  f.nsec += sign * Int128(iv.Nsec);

  // Compose with carrying: everything below the month is a count of seconds
  // (and nanoseconds) from the first of the month.
  Int128 local = (internal::DaysFromCivil(f.year, static_cast<int>(f.month)) + f.day - 1) *
                     internal::kSecondsPerDay +
                 f.hour * 3600 + f.min * 60 + f.sec + internal::FloorDiv(f.nsec, kNano);
  // Negative nanoseconds borrow a second: f.nsec = -1 subtracts one second and leaves 999999999.
  auto nanos = static_cast<int32_t>(internal::FloorMod(f.nsec, kNano));
  // Far outside the supported range no zone lookup is needed to know the
  // answer; the margin covers any UTC offset.
  constexpr Int128 kMargin = 2 * internal::kSecondsPerDay;
  // Far outside the range the result is rejected without a zone lookup. Inside the margin, New
  // decides after mapping. The margin also keeps the cast to int64 below in range.
  if (local < kMinSeconds - kMargin || local > kMaxSeconds + kMargin) {
    return Invalid(fmt::format("time {} {} {} is out of supported range",
                               internal::FormatLocal(local, nanos), internal::FormatOffset(f.offset),
                               time_.zone().AbbreviationAt(time_.unix_seconds())));
  }
  int64_t unix = time_.zone().UnixOfLocal(static_cast<int64_t>(local));
  return New(Time::Unix(unix, nanos, time_.zone()));
}

datetime::Interval Datetime::Interval(const Datetime& other) const {
  Fields a = Breakdown(time_);
  Fields b = Breakdown(other.time_);
  datetime::Interval r;
  r.Year = static_cast<int64_t>(b.year - a.year);
  r.Month = static_cast<int64_t>(b.month - a.month);
  r.Day = static_cast<int64_t>(b.day - a.day);
  r.Hour = static_cast<int64_t>(b.hour - a.hour);
  // The offset difference becomes minutes: this at +0300 and other at +0000 adds 180.
  r.Min = static_cast<int64_t>(b.min - a.min) + (int64_t{a.offset} - b.offset) / 60;
  r.Sec = static_cast<int64_t>(b.sec - a.sec);
  r.Nsec = static_cast<int64_t>(b.nsec - a.nsec);
  r.Adjust = ClampAdjust;
  return r;
}

bool Datetime::Equals(const msgpack::ExtValue& other) const {
  auto* d = dynamic_cast<const Datetime*>(&other);
  // Other extension types never compare equal.
  if (d == nullptr) return false;
  const Time& a = time_;
  const Time& b = d->time_;
  // The zone name and the offset at the instant are compared, not the zone rules.
  return a.unix_seconds() == b.unix_seconds() && a.nanos() == b.nanos() &&
         a.zone().name() == b.zone().name() && a.Offset() == b.Offset();
}

Result<std::shared_ptr<const msgpack::ExtValue>> DecodeDatetimePayload(std::string_view payload) {
  Datetime dt;
  GXR_RETURN_IF_ERROR(dt.UnmarshalMsgpack(payload));
  return std::shared_ptr<const msgpack::ExtValue>(std::make_shared<const Datetime>(std::move(dt)));
}

}  // namespace gxr::korvel::datetime
