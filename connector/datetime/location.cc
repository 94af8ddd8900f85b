/*
 * Builds and queries Location values. Load checks a name against zone-database syntax and then
 * asks Abseil for the zone, while Fixed makes a zone that has only an offset. Each query method
 * branches on fixed_: fixed zones use offset_ and loaded zones use tz_.
 */
#include "connector/datetime/location.h"

#include <fmt/format.h>

#include "connector/datetime/internal/civil.h"

namespace gxr::korvel::datetime {
namespace {

bool IsZoneDatabaseName(std::string_view name) {
  // Refusing a leading or trailing slash, together with the "//" check below, keeps the name
  // relative and without empty parts.
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  // "." is refused above, so nothing climbs out of the database; "localtime"
  // would name the host's own zone rather than a database entry.
  return name.find("//") == std::string_view::npos && name != "localtime";
}

}  // namespace

Location Location::Fixed(std::string name, int32_t offset_seconds) {
  // Every query returns for fixed zones before reaching tz_, so this zone is never consulted.
  return Location(std::move(name), true, offset_seconds, absl::UTCTimeZone());
}

Result<Location> Location::Load(std::string_view name) {
  if (!IsZoneDatabaseName(name)) {
    return Error(Code::kInvalidArgument, fmt::format("invalid time zone name {}", name));
  }
  // The database's own UTC and ours are the same zone.
  if (name == "UTC") return UTC();
  absl::TimeZone tz;
  if (!absl::LoadTimeZone(std::string(name), &tz)) {
    return Error(Code::kNotFound, fmt::format("unknown time zone {}", name));
  }
  return Location(std::string(name), false, 0, tz);
}

int32_t Location::OffsetAt(int64_t unix_seconds) const {
  if (fixed_) return offset_;
  return tz_.At(absl::FromUnixSeconds(unix_seconds)).offset;
}

std::string Location::AbbreviationAt(int64_t unix_seconds) const {
  // A fixed zone named "" reports its offset in the "+hhmm" form.
  if (fixed_) return name_.empty() ? internal::FormatOffset(offset_) : name_;
  return tz_.At(absl::FromUnixSeconds(unix_seconds)).zone_abbr;
}

int64_t Location::UnixOfLocal(int64_t local_seconds) const {
  // Example: local 3600 in a fixed +3600 zone is Unix 0.
  if (fixed_) return local_seconds - offset_;
  absl::CivilSecond epoch(1970, 1, 1, 0, 0, 0);
  absl::TimeZone::TimeInfo info = tz_.At(epoch + local_seconds);
  return absl::ToUnixSeconds(info.pre);
}

bool operator==(const Location& a, const Location& b) {
  // Loaded zones compare by name alone; their rules are not compared.
  if (a.fixed_ != b.fixed_ || a.name_ != b.name_) return false;
  return !a.fixed_ || a.offset_ == b.offset_;
}

}  // namespace gxr::korvel::datetime
