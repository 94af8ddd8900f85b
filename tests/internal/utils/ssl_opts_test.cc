// FindKorvelSslOpts: the entry that applies to an address becomes a handle's
// TLS options.
#include "src/internal/utils/ssl_opts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gxr::utils {
namespace {

config::SslOpts Entry(std::string re, std::string tag) {
  config::SslOpts e;
  e.UriRegexp = std::move(re);
  e.KeyFile = tag + ".key";
  e.CertFile = tag + ".crt";
  e.CaFile = tag + "-ca.crt";
  e.Ciphers = tag + "-ciphers";
  return e;
}

TEST(FindKorvelSslOptsTest, PicksTheLastMatchingEntry) {
  const config::SslOptsSlice list = {
      Entry("", "all"),
      Entry("^db1\\.", "db1"),
      Entry("db[0-9]+\\.example:3301", "example"),
      Entry("router", "router"),
  };
  struct Case {
    std::string uri;
    std::string want;  // tag of the chosen entry
  };
  const std::vector<Case> cases = {
      {"db1.example:3301", "example"},  // three match: the latest wins
      {"db1.other:3301", "db1"},
      {"storage:3301", "all"},          // only the empty expression matches
      {"a-router-1:3301", "router"},    // not anchored
  };
  for (const Case& c : cases) {
    auto got = FindKorvelSslOpts(list, c.uri);
    ASSERT_TRUE(got.has_value()) << c.uri;
    EXPECT_EQ(got->KeyFile, c.want + ".key") << c.uri;
    EXPECT_EQ(got->CertFile, c.want + ".crt") << c.uri;
    EXPECT_EQ(got->CaFile, c.want + "-ca.crt") << c.uri;
    EXPECT_EQ(got->Ciphers, c.want + "-ciphers") << c.uri;
  }
}

TEST(FindKorvelSslOptsTest, NoEntryAppliesMeansPlainConnection) {
  EXPECT_FALSE(FindKorvelSslOpts({}, "db1:3301").has_value());
  EXPECT_FALSE(FindKorvelSslOpts({Entry("^tls-", "tls")}, "db1:3301").has_value());
}

}  // namespace
}  // namespace gxr::utils
