/*
 * Renders log field values as JSON text and formats timestamps as local ISO 8601 with
 * milliseconds; the JSON and key/value encoders build on these helpers. JSON strings go through
 * nlohmann::json with invalid UTF-8 replaced rather than thrown.
 */
#include <cmath>
#include <ctime>
#include <fmt/format.h>

#include "base/base64.h"
#include "log/internal/encode.h"

namespace gxr::log::internal {
namespace {

// Merges the lambdas below into one visitor for std::visit.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// JSON has no NaN or infinity, so these are written as quoted strings such as "+Inf"; finite
// values use nlohmann's number form.
void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    out += nlohmann::json(d).dump();
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Durations become seconds as a number (1500000000 ns gives 1.5), times an ISO 8601 string and
// bytes a base64 string.
void AppendJsonValue(std::string& out, const Field::Value& v) {
  std::visit(Overloaded{
                 [&](std::monostate) { out += "null"; },
                 [&](const std::string& s) { AppendJsonString(out, s); },
                 [&](int64_t i) { fmt::format_to(std::back_inserter(out), "{}", i); },
                 [&](uint64_t u) { fmt::format_to(std::back_inserter(out), "{}", u); },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](double d) { AppendDouble(out, d); },
                 [&](std::chrono::nanoseconds ns) { AppendDouble(out, static_cast<double>(ns.count()) / 1e9); },
                 [&](std::chrono::system_clock::time_point t) { AppendJsonString(out, Iso8601(t)); },
                 [&](const Bytes& b) { AppendJsonString(out, Base64Encode(b.data)); },
                 [&](const nlohmann::json& j) {
                   // Embedded JSON is dumped compactly, with invalid UTF-8 in its strings
                   // replaced.
                   out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                 },
             },
             v);
}

std::string Iso8601(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // Example: half a second before the epoch truncates to 0 s, which lies after t, so secs becomes
  // -1 s and ms is 500.
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  // The reentrant form, so concurrent calls do not share a result buffer.
  localtime_r(&tt, &tm);
  std::string zone;
  // The local offset east of UTC in seconds: 7200 gives "+0200", -19800 gives "-0530", zero gives
  // "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, zone);
}

}  // namespace gxr::log::internal
