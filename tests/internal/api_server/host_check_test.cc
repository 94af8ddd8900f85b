// Which requests the server answers by their Host and Origin headers.

#include "src/internal/api_server/internal/host_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gxr::api_server {
namespace {

// One row per request: the listen host and bound port the server was given, the request method,
// its Host and Origin headers, and whether CheckHostAndOrigin lets it through. Rows are grouped by
// how the listen host is set: a loopback address, an empty or wildcard host covering every
// interface, or one other address or name.
TEST(HostCheckTest, Table) {
  struct Case {
    const char* listen;  // configured host
    int port;            // bound port
    const char* method;
    const char* host;    // nullptr: no Host header
    const char* origin;  // nullptr: no Origin header
    // True when no refusal comes back; every refusal is further expected to carry status 403.
    bool served;
  };
  const std::vector<Case> cases = {
      // Loopback: the configured host and the loopback names, bound port.
      {"127.0.0.1", 8080, "GET", "127.0.0.1:8080", nullptr, true},
      {"127.0.0.1", 8080, "GET", "localhost:8080", nullptr, true},
      {"127.0.0.1", 8080, "GET", "LocalHost:8080", nullptr, true},
      {"127.0.0.1", 8080, "GET", "[::1]:8080", nullptr, true},
      {"127.0.0.1", 8080, "GET", "[::0:1]:8080", nullptr, true},
      {"127.0.0.1", 8080, "GET", "evil.example:8080", nullptr, false},  // DNS rebinding
      {"127.0.0.1", 8080, "POST", "evil.example:8080", "http://evil.example:8080", false},
      {"127.0.0.1", 8080, "GET", "127.0.0.1:8081", nullptr, false},
      {"127.0.0.1", 8080, "GET", "127.0.0.1", nullptr, false},  // port 80
      {"127.0.0.1", 8080, "GET", "10.1.2.3:8080", nullptr, false},
      {"127.0.0.1", 8080, "GET", "build-7:8080", nullptr, false},
      {"127.0.0.1", 8080, "GET", nullptr, nullptr, false},
      {"127.0.0.1", 8080, "GET", "", nullptr, false},
      {"127.0.0.1", 8080, "GET", "user@127.0.0.1:8080", nullptr, false},
      {"127.0.0.1", 8080, "GET", "[::1:8080", nullptr, false},
      {"127.0.0.1", 8080, "GET", "127.0.0.1:08080x", nullptr, false},
      {"localhost", 8080, "GET", "127.0.0.1:8080", nullptr, true},
      {"::1", 8080, "GET", "localhost:8080", nullptr, true},
      {"[::1]", 8080, "GET", "[::1]:8080", nullptr, true},
      // Every interface: address literals, loopback names, the machine's name.
      {"", 9000, "GET", "10.1.2.3:9000", nullptr, true},
      {"", 9000, "GET", "[fe80::1]:9000", nullptr, true},
      {"", 9000, "GET", "localhost:9000", nullptr, true},
      {"", 9000, "GET", "BUILD-7:9000", nullptr, true},
      {"", 9000, "GET", "evil.example:9000", nullptr, false},
      {"", 9000, "GET", "10.1.2.3:9001", nullptr, false},
      {"0.0.0.0", 9000, "GET", "127.0.0.1:9000", nullptr, true},
      {"0.0.0.0", 9000, "GET", "gateway.local:9000", nullptr, false},
      {"::", 9000, "GET", "[::1]:9000", nullptr, true},
      // Another address or name: that one only.
      {"10.0.0.5", 8080, "GET", "10.0.0.5:8080", nullptr, true},
      {"10.0.0.5", 8080, "GET", "localhost:8080", nullptr, false},
      {"Gateway.Local", 80, "GET", "gateway.local", nullptr, true},
      {"gateway.local", 80, "GET", "gateway.local:80", nullptr, true},
      {"gateway.local", 80, "GET", "127.0.0.1:80", nullptr, false},
      // Origin: only for changes, and then http:// and a name of this server.
      {"127.0.0.1", 8080, "POST", "127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"127.0.0.1", 8080, "POST", "127.0.0.1:8080", "http://localhost:8080", true},
      {"127.0.0.1", 8080, "POST", "127.0.0.1:8080", "http://evil.example:8080", false},
      {"127.0.0.1", 8080, "POST", "127.0.0.1:8080", "http://127.0.0.1:8080.evil.example", false},
      {"127.0.0.1", 8080, "POST", "127.0.0.1:8080", "https://127.0.0.1:8080", false},
      {"127.0.0.1", 8080, "POST", "127.0.0.1:8080", "null", false},
      {"127.0.0.1", 8080, "POST", "127.0.0.1:8080", "", false},
      {"127.0.0.1", 8080, "POST", "127.0.0.1:8080", "http://127.0.0.1:8080/path", false},
      {"127.0.0.1", 8080, "POST", "127.0.0.1:8080", "http://user@127.0.0.1:8080", false},
      {"127.0.0.1", 8080, "POST", "127.0.0.1:8080", "http://127.0.0.1:8081", false},
      {"127.0.0.1", 8080, "DELETE", "127.0.0.1:8080", "http://evil.example", false},
      {"127.0.0.1", 8080, "GET", "127.0.0.1:8080", "http://evil.example", true},
      {"gateway.local", 80, "POST", "gateway.local", "http://Gateway.Local:80", true},
  };
  // Each row builds a fresh request, so headers from one row cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " " + std::to_string(c.port) + " " + c.method + " host=" +
                 (c.host ? c.host : "<none>") + " origin=" + (c.origin ? c.origin : "<none>"));
    // The third argument is the machine's name; BUILD-7 is served only where the listen host
    // covers every interface, and matches build-7 regardless of case.
    ListenAddress self(c.listen, c.port, "build-7");
    httplib::Request req;
    req.method = c.method;
    // A null field leaves the header out, which differs from the empty-string rows that send it
    // with no value; both are refused for Host.
    if (c.host != nullptr) req.headers.emplace("Host", c.host);
    if (c.origin != nullptr) req.headers.emplace("Origin", c.origin);
    std::optional<Refusal> refusal = CheckHostAndOrigin(req, self);
    // Comparing served with the absence of a refusal fails both a wrong refusal and a wrong
    // admission.
    EXPECT_EQ(!refusal.has_value(), c.served);
    if (refusal) {
      // Whichever header caused it, the refusal status is 403.
      EXPECT_EQ(refusal->status, 403);
    }
  }

  // Two Host headers are refused even when both name this server.
  httplib::Request twice;
  // httplib keeps headers in a multimap, so the two emplace calls below give two Host entries
  // rather than one replacing the other.
  twice.method = "GET";
  twice.headers.emplace("Host", "127.0.0.1:8080");
  twice.headers.emplace("Host", "127.0.0.1:8080");
  // has_value() means refused; an empty machine name is enough here because the listen host is
  // loopback.
  EXPECT_TRUE(CheckHostAndOrigin(twice, ListenAddress("127.0.0.1", 8080, "")).has_value());
}

}  // namespace
}  // namespace gxr::api_server
