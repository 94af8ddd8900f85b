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

// (The Host and Origin rules belong to the HTTP API server, which applies
// them before any route: see the api_server tests.)
httplib::Response Serve(HTTPAPI& api, const std::string& method, const std::string& path) {
  httplib::Request req;
  req.method = method;
  req.path = path;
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
}

TEST(HttpApiTest, PausesAndResumesAndRefusesEverythingElse) {
  CancelSource root;
  auto gw = std::make_shared<Gateway>(root.ctx());
  HTTPAPI api;
  api.SetGateway(gw);

  struct Step {
    const char* method;
    const char* path;
    int status;
    bool paused_after;
  };
  const std::vector<Step> steps = {
      {"GET", "/api/v1/stop", 404, false},
      {"POST", "/api/v1/stop/", 404, false},
      {"POST", "/api/v2/stop", 404, false},
      {"POST", "/api/", 404, false},
      {"POST", "/api/v1/stop", 200, true},
      {"POST", "/api/v1/stop", 200, true},  // a second stop changes nothing
      {"PUT", "/api/v1/start", 404, true},
      {"POST", "/api/v1/resume", 404, true},
      {"POST", "/api/v1/start", 200, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.path);
    httplib::Response res = Serve(api, s.method, s.path);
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

}  // namespace
}  // namespace gxr::gateway
