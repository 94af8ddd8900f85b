/*
 * Checks Validate's field rules on gateway and destination configs, the TLS file checks it makes
 * for the gateway's SSL options, and SslOpts matching with Find. Each rule case starts from
 * ValidGateway, which passes, and changes one thing. The whole error text is then compared: each
 * failure is formatted by Line, and several failures are joined by newlines in record order. The
 * TLS cases compare only a prefix that names the key and the file, and they require the error to
 * be a single line.
 */
#include <gtest/gtest.h>

#include "src/internal/config/config.h"
#include "tests/tls/tls_fixtures.h"

namespace gxr::config {
namespace {

// This is the smallest config that passes. Its stream instance list is present but empty, and
// "required" accepts that, as only a reset list fails.
Config ValidGateway() {
  Config c;
  c.configType = kConfigTypeGateway;
  Gateway g;
  g.GrpcServer = Endpoint{"8090", "0.0.0.0"};
  g.StreamInstances = std::vector<Korvel>{};
  c.Gateway = g;
  return c;
}

// The CA file defaults to empty. The Rules cases pass no key or certificate files, so no TLS file
// is read there.
SslOpts Ssl(std::string re, std::string ca = "") {
  SslOpts o;
  o.UriRegexp = std::move(re);
  o.CaFile = std::move(ca);
  return o;
}

// Formats one failure the way Validate reports it: the field's full path from Config, the field's
// own name and the rule tag.
std::string Line(const std::string& key, const std::string& field, const std::string& tag) {
  return "Key: '" + key + "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag";
}

TEST(ValidateTest, Rules) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty = valid
  };
  // In the uri_regexp case the empty expression at index 0 passes and "(" fails, so the failure
  // names SslOpts[1]. The metrics cases show that HTTPServer is required only when MetricsEnabled
  // is true.
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"missing grpc_server", [](Config& c) { c.Gateway->GrpcServer.reset(); },
       Line("Config.Gateway.GrpcServer", "GrpcServer", "required")},
      {"grpc_server without host", [](Config& c) { c.Gateway->GrpcServer->Host.clear(); },
       Line("Config.Gateway.GrpcServer.Host", "Host", "required")},
      {"metrics without http_server", [](Config& c) { c.Gateway->MetricsEnabled = true; },
       Line("Config.Gateway.HTTPServer", "HTTPServer", "required_if")},
      {"no metrics, no http_server", [](Config& c) { c.Gateway->MetricsEnabled = false; }, ""},
      {"missing stream_instances", [](Config& c) { c.Gateway->StreamInstances.reset(); },
       Line("Config.Gateway.StreamInstances", "StreamInstances", "required")},
      {"empty stream instance entries pass", [](Config& c) { c.Gateway->StreamInstances->push_back({}); }, ""},
      {"invalid uri_regexp",
       [](Config& c) { c.Gateway->SslOpts = {Ssl(""), Ssl("(")}; },
       Line("Config.Gateway.SslOpts[1].UriRegexp", "UriRegexp", "regexp")},
      {"perl classes accepted", [](Config& c) { c.Gateway->SslOpts = {Ssl(R"((?i)^\w+:\d+$)")}; },
       ""},
      {"gateway section missing", [](Config& c) { c.Gateway.reset(); },
       Line("Config.Gateway", "Gateway", "required_if")},
      {"invalid destination section in a gateway file",
       [](Config& c) {
         // A gateway-type config still has its Destination section validated when one is present.
         // An empty SkeinRouters yields four "required" failures, listed after the Destination's
         // missing Gateway.
         Destination d;
         d.SkeinRouters = SkeinRouters{};
         c.Destination = d;
       },
       Line("Config.Destination.Gateway", "Gateway", "required") + "\n" +
           Line("Config.Destination.SkeinRouters.Hosts", "Hosts", "required") + "\n" +
           Line("Config.Destination.SkeinRouters.User", "User", "required") + "\n" +
           Line("Config.Destination.SkeinRouters.Pass", "Pass", "required")},
      {"two failures in record order",
       [](Config& c) {
         c.Gateway->GrpcServer.reset();
         c.Gateway->StreamInstances.reset();
       },
       Line("Config.Gateway.GrpcServer", "GrpcServer", "required") + "\n" +
           Line("Config.Gateway.StreamInstances", "StreamInstances", "required")},
  };
  for (const auto& c : cases) {
    Config cfg = ValidGateway();
    c.change(cfg);
    Status st = Validate(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().ToString();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().ToString(), c.want) << c.name;
    }
  }
}

// The TLS files of the program's own section are read at start as the dial
// reads them: a file that does not hold what the dial needs is refused,
// naming the key and the file.
TEST(ValidateTest, TlsFilesHoldWhatTheDialReads) {
  // pki is static so that the capture-less lambda below can use it. It holds the key, certificate
  // and CA files, and two files are added that hold no usable certificate.
  static const tls::testing::TestPki pki;
  pki.WriteFile("text.pem", "no PEM here\n");
  pki.WriteFile("broken.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  auto opts = [](std::string key, std::string cert, std::string ca) {
    SslOpts o;
    o.KeyFile = pki.Path(key);
    o.CertFile = pki.Path(cert);
    o.CaFile = pki.Path(ca);
    return o;
  };
  // Errors name the option by its configuration key (snake_case, indexed), not by the struct path
  // that Line builds.
  const std::string at = "gateway.ssl_opts[0].";
  struct Case {
    std::string name;
    SslOpts opts;
    std::string want_prefix;  // empty: valid
  };
  const Case cases[] = {
      {"a key, a certificate with its chain, a CA", opts("client.key", "client_chain.pem", "ca.pem"), ""},
      {"certificate file without PEM", opts("client.key", "text.pem", "ca.pem"),
       at + "cert_file: No PEM certificate found in " + pki.Path("text.pem")},
      {"certificate that does not parse", opts("client.key", "broken.pem", "ca.pem"),
       at + "cert_file: certificate file " + pki.Path("broken.pem") + ": "},
      {"key file holding a certificate", opts("client.pem", "client.pem", "ca.pem"),
       at + "key_file: key file " + pki.Path("client.pem") + ": failed reading private key: "},
      {"encrypted key", opts("encrypted.key", "client.pem", "ca.pem"),
       at + "key_file: key file " + pki.Path("encrypted.key") + ": failed reading private key: "},
      {"CA file without PEM", opts("client.key", "client.pem", "text.pem"),
       at + "ca_file: CA file " + pki.Path("text.pem") + ": "},
      {"CA file holding a key only", opts("client.key", "client.pem", "client.key"),
       at + "ca_file: CA file " + pki.Path("client.key") + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = ValidGateway();
    cfg.Gateway->SslOpts = {c.opts};
    Status st = Validate(cfg);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().ToString();
      continue;
    }
    ASSERT_FALSE(st.ok());
    // Only the prefix is fixed; the text after the last ": " comes from the TLS library's parser.
    EXPECT_EQ(st.error().ToString().rfind(c.want_prefix, 0), 0u) << st.error().ToString();
    EXPECT_EQ(st.error().ToString().find('\n'), std::string::npos) << "one line: " << st.error().ToString();
  }
}

// A destination-type config needs a Destination section. Once one is given with a Gateway, the
// only failure left is the missing HTTPServer that metrics require, because an unset SkeinRouters
// is not checked.
TEST(ValidateTest, DestinationRequired) {
  Config c;
  c.configType = kConfigTypeDestination;
  Status st = Validate(c);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString(), Line("Config.Destination", "Destination", "required_if"));
  Destination d;
  d.Gateway = Endpoint{"1", "g"};
  d.MetricsEnabled = true;
  c.Destination = d;
  st = Validate(c);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString(), Line("Config.Destination.HTTPServer", "HTTPServer", "required_if"));
}

// Find returns the last entry whose expression matches. With the entries "", "^db1", ":3301$" and
// "nomatch", "db1:3301" matches the first three, so "port" wins. "xdb1:3302" fails the anchor and
// falls back to the empty expression, giving "any".
TEST(SslOptsTest, MatchAndFindLastWins) {
  SslOptsSlice opts = {
      Ssl("", "any"),
      Ssl("^db1", "db1"),
      Ssl(":3301$", "port"),
      Ssl("nomatch", "none"),
  };
  struct Case {
    std::string uri;
    std::string want_ca;
  };
  const Case cases[] = {
      {"db1:3301", "port"},   // both db1 and port match: the later one
      {"db1:3302", "db1"},
      {"xdb1:3302", "any"},   // anchored expression does not match; the empty one does
  };
  for (const auto& c : cases) {
    auto f = Find(opts, c.uri);
    ASSERT_TRUE(f.has_value()) << c.uri;
    EXPECT_EQ(f->CaFile, c.want_ca) << c.uri;
  }
  // Find returns nothing when no entry matches and when the list is empty.
  EXPECT_FALSE(Find({Ssl("^a")}, "b").has_value());
  EXPECT_FALSE(Find({}, "b").has_value());
  // Match searches anywhere in the URI, and an empty expression matches every URI.
  EXPECT_TRUE(Ssl("b1:33").Match("db1:3301")) << "not anchored";
  EXPECT_TRUE(SslOpts{}.Match("anything"));
}

}  // namespace
}  // namespace gxr::config
