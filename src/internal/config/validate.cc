#include <re2/re2.h>

#include <fmt/format.h>

#include "src/internal/config/config.h"

namespace gxr::config {
namespace {

// Collects failing fields in record order.
class Checker {
 public:
  void Fail(const std::string& path, std::string_view field, std::string_view tag) {
    lines_.push_back(
        fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", path, field, tag));
  }
  Status Result() const {
    if (lines_.empty()) return OkStatus();
    std::string text;
    for (const auto& l : lines_) text += (text.empty() ? "" : "\n") + l;
    return Error(Code::kInvalidArgument, text);
  }

  void Required(const std::string& parent, std::string_view field, bool present) {
    if (!present) Fail(parent + "." + std::string(field), field, "required");
  }

  void EndpointRec(const std::string& parent, std::string_view field, const std::optional<Endpoint>& e,
                   std::string_view absent_tag) {
    const std::string path = parent + "." + std::string(field);
    if (!e) {
      if (!absent_tag.empty()) Fail(path, field, absent_tag);
      return;
    }
    Required(path, "Port", !e->Port.empty());
    Required(path, "Host", !e->Host.empty());
  }

  void SslList(const std::string& parent, const SslOptsSlice& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!RegexpRule(list[i].UriRegexp)) {
        Fail(fmt::format("{}.SslOpts[{}].UriRegexp", parent, i), "UriRegexp", "regexp");
      }
    }
  }

  // Empty passes; otherwise the text must compile.
  static bool RegexpRule(const std::string& expr) {
    if (expr.empty()) return true;
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(expr, opts);
    return re.ok();
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

Status Validate(const Config& config) {
  Checker c;
  if (config.Destination) {
    const std::string p = "Config.Destination";
    const Destination& d = *config.Destination;
    c.EndpointRec(p, "HTTPServer", d.HTTPServer, d.MetricsEnabled ? "required_if" : "");
    c.EndpointRec(p, "Gateway", d.Gateway, "required");
    if (d.SkeinRouters) {
      const std::string sp = p + ".SkeinRouters";
      c.Required(sp, "Hosts", d.SkeinRouters->Hosts.has_value());
      c.Required(sp, "User", !d.SkeinRouters->User.empty());
      c.Required(sp, "Pass", !d.SkeinRouters->Pass.empty());
    }
    c.SslList(p, d.SslOpts);
  } else if (config.configType == kConfigTypeDestination) {
    c.Fail("Config.Destination", "Destination", "required_if");
  }
  if (config.Gateway) {
    const std::string p = "Config.Gateway";
    const Gateway& g = *config.Gateway;
    c.EndpointRec(p, "GrpcServer", g.GrpcServer, "required");
    c.EndpointRec(p, "HTTPServer", g.HTTPServer, g.MetricsEnabled ? "required_if" : "");
    c.Required(p, "StreamInstances", g.StreamInstances.has_value());
    c.SslList(p, g.SslOpts);
  } else if (config.configType == kConfigTypeGateway) {
    c.Fail("Config.Gateway", "Gateway", "required_if");
  }
  return c.Result();
}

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
