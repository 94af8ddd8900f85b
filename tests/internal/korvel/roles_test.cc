// The destination's checks of an instance through its Korvel handle: how
// the roles and read-only answers are read, and the failures. The role
// script itself runs on the cluster double (cluster_roles_test.cc).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connector/extensions.h"
#include "src/internal/korvel/korvel.h"
#include "tests/support/bxp_test_server.h"
#include "tests/support/tsan_limits.h"

namespace gxr::internal_korvel {
namespace {

using testsupport::BxpTestServer;
namespace answers = testsupport::answers;

// Packs the answer the role script is expected to give: a one-element array holding a map with the
// boolean flags is_router and is_storage, in that order. For example, Roles(true, false) should
// read back as IsRouter true and IsStorage false.
std::string Roles(bool router, bool storage) {
  return testsupport::Pack([&](auto& pk) {
    pk.pack_array(1);
    pk.pack_map(2);
    pk.pack(std::string("is_router"));
    pk.pack(router);
    pk.pack(std::string("is_storage"));
    pk.pack(storage);
  });
}

// Each test gets its own scripted server, started before the handle is built, so the handle points
// at a live address. The handle stays unconnected until a test calls Connect.
class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::LimitProcessorsUnderThreadSanitizer();
    korvel::RegisterExtensions();
    ASSERT_TRUE(server_.Start().ok());
    handle_ = std::make_unique<Korvel>(server_.Address(), "test", "test-secret");
  }
  BxpTestServer server_;
  std::unique_ptr<Korvel> handle_;
};

// Without Connect, both role queries fail with the same text. IsRW returns a plain bool, so for it
// a missing connection can only show as false.
TEST_F(RolesTest, NotConnected) {
  for (auto r : {handle_->IsRouter(), handle_->IsStorage()}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().ToString(), "not connected to the instance");
  }
  EXPECT_FALSE(handle_->IsRW());
}

// A table of eval answers for the role script. IsRouter and IsStorage read the same answer, so
// each case checks that they agree on success and, when ok, checks each flag. On failure only the
// router's error is matched, and only as a substring, so a message wrapped with more context still
// passes.
TEST_F(RolesTest, Answers) {
  struct Case {
    const char* name;
    testsupport::Handler (*answer)();
    bool ok;
    bool router, storage;
    std::string error;
  };
  const Case cases[] = {
      {"router", [] { return answers::Data(Roles(true, false)); }, true, true, false, ""},
      {"storage", [] { return answers::Data(Roles(false, true)); }, true, false, true, ""},
      {"empty", [] { return answers::Data(testsupport::Pack([](auto& pk) { pk.pack_array(0); })); },
       false, false, false, "unexpected empty response"},
      {"not a map",
       [] { return answers::Data(testsupport::Pack([](auto& pk) { pk.pack_array(1); pk.pack(7); })); },
       false, false, false, "failed to decode sharding roles: not a map: 7"},
      {"flag not a boolean",
       [] {
         return answers::Data(testsupport::Pack([](auto& pk) {
           pk.pack_array(1);
           pk.pack_map(1);
           pk.pack(std::string("is_router"));
           pk.pack(std::string("yes"));
         }));
       },
       false, false, false, "failed to decode sharding roles: is_router is not a boolean: yes"},
      {"eval error", [] { return answers::Error(32, "module 'config' not found"); }, false, false,
       false, "module 'config' not found"},
  };
  ASSERT_TRUE(handle_->Connect().ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is replaced before each case, so both queries in a case see only this answer.
    // ShardingRolesCode() is the script text the handle sends, and the server matches it exactly.
    server_.SetEvalHandler(ShardingRolesCode(), c.answer());
    auto router = handle_->IsRouter();
    auto storage = handle_->IsStorage();
    ASSERT_EQ(router.ok(), c.ok);
    ASSERT_EQ(storage.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*router, c.router);
      EXPECT_EQ(*storage, c.storage);
    } else {
      EXPECT_NE(router.error().ToString().find(c.error), std::string::npos) << router.error().ToString();
    }
  }
}

// IsRW turns every failure into false. Only a boolean false for box.info.ro means writable; an
// empty answer and an eval error both read as not writable.
TEST_F(RolesTest, IsRW) {
  auto one = [](auto value) {
    return answers::Data(testsupport::Pack([&](auto& pk) {
      pk.pack_array(1);
      pk.pack(value);
    }));
  };
  ASSERT_TRUE(handle_->Connect().ok());
  server_.SetEvalHandler("return box.info.ro", one(false));
  EXPECT_TRUE(handle_->IsRW());
  server_.SetEvalHandler("return box.info.ro", one(true));
  EXPECT_FALSE(handle_->IsRW());
  // This is a string, not a boolean, so it is not taken as writable even though its text says
  // false.
  server_.SetEvalHandler("return box.info.ro", one(std::string("false")));
  EXPECT_FALSE(handle_->IsRW());
  server_.SetEvalHandler("return box.info.ro",
                         answers::Data(testsupport::Pack([](auto& pk) { pk.pack_array(0); })));
  EXPECT_FALSE(handle_->IsRW());
  server_.SetEvalHandler("return box.info.ro", answers::Error(32, "boom"));
  EXPECT_FALSE(handle_->IsRW());
}

}  // namespace
}  // namespace gxr::internal_korvel
