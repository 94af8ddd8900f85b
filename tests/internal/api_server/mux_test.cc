/*
 * Tests Mux, CleanPath and ParseAddress. Routes are added with Handle and requests dispatched by
 * Serve, which answers from the handler of the longest matching pattern, with 404 and a fixed
 * body, or with a 301 to the cleaned path. Patterns ending in a slash cover a subtree; others
 * match only their exact path.
 */
#include "src/internal/api_server/mux.h"

#include <gtest/gtest.h>

#include "src/internal/api_server/internal/http_server.h"

namespace gxr::api_server {
namespace {

// The body of the response is the route's name, so a test can tell which route served a request;
// name is captured by value.
Handler Named(std::string name) {
  return [name](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(name, "text/plain");
  };
}

TEST(Mux, RoutesRedirectsAndNotFound) {
  Mux mux;
  mux.Handle("/api/", Named("api"));
  mux.Handle("/api/v1/", Named("v1"));
  mux.Handle("/metrics", Named("metrics"));
  struct Case {
    const char* path;
    const char* target;
    int status;
    const char* body_or_location;
  };
  // path drives matching and target keeps the query, which the /api row shows carried into
  // Location; paths with .. or doubled slashes redirect to their cleaned form instead of being
  // served.
  const Case cases[] = {
      {"/api/", "/api/", 200, "api"},
      {"/api/status", "/api/status", 200, "api"},
      {"/api/v1/pause", "/api/v1/pause", 200, "v1"},  // longest pattern wins
      {"/metrics", "/metrics", 200, "metrics"},
      {"/metrics/x", "/metrics/x", 404, "404 page not found\n"},  // exact only
      {"/", "/", 404, "404 page not found\n"},
      {"/api", "/api?x=1", 301, "/api/?x=1"},  // subtree root without slash
      {"/api/v1", "/api/v1", 301, "/api/v1/"},
      {"/api/../metrics", "/api/../metrics", 301, "/metrics"},
      {"//api/x", "//api/x", 301, "/api/x"},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.path = c.path;
    req.target = c.target;
    httplib::Response res;
    mux.Serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.path;
    // A redirect has no handler body, so the fourth column is compared with Location instead.
    if (c.status == 301) {
      EXPECT_EQ(res.get_header_value("Location"), c.body_or_location) << c.path;
    } else {
      EXPECT_EQ(res.body, c.body_or_location) << c.path;
    }
  }
}

TEST(Mux, SameExactPatternReplacesHandler) {
  Mux mux;
  mux.Handle("/metrics", Named("old"));
  mux.Handle("/metrics", Named("new"));
  httplib::Request req;
  req.path = req.target = "/metrics";
  httplib::Response res;
  mux.Serve(req, res);
  EXPECT_EQ(res.body, "new");
}

TEST(Mux, PatternWithoutLeadingSlashAborts) {
  // The threadsafe style re-runs the test binary for each death check rather than forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mux mux;
  EXPECT_DEATH(mux.Handle("", Named("x")), "invalid route pattern");
  EXPECT_DEATH(mux.Handle("api/", Named("x")), "invalid route pattern");
}

// Results are always rooted and keep a trailing slash, which is also added when the last element
// is . or .., as /a/b/.. gives /a/.
TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},         {"/a/b", "/a/b"},     {"/a/b/", "/a/b/"},
      {"//a", "/a"},      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/../a", "/a"},
      {"/a/..", "/"},     {"/a/b/..", "/a/"}, {"/a/.", "/a/"},      {"a", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(ParseAddressTest, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {":9000", true, "0.0.0.0", 9000},
      {"localhost:0", true, "localhost", 0},
      {"[::1]:80", true, "::1", 80},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:http", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"::1:80", false, "", 0},
  };
  for (const Case& c : cases) {
    auto r = internal::ParseAddress(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
  EXPECT_EQ(internal::ParseAddress("1.2.3.4").error().ToString(),
            "listen tcp: address 1.2.3.4: missing port in address");
}

}  // namespace
}  // namespace gxr::api_server
