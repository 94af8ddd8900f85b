/*
 * Routes control requests under "/api/" to the shared Gateway. ServeHTTP splits the path, takes
 * its third segment as the version, and hands what follows to v1_api, which accepts only POST to
 * "stop" or "start". Each request copies the Gateway pointer under mu_, so SetGateway may swap or
 * clear it from another thread meanwhile. Unknown versions, methods or paths are logged and
 * answered 404.
 */
#include "src/internal/gateway/http_api.h"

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
  // The body always gets a trailing newline, so "404 page not found" goes out as 19 bytes.
  res.set_content(std::string(text) + "\n", kTextPlain);
}

void NotFound(httplib::Response& res) { ReplyError(res, 404, "404 page not found"); }

}  // namespace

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
  // Checked before the path is parsed, so with no Gateway even an unknown path answers 500 rather
  // than 404.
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
  // "/api" alone splits into "" and "api", so the version is empty and the request answers 404.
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
  log::L().Warn("Unknown API version requested", log::String("version", log::PeerText(version)));
  NotFound(res);
}

void HTTPAPI::v1_api(httplib::Response& res, const httplib::Request& req, std::string_view path) {
  if (req.method != "POST") {
    log::L().Warn("Unknown v1 API method requested", log::String("method", log::PeerText(req.method)),
                  log::String("path", log::PeerText(path)));
    NotFound(res);
    return;
  }
  if (path == "stop") {
    Stop(res);
  } else if (path == "start") {
    Start(res);
  } else {
    log::L().Warn("Unknown v1 API POST method requested", log::String("path", log::PeerText(path)));
    NotFound(res);
  }
}

void HTTPAPI::Stop(httplib::Response& res) {
  log::L().Info("Gateway stop requested via HTTP API");
  // The Gateway may have been cleared since ServeHTTP's check; then nothing is stopped, yet 200 is
  // still answered.
  if (auto gw = gateway()) gw->Stop();
  res.status = 200;
}

void HTTPAPI::Start(httplib::Response& res) {
  log::L().Info("Gateway start requested via HTTP API");
  // As in Stop, a Gateway cleared since ServeHTTP's check makes this a no-op that still answers
  // 200.
  if (auto gw = gateway()) gw->Start();
  res.status = 200;
}

HTTPAPI& API() {
  static HTTPAPI* api = new HTTPAPI();  // never destroyed: routes may outlive main
  return *api;
}

}  // namespace gxr::gateway
