#include <re2/re2.h>

#include "src/internal/config/config.h"
#include "src/internal/config/fields.h"

namespace gxr::config {

Status Validate(const Config& config) { return internal::Check(config); }

bool SslOpts::Match(std::string_view uri) const {
  if (UriRegexp.empty()) return true;
  // Compiled on each call; expressions come from the operator's file and
  // were checked at load time. RE2 matches in linear time.
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(UriRegexp, opts);
  if (!re.ok()) return false;
  return RE2::PartialMatch(uri, re);
}

std::optional<SslOpts> Find(const SslOptsSlice& opts, std::string_view uri) {
  for (auto it = opts.rbegin(); it != opts.rend(); ++it) {
    if (it->Match(uri)) return *it;
  }
  return std::nullopt;
}

}  // namespace gxr::config
