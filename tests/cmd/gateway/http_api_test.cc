// The control API without sockets: requests handed to ServeHTTP directly.

#include "src/internal/gateway/http_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "src/internal/gateway/gateway.h"

namespace gxr::gateway {
namespace {

httplib::Response Serve(HTTPAPI& api, const std::string& method, const std::string& path,
                        const std::string& origin = "", const std::string& host = "127.0.0.1:8080") {
  httplib::Request req;
  req.method = method;
  req.path = path;
  if (!host.empty()) req.headers.emplace("Host", host);
  if (!origin.empty()) req.headers.emplace("Origin", origin);
  httplib::Response res;
  api.ServeHTTP(res, req);
  return res;
}

TEST(HttpApiTest, AnswersNotInitializedBeforeTheGatewayExists) {
  HTTPAPI api;
  for (const char* path : {"/api/v1/stop", "/api/v1/start", "/api/v2/x"}) {
    httplib::Response res = Serve(api, "POST", path);
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_EQ(res.body, "Gateway is not initialized\n");
  }
  // A cross-origin request is refused before anything else.
  EXPECT_EQ(Serve(api, "POST", "/api/v1/stop", "http://evil.example").status, 403);
}

TEST(HttpApiTest, PausesAndResumesAndRefusesEverythingElse) {
  CancelSource root;
  auto gw = std::make_shared<Gateway>(root.ctx());
  HTTPAPI api;
  api.SetGateway(gw);

  struct Step {
    const char* method;
    const char* path;
    std::string origin;
    int status;
    bool paused_after;
  };
  const std::vector<Step> steps = {
      {"GET", "/api/v1/stop", "", 404, false},
      {"POST", "/api/v1/stop", "http://evil.example:8080", 403, false},
      {"POST", "/api/v1/stop", "https://127.0.0.1:8080", 403, false},
      {"POST", "/api/v1/stop/", "", 404, false},
      {"POST", "/api/v2/stop", "", 404, false},
      {"POST", "/api/", "", 404, false},
      {"POST", "/api/v1/stop", "", 200, true},
      {"POST", "/api/v1/stop", "http://127.0.0.1:8080", 200, true},  // a second stop changes nothing
      {"PUT", "/api/v1/start", "", 404, true},
      {"POST", "/api/v1/resume", "", 404, true},
      {"POST", "/api/v1/start", "", 200, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.path + " " + s.origin);
    httplib::Response res = Serve(api, s.method, s.path, s.origin);
    EXPECT_EQ(res.status, s.status);
    if (s.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n");
    }
    if (s.status == 200) {
      EXPECT_EQ(res.body, "");
    }
    EXPECT_EQ(gw->Paused(), s.paused_after);
  }

  api.SetGateway(nullptr);
  EXPECT_EQ(Serve(api, "POST", "/api/v1/stop").status, 500);
  EXPECT_FALSE(gw->Paused());
  gw->Shutdown();
}

TEST(HttpApiTest, SameOrigin) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://Gateway.Local:8080", "gateway.local:8080", true},
      {"http://gateway.local", "gateway.local:80", true},
      {"http://gateway.local:80", "gateway.local", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://evil.example", "127.0.0.1:8080", false},
      {"https://127.0.0.1:443", "127.0.0.1", false},
      {"null", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/path", "127.0.0.1:8080", false},
      {"http://user@127.0.0.1:8080", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080", "", false},
      {"", "127.0.0.1:8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameOrigin(c.origin, c.host), c.same) << c.origin << " vs " << c.host;
  }
}

}  // namespace
}  // namespace gxr::gateway
