// The control API without sockets: requests handed to ServeHTTP directly.

#include "src/internal/gateway/http_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "log/logger.h"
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
  // ServeHTTP takes the response first and the request second, and the request carries only a
  // method and a path.
  api.ServeHTTP(res, req);
  return res;
}

TEST(HttpApiTest, AnswersNotInitializedBeforeTheGatewayExists) {
  HTTPAPI api;
  // Without a gateway every path gets the same 500, even one with an unknown API version, so this
  // check comes before any routing.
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
  // The steps run in order against one gateway, so paused_after is the state left by every step so
  // far. A trailing slash, a wrong method, another version or an unknown name each answers 404 and
  // leaves the state as it was.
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
    // Checked after every step, so a refused request that still paused or resumed the gateway
    // would fail here.
    EXPECT_EQ(gw->Paused(), s.paused_after);
  }

  // Clearing the gateway brings back the 500 answer, and that stop never reaches the gateway,
  // which the last step left running.
  api.SetGateway(nullptr);
  EXPECT_EQ(Serve(api, "POST", "/api/v1/stop").status, 500);
  EXPECT_FALSE(gw->Paused());
  gw->Shutdown();
}

// What a peer put into the path reaches the log cut (log::PeerText), so
// that requests with long paths cannot fill it.
TEST(HttpApiTest, LogsPeerTextCut) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Settings settings;
  settings.sampling = false;
  // With sampling off, every log call reaches the sink, so each case can expect exactly one line.
  auto logger = log::BuildWithSinks(settings, {sink});
  ASSERT_TRUE(logger.ok());
  // The previous global logger is kept and put back at the end, so later tests log as before.
  log::Logger previous = log::ReplaceGlobals(*logger);
  CancelSource root;
  auto gw = std::make_shared<Gateway>(root.ctx());
  HTTPAPI api;
  api.SetGateway(gw);
  const std::string long_text(8000, 'x');
  struct Case {
    const char* method;
    std::string path;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/" + long_text + "/stop", "Unknown API version requested"},
      {"POST", "/api/v1/" + long_text, "Unknown v1 API POST method requested"},
      {"GET", "/api/v1/" + long_text, "Unknown v1 API method requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    // Cleared per case so that the line counted belongs only to this request.
    sink->Clear();
    EXPECT_EQ(Serve(api, c.method, c.path).status, 404);
    const std::vector<std::string> lines = sink->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.msg), std::string::npos) << lines[0];
    // The line stays under 512 bytes although the path holds 8000 bytes of peer text.
    EXPECT_LT(lines[0].size(), 512u) << lines[0];
    EXPECT_NE(lines[0].find("8000 bytes"), std::string::npos) << "the length is named: " << lines[0];
  }
  log::ReplaceGlobals(previous);
  api.SetGateway(nullptr);
  gw->Shutdown();
}

}  // namespace
}  // namespace gxr::gateway
