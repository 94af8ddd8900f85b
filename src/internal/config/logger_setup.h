#pragma once
// Set-up of the process logger from a program's three log settings.
//
//   log_level: "" warn; "trace" debug in development mode (stack traces from
//              warn on); "debug", "info", "warn", "error" as named; anything
//              else (upper case too) info.
//   log_type:  "" and "plain" console form; anything else JSON.
//   log_path:  "" standard error; else the comma-separated outputs, each
//              trimmed, empty ones included (which fail): "stdout",
//              "stderr" or a file opened for appending.
// The rest is the production preset: sampling, short caller, ISO 8601 times.
//
// Runs on the main thread (start-up and reload). The replaced logger is not
// closed here: its files close when its last user lets go of it.

#include <string_view>

#include "base/result.h"
#include "log/logger.h"

namespace gxr::config {

// The logger settings for the three configuration values.
log::Settings LoggerSettings(std::string_view level, std::string_view type, std::string_view path);

// Builds the logger; fails when an output cannot be opened.
Result<log::Logger> BuildLogger(std::string_view level, std::string_view type, std::string_view path);

// Builds the logger (a failure ends the process with the standard-log line
// "Build logger: %v", status 1), installs it as the process logger and
// writes "Logger initialized" at info level through it. Returns it.
log::Logger ConfigLogger(std::string_view level, std::string_view type, std::string_view path);

}  // namespace gxr::config
