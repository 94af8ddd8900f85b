#pragma once
// Helpers shared by the encoders of log/ (not part of its interface).

#include <chrono>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace gxr::log::internal {

// Appends `s` as a JSON string (invalid UTF-8 replaced).
void AppendJsonString(std::string& out, std::string_view s);
// Appends the field's value as JSON.
void AppendJsonValue(std::string& out, const Field::Value& v);
// ISO 8601 local time with milliseconds: "2006-01-02T15:04:05.000+0200".
std::string Iso8601(std::chrono::system_clock::time_point t);

}  // namespace gxr::log::internal
