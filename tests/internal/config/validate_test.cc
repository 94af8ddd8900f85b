#include <gtest/gtest.h>

#include "src/internal/config/config.h"

namespace gxr::config {
namespace {

Config ValidGateway() {
  Config c;
  c.configType = kConfigTypeGateway;
  Gateway g;
  g.GrpcServer = Endpoint{"8090", "0.0.0.0"};
  g.StreamInstances = std::vector<Korvel>{};
  c.Gateway = g;
  return c;
}

SslOpts Ssl(std::string re, std::string ca = "") {
  SslOpts o;
  o.UriRegexp = std::move(re);
  o.CaFile = std::move(ca);
  return o;
}

std::string Line(const std::string& key, const std::string& field, const std::string& tag) {
  return "Key: '" + key + "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag";
}

TEST(ValidateTest, Rules) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty = valid
  };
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
  EXPECT_FALSE(Find({Ssl("^a")}, "b").has_value());
  EXPECT_FALSE(Find({}, "b").has_value());
  EXPECT_TRUE(Ssl("b1:33").Match("db1:3301")) << "not anchored";
  EXPECT_TRUE(SslOpts{}.Match("anything"));
}

}  // namespace
}  // namespace gxr::config
