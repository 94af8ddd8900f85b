// Reading the cluster map from a router's answer: result shapes, failures,
// credentials in master URIs, and bucket ownership. The discovery code itself
// runs on the cluster double (pusher_cluster_test.cc).
#include "src/pkg/klpusher/cluster_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/connection.h"
#include "connector/extensions.h"
#include "tests/support/bxp_test_server.h"
#include "tests/support/patient_dialer.h"
#include "tests/support/tsan_limits.h"

namespace gxr::klpusher {
namespace {

using testsupport::BxpTestServer;
namespace answers = testsupport::answers;
using Packer = ::msgpack::packer<::msgpack::sbuffer>;

// Each test gets its own BXP test server and one authenticated connection to it. Answer then
// scripts what the server returns for the discovery code.
class ClusterInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::LimitProcessorsUnderThreadSanitizer();
    korvel::RegisterExtensions();
    ASSERT_TRUE(server_.Start().ok());
    korvel::Opts opts;
    opts.User = "test";
    opts.Pass = "test-secret";
    opts.Dialer = std::make_shared<testsupport::PatientDialer>();
    auto conn = korvel::Connection::Connect(server_.Address(), opts);
    ASSERT_TRUE(conn.ok()) << conn.error().ToString();
    conn_ = std::move(conn).value();
  }
  // Sets the server's answer to the bucket discovery code to the packed results, then runs
  // FetchClusterInfo over the connection. The results callback writes the whole result array.
  Result<ClusterInfo> Answer(const std::function<void(Packer&)>& results) {
    server_.SetEvalHandler(BucketDiscoveryCode(), answers::Data(testsupport::Pack(results)));
    return FetchClusterInfo(*conn_);
  }
  BxpTestServer server_;
  std::unique_ptr<korvel::Connection> conn_;
};

TEST_F(ClusterInfoTest, MastersWithoutCredentials) {
  // The first result lists a replicaset name per bucket, repeats allowed. The second maps each
  // replicaset to its master URI. The "user:password@" part of rs-a's URI must not survive into
  // masters.
  auto info = Answer([](Packer& pk) {
    pk.pack_array(2);
    pk.pack(std::vector<std::string>{"rs-a", "rs-b", "rs-a"});
    pk.pack_map(2);
    pk.pack(std::string("rs-a"));
    pk.pack(std::string("storage:s3cr@t@10.0.0.1:3301"));
    pk.pack(std::string("rs-b"));
    pk.pack(std::string("10.0.0.2:3301"));
  });
  ASSERT_TRUE(info.ok()) << info.error().ToString();
  // Buckets keep their order and their repeats, because a bucket's position in the list decides
  // its owner.
  EXPECT_EQ(info->buckets, (std::vector<std::string>{"rs-a", "rs-b", "rs-a"}));
  EXPECT_EQ(info->masters, (std::map<std::string, std::string>{{"rs-a", "10.0.0.1:3301"},
                                                               {"rs-b", "10.0.0.2:3301"}}));
  // The discovery code gets its wait as its one argument.
  bool sent_wait = false;
  // Every received frame is scanned and the last matching one decides the result. The wait must
  // arrive as an array with exactly one element.
  for (const auto& f : server_.Received()) {
    if (f.code == 8 && f.BodyKey(0x21) != nullptr) {
      sent_wait = f.BodyKey(0x21)->type == ::msgpack::type::ARRAY && f.BodyKey(0x21)->via.array.size == 1;
    }
  }
  EXPECT_TRUE(sent_wait);
}

TEST_F(ClusterInfoTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(Packer&)> results;
    std::string error;
  };
  // Each case breaks one part of the answer's shape. The error names the offending value as
  // ToString prints it. A table URI prints as "map[...]", so the password inside it stays out of
  // the message.
  const std::vector<Case> cases = {
      {"no result", [](Packer& pk) { pk.pack_array(0); },
       "conn.Eval() error: empty response; Code: 0, Error: "},
      {"bucket not text",
       [](Packer& pk) {
         pk.pack_array(2);
         pk.pack_array(2);
         pk.pack(std::string("rs-a"));
         pk.pack(5);
         pk.pack_map(0);
       },
       "GetBucket2Uris(): 5 is not a string"},
      {"no host map",
       [](Packer& pk) {
         pk.pack_array(1);
         pk.pack(std::vector<std::string>{"rs-a"});
       },
       "GetBucket2Uris(): <nil> is not a map"},
      {"host map not a map",
       [](Packer& pk) {
         pk.pack_array(2);
         pk.pack(std::vector<std::string>{"rs-a"});
         pk.pack(std::string("rs-a"));
       },
       "GetBucket2Uris(): rs-a is not a map"},
      {"key not text",
       [](Packer& pk) {
         pk.pack_array(2);
         pk.pack(std::vector<std::string>{"rs-a"});
         pk.pack_map(1);
         pk.pack(1);
         pk.pack(std::string("h:1"));
       },
       "GetBucket2Uris(): 1 is not a string"},
      {"URI as a table with a password",
       [](Packer& pk) {
         pk.pack_array(2);
         pk.pack(std::vector<std::string>{"rs-a"});
         pk.pack_map(1);
         pk.pack(std::string("rs-a"));
         pk.pack_map(1);
         pk.pack(std::string("password"));
         pk.pack(std::string("s3cr@t"));
       },
       "GetBucket2Uris(): map[...] is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = Answer(c.results);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().ToString(), c.error);
  }
  // An error answer from the server keeps its message after the "conn.Eval(): " prefix. Only the
  // start of the text is checked, since more may follow it.
  server_.SetEvalHandler(BucketDiscoveryCode(), answers::Error(32, "uuid discovery failed: unknown replicaset x"));
  auto info = FetchClusterInfo(*conn_);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().ToString().rfind("conn.Eval(): uuid discovery failed: unknown replicaset x", 0), 0u)
      << info.error().ToString();
}

TEST(ClusterInfo, OwnerOfBucket) {
  // Bucket ids are 1-based: 1 maps to buckets[0], and 3, the list size, maps to the last entry.
  // The values 0, negatives, 4 and the INT32 extremes are out of range, and an empty map has no
  // owner at all.
  const ClusterInfo info{{"rs-a", "rs-b", "rs-c"}, {}};
  for (int32_t id : {0, -1, 4, INT32_MIN, INT32_MAX}) {
    auto owner = info.Owner(id);
    ASSERT_FALSE(owner.ok()) << id;
    EXPECT_EQ(owner.error().ToString(), "Bucket id " + std::to_string(id) + " is out of range");
  }
  EXPECT_EQ(*info.Owner(1), "rs-a");
  EXPECT_EQ(*info.Owner(3), "rs-c");
  EXPECT_FALSE(ClusterInfo{}.Owner(1).ok());
}

TEST(ClusterInfo, MasterAddress) {
  // Everything up to the last '@' is dropped, so a password that itself holds '@' is removed
  // whole. An address without '@' comes back unchanged.
  EXPECT_EQ(MasterAddress("user:pass@host:3301"), "host:3301");
  EXPECT_EQ(MasterAddress("u:p@ss@host:3301"), "host:3301");
  EXPECT_EQ(MasterAddress("host:3301"), "host:3301");
}

}  // namespace
}  // namespace gxr::klpusher
