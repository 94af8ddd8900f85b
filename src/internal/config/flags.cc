/*
 * Turns the program's argument words into ParsedFlags, scanning left to right and stopping at the
 * first bad word, whose text becomes a kInvalidArgument error. ParseBoolText decodes the values
 * given as --rebootstrap=... and --force=..., and Usage is the help text a caller prints beside
 * such an error.
 */
#include "src/internal/config/flags.h"

#include <fmt/format.h>

namespace gxr::config::internal {
namespace {

Error FlagError(std::string text) { return Error(Code::kInvalidArgument, std::move(text)); }

}  // namespace

std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

Result<ParsedFlags> ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Plain words are skipped wherever they stand, even between flags, and so is a lone "-".
    if (arg.size() < 2 || arg[0] != '-') continue;  // a plain word or "-"
    // Everything after "--" is left unread, so in "-- --force" force stays unset.
    if (arg == "--") break;
    if (arg[1] != '-') {
      // Single-dash words are short flags; there are none.
      if (arg[1] == 'h') return FlagError("pflag: help requested");
      // Only the second character is named, so "-vq" reports 'v' and "-hx" counts as a help
      // request.
      return FlagError(fmt::format("unknown shorthand flag: '{}' in {}", arg[1], arg));
    }
    std::string_view body = std::string_view(arg).substr(2);
    // "---x" and "--=x" are rejected here rather than read as flags named "-x" or "".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return FlagError(fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view name = body;
    std::optional<std::string> value;
    // Only the first '=' splits, so "--config=a=b" names the file "a=b", and "--config=" sets an
    // empty name.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    // A repeated flag overwrites the earlier value, so the last one given wins.
    if (name == "config") {
      if (!value) {
        if (i + 1 >= args.size()) return FlagError("flag needs an argument: --config");
        // Without '=', the next word is taken whatever it is, even "--force", and the loop steps
        // past it.
        value = args[++i];
      }
      flags.config = *value;
    } else if (name == "rebootstrap" || name == "force") {
      bool b = true;
      // A bare flag means true; "--force false" does not read "false" as its value, since that
      // word is then skipped as a plain word.
      if (value) {
        auto parsed = ParseBoolText(*value);
        if (!parsed) {
          return FlagError(fmt::format(
              "invalid argument \"{}\" for \"--{}\" flag: strconv.ParseBool: parsing \"{}\": invalid syntax",
              *value, name, *value));
        }
        b = *parsed;
      }
      (name == "force" ? flags.force : flags.rebootstrap) = b;
    } else if (name == "help") {
      return FlagError("pflag: help requested");
    } else {
      return FlagError(fmt::format("unknown flag: --{}", name));
    }
  }
  return flags;
}

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "      --config string   Config file name\n"
      "      --force           Don't ask for confirmation when rebootstrap destination cluster\n"
      "      --rebootstrap     Rebootstrap destination cluster\n",
      program);
}

}  // namespace gxr::config::internal
