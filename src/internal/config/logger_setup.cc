/*
 * Turns the three log settings into log::Settings, builds a logger from them and installs it
 * process-wide. LoggerSettings only edits the production preset; BuildLogger adds the fallible
 * build; ConfigLogger adds the fatal exit and the global install.
 */
#include "src/internal/config/logger_setup.h"

#include "log/std_log.h"

namespace gxr::config {
namespace {

// Strips ASCII whitespace from both ends; an all-blank or empty input gives an empty view.
std::string_view Trim(std::string_view s) {
  const char* kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

log::Settings LoggerSettings(std::string_view level, std::string_view type, std::string_view path) {
  log::Settings s;  // the production preset
  // Matching is exact and case-sensitive, so "DEBUG" falls to the last branch (info), while an
  // empty level gives warn.
  if (level.empty()) {
    s.level = log::Level::kWarn;
  } else if (level == "trace") {
    s.level = log::Level::kDebug;
    s.development = true;
  } else if (level == "debug") {
    s.level = log::Level::kDebug;
  } else if (level == "info") {
    s.level = log::Level::kInfo;
  } else if (level == "warn") {
    s.level = log::Level::kWarn;
  } else if (level == "error") {
    s.level = log::Level::kError;
  } else {
    s.level = log::Level::kInfo;
  }
  // The comparison is case-sensitive: "Plain" selects JSON.
  s.encoding = (type.empty() || type == "plain") ? log::Encoding::kConsole : log::Encoding::kJson;
  if (!path.empty()) {
    s.output_paths.clear();
    size_t start = 0;
    while (true) {
      size_t comma = path.find(',', start);
      // When no comma is left, the length is npos and substr takes the rest; "stdout, a.log,"
      // yields "stdout", "a.log" and a trailing "".
      s.output_paths.emplace_back(Trim(path.substr(start, comma == std::string_view::npos ? comma : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return s;
}

Result<log::Logger> BuildLogger(std::string_view level, std::string_view type, std::string_view path) {
  return log::Build(LoggerSettings(level, type, path));
}

log::Logger ConfigLogger(std::string_view level, std::string_view type, std::string_view path) {
  auto logger = BuildLogger(level, type, path);
  // Fatalf does not return, so the dereferences below only run on a built logger.
  if (!logger.ok()) log::Std().Fatalf("Build logger: {}", logger.error().ToString());
  log::ReplaceGlobals(*logger);
  logger->Info("Logger initialized");
  return *logger;
}

}  // namespace gxr::config
