#pragma once
// Command-line flags of the programs (long names only): --config <file>,
// --rebootstrap, --force. Internal to package config.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gxr::config::internal {

struct ParsedFlags {
  // Set only for flags given on the command line.
  std::optional<std::string> config;
  std::optional<bool> rebootstrap;
  std::optional<bool> force;
};

// Parses `args` (after the program name). Accepts "--name", "--name=value"
// and, for --config, "--name value"; "--" ends the flags; other words are
// ignored. Errors carry the parser's text ("unknown flag: --x", "flag needs
// an argument: --config", "pflag: help requested", ...).
Result<ParsedFlags> ParseFlags(const std::vector<std::string>& args);

// The usage text for `program`.
std::string Usage(std::string_view program);

// Go-style boolean text: 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> ParseBoolText(std::string_view s);

}  // namespace gxr::config::internal
