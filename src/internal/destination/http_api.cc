/*
 * Routes control API requests to the destination client and turns its results into HTTP responses.
 * ServeHTTP reads the client pointer under the mutex, splits the path, accepts only version "v1",
 * and passes the rest to v1_api. v1_api picks a handler by method and path, and anything else gets
 * a plain 404. The status handler builds JSON from the client's status, signatures and missing
 * list, while each POST handler makes one client call and passes its result through Answer. Until
 * SetClient has run, every request gets a 500.
 */
#include "src/internal/destination/http_api.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "log/logger.h"

namespace gxr::destination {

namespace {

// Every error body is plain UTF-8 text ending in a newline.
void PlainError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void NotFound(httplib::Response& res) { PlainError(res, 404, "404 page not found"); }

// 200 when the client carried the request out; else the reason, with 409
// for a request that conflicts with what runs, 503 once it is closed or
// when the request before it has held the turn for too long.
void Answer(httplib::Response& res, const gxr::Status& s) {
  if (s.ok()) {
    res.status = 200;
    return;
  }
  log::L().Warn("Control request refused", log::Err(s.error()));
  // Any other error code gets a 500, and in each case the body is the error's full text.
  const int status = s.error().code() == Code::kFailedPrecondition ? 409
                     : s.error().code() == Code::kUnavailable     ? 503
                                                                   : 500;
  PlainError(res, status, s.error().ToString());
}

// Splits at every '/' and keeps empty pieces: "/api/v1/status" gives {"", "api", "v1", "status"},
// and "a//b" gives {"a", "", "b"}. The text after the last slash is always pushed, so the result
// is never empty.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// JSON with the characters that are special in HTML escaped.
std::string EscapeHTML(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

HTTPAPI& API() {
  // Allocated once and never deleted, not even at exit, so a handler that captured it keeps a
  // valid object.
  static auto* api = new HTTPAPI();
  return *api;
}

api_server::Handler HTTPAPI::Handler() {
  return [this](const httplib::Request& req, httplib::Response& res) { ServeHTTP(req, res); };
}

void HTTPAPI::SetClient(Client* client) {
  std::lock_guard lock(mu_);
  client_ = client;
}

void HTTPAPI::ServeHTTP(const httplib::Request& req, httplib::Response& res) {
  Client* client;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is read under the lock. The client itself is used unlocked, so it must stay
    // alive until the request ends.
    client = client_;
  }
  if (client == nullptr) return PlainError(res, 500, "Client is not initialized");
  std::vector<std::string> pieces = Split(req.path);
  // Piece 0 is the empty text before the leading slash, and piece 1 is the prefix, which is not
  // checked. A path of fewer than three pieces has an empty version and gets a 404.
  const std::string version = pieces.size() > 2 ? pieces[2] : "";
  std::string path;
  // Joins pieces 3 and on with '/', so "/api/v1/status/" gives "status/", which matches no route.
  for (size_t i = 3; i < pieces.size(); ++i) path += (i > 3 ? "/" : "") + pieces[i];
  if (version != "v1") {
    log::L().Warn("Unknown API version requested", log::String("version", log::PeerText(version)));
    return NotFound(res);
  }
  v1_api(req, path, res, *client);
}

void HTTPAPI::v1_api(const httplib::Request& req, const std::string& path, httplib::Response& res,
                     Client& client) {
  if (req.method == "GET") {
    if (path == "status") return Status(res, client);
    log::L().Warn("Unknown v1 API GET method requested", log::String("path", log::PeerText(path)));
    return NotFound(res);
  }
  if (req.method == "POST") {
    if (path == "stop") return Stop(res, client);
    if (path == "start") return Start(res, client);
    if (path == "restart") return Restart(res, client);
    if (path == "rebootstrap") return Rebootstrap(res, client);
    log::L().Warn("Unknown v1 API POST method requested", log::String("path", log::PeerText(path)));
    return NotFound(res);
  }
  log::L().Warn("Unknown v1 API method requested", log::String("method", log::PeerText(req.method)),
                log::String("path", log::PeerText(path)));
  NotFound(res);
}

void HTTPAPI::Status(httplib::Response& res, Client& client) {
  // ordered_json keeps the keys in the order they are set: status, signature, missing.
  nlohmann::ordered_json body;
  body["status"] = client.Status();
  // Set before the loop so that an empty signature map still encodes as {} and not null.
  body["signature"] = nlohmann::json::object();
  for (const auto& [uuid, sig] : client.Signature()) body["signature"][uuid] = sig;
  body["missing"] = client.Missing();
  std::string text;
  // By default nlohmann's dump throws on strings that are not valid UTF-8, and that case is
  // answered with a 500.
  try {
    text = EscapeHTML(body.dump()) + "\n";
  } catch (const std::exception& e) {
    log::L().Error("Failed to encode status response", log::String("error", e.what()));
    return PlainError(res, 500, "Failed to encode status response");
  }
  res.status = 200;
  res.set_content(text, "application/json");
}

void HTTPAPI::Stop(httplib::Response& res, Client& client) {
  log::L().Info("Client stop requested via HTTP API");
  Answer(res, client.RequestStop());
}

void HTTPAPI::Start(httplib::Response& res, Client& client) {
  log::L().Info("Client start requested via HTTP API");
  Answer(res, client.StartAsync(false));
}

void HTTPAPI::Restart(httplib::Response& res, Client& client) {
  log::L().Info("Client restart requested via HTTP API");
  Answer(res, client.Restart(false));
}

void HTTPAPI::Rebootstrap(httplib::Response& res, Client& client) {
  log::L().Info("Client rebootstrap requested via HTTP API");
  Answer(res, client.Restart(true));
}

}  // namespace gxr::destination
