/*
 * Formats records for debug logs. TimeString renders a time as UTC in a fixed layout.
 * Record::String joins the parts that are present and always ends with that timestamp.
 */
#include "replica/record.h"

#include <fmt/format.h>

#include <ctime>

namespace gxr::replica {

std::string TimeString(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Floors times before the epoch. For ns = -1.5e9, secs becomes -2 and frac 5e8, which prints as
  // 23:59:58.5 on the day before the epoch.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  out += " +0000 UTC";
  return out;
}

std::string Record::String() const {
  std::string out = "Record{";
  if (!Header.Empty()) out += "Header: " + Header.String() + ", ";
  if (Request) out += "Request: " + Request->String() + ", ";
  if (!Vclock.empty()) out += "Vclock: " + Vclock.String() + ", ";
  if (!ReplicaUUID.empty()) out += "ReplicaUUID: " + ReplicaUUID.str() + ", ";
  if (!ReplicasetUUID.empty()) out += "ReplicasetUUID: " + ReplicasetUUID.str() + ", ";
  // The timestamp is always printed last, so no trailing separator needs trimming.
  out += "Timestamp: " + TimeString(Timestamp) + "}";
  return out;
}

}  // namespace gxr::replica
