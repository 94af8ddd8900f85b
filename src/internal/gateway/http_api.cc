#include "src/internal/gateway/http_api.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "src/internal/gateway/gateway.h"

namespace gxr::gateway {
namespace {

constexpr char kTextPlain[] = "text/plain; charset=utf-8";

// A plain-text error answer, as the HTTP server's own errors look.
void ReplyError(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", kTextPlain);
}

void NotFound(httplib::Response& res) { ReplyError(res, 404, "404 page not found"); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host[:port]" with the port made explicit; "" when malformed.
std::string Authority(std::string_view authority, std::string_view default_port) {
  if (authority.empty()) return "";
  std::string_view host = authority;
  std::string_view port = default_port;
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) port = default_port;
  }
  if (host.empty()) return "";
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  }
  return Lower(host) + ":" + std::string(port);
}

}  // namespace

bool SameOrigin(std::string_view origin, std::string_view host) {
  // This server speaks plain HTTP: a page of any other scheme ("https",
  // "null", ...) is another origin even on the same host and port.
  if (!origin.starts_with("http://")) return false;
  origin.remove_prefix(7);
  if (origin.find_first_of("/?#@") != std::string_view::npos) return false;
  const std::string from = Authority(origin, "80");
  return !from.empty() && from == Authority(host, "80");
}

void HTTPAPI::SetGateway(std::shared_ptr<Gateway> gateway) {
  std::lock_guard lock(mu_);
  gateway_ = std::move(gateway);
}

std::shared_ptr<Gateway> HTTPAPI::gateway() const {
  std::lock_guard lock(mu_);
  return gateway_;
}

api_server::Handler HTTPAPI::Handler() {
  return [this](const httplib::Request& req, httplib::Response& res) { ServeHTTP(res, req); };
}

void HTTPAPI::ServeHTTP(httplib::Response& res, const httplib::Request& req) {
  // Checked first: a refused request must not learn or change anything.
  if (req.method == "POST" && req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    const std::string host = req.get_header_value("Host");
    if (!SameOrigin(origin, host)) {
      log::L().Warn("Cross-origin control request refused", log::String("origin", origin),
                    log::String("host", host));
      ReplyError(res, 403, "403 cross-origin request refused");
      return;
    }
  }
  if (gateway() == nullptr) {
    ReplyError(res, 500, "Gateway is not initialized");
    return;
  }
  // "/api/v1/stop" splits into "", "api", "v1", "stop"; what follows the
  // version, joined again, is the path ("stop/" keeps its slash).
  std::vector<std::string_view> segments;
  std::string_view rest = req.path;
  for (;;) {
    const size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string_view version = segments.size() > 2 ? segments[2] : std::string_view();
  std::string path;
  for (size_t i = 3; i < segments.size(); ++i) {
    if (i > 3) path += '/';
    path += segments[i];
  }
  if (version == "v1") {
    v1_api(res, req, path);
    return;
  }
  log::L().Warn("Unknown API version requested", log::String("version", version));
  NotFound(res);
}

void HTTPAPI::v1_api(httplib::Response& res, const httplib::Request& req, std::string_view path) {
  if (req.method != "POST") {
    log::L().Warn("Unknown v1 API method requested", log::String("method", req.method),
                  log::String("path", path));
    NotFound(res);
    return;
  }
  if (path == "stop") {
    Stop(res);
  } else if (path == "start") {
    Start(res);
  } else {
    log::L().Warn("Unknown v1 API POST method requested", log::String("path", path));
    NotFound(res);
  }
}

void HTTPAPI::Stop(httplib::Response& res) {
  log::L().Info("Gateway stop requested via HTTP API");
  if (auto gw = gateway()) gw->Stop();
  res.status = 200;
}

void HTTPAPI::Start(httplib::Response& res) {
  log::L().Info("Gateway start requested via HTTP API");
  if (auto gw = gateway()) gw->Start();
  res.status = 200;
}

HTTPAPI& API() {
  static HTTPAPI* api = new HTTPAPI();  // never destroyed: routes may outlive main
  return *api;
}

}  // namespace gxr::gateway
