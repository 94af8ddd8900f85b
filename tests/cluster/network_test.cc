// The cluster double through the project's connector: the destination's
// chunk frame, transactional or not; the fault switches; the destination's
// own role check and bucket discovery code on a router of two storages,
// version 3 and older.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connector/connection.h"
#include "connector/errors.h"
#include "src/internal/korvel/korvel.h"
#include "src/pkg/klpusher/cluster_info.h"
#include "tests/support/cluster/cluster.h"
#include "tests/support/cluster/node.h"
#include "tests/support/patient_dialer.h"

namespace gxr::testsupport {
namespace {

using korvel::Connection;
using msgpack::Value;

// Bounds WaitFrozen and WaitHandled, so a node that never reaches the awaited state fails the test
// instead of hanging it.
constexpr std::chrono::seconds kWait{20};

// On failure this records a non-fatal failure and returns nullptr. Callers follow it with
// ASSERT_NE, which stops the test.
std::unique_ptr<Connection> Dial(const Node& node) {
  korvel::Opts o;
  o.User = "test";
  o.Pass = "test-secret";
  o.SkipSchema = true;
  o.Dialer = std::make_shared<testsupport::PatientDialer>();
  auto c = Connection::Connect(node.Address(), std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().ToString();
  if (!c.ok()) return nullptr;
  return std::move(*c);
}

// Success gives 0 and a server error gives the code it carries. Any other failure, such as a
// dropped connection, gives 1.
uint32_t ServerCode(const Result<std::shared_ptr<const korvel::Response>>& r) {
  if (r.ok()) return 0;
  const korvel::Error* ce = r.error().As<korvel::Error>();
  return ce ? ce->code : 1;
}

// The state space as the writer creates it: created if missing, its format
// set every time, its primary index created if missing.
constexpr const char* kCreateState =
    "local name = ... "
    "local s = box.schema.space.create(name, {if_not_exists = true}) "
    "s:format({{name = 'uuid', type = 'string'}, {name = 'vclock', type = 'array', is_nullable = true}}) "
    "s:create_index('uuid', {parts = {{1, 'string'}}, if_not_exists = true}) "
    "return s.id";

// With txn the ops sit between box.begin() and box.commit(), so an error in any op leaves the
// commit unreached. ChunkCode(false, "x") gives "do local args = {...} local resp = {} x return
// resp end"; ops fill resp, and the chunk returns it.
std::string ChunkCode(bool txn, const std::string& ops) {
  std::string body = txn ? "box.begin() " + ops + " box.commit()" : ops;
  return "do local args = {...} local resp = {} " + body + " return resp end";
}

class ChunkTest : public ::testing::Test {
 protected:
  // The unique secondary index on s is what the failing-transaction test breaks. The state space
  // is created over the connection with the writer's own code, so every test sees the shape the
  // writer gives it.
  void SetUp() override {
    ASSERT_TRUE(node_.Start().ok());
    Outcome made = node_.Eval(
        "local s = box.schema.space.create('t', {format = {{'id', 'unsigned'}, {'n', 'integer'}, "
        "{'s', 'string', is_nullable = true}, {'d', 'double', is_nullable = true}}}) "
        "s:create_index('pk') s:create_index('by_s', {parts = {'s'}, unique = true})");
    ASSERT_TRUE(made.ok) << made.message;
    conn_ = Dial(node_);
    ASSERT_NE(conn_, nullptr);
    auto st = conn_->Eval(kCreateState, {Value("_cdc_state")});
    ASSERT_TRUE(st.ok()) << st.error().ToString();
  }

  Node node_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ChunkTest, TransactionalFrameAppliesEveryOperationWithTheStateRecord) {
  std::string ops =
      "box.space[args[1]]:replace(args[2]) box.space[args[3]]:replace(args[4]) "
      "box.space[args[5]]:replace(args[6]) "
      "box.space[args[7]]:update(args[8], args[9]) "
      "box.space[args[10]]:upsert(args[11], args[12]) "
      "box.space[args[13]].index[args[14]]:delete(args[15]) "
      "box.space[args[16]]:replace(args[17])";
  // Arguments sit in the positions ops reads. The update gives row 1 n = 10 + 5 = 15 and s = "z".
  // Row 2 exists, so the upsert applies n = 20 - 1 = 19. Index 1u is by_s, the second index
  // created, so the delete by "c" removes row 3.
  Value::Array args = {
      "t", Value::Array{1, 10, "a"},
      "t", Value::Array{2, 20, "b"},
      "t", Value::Array{3, 30, "c"},
      "t", Value::Array{1}, Value::Array{Value::Array{"+", "n", 5}, Value::Array{"=", "s", "z"}},
      "t", Value::Array{2, 0, "x"}, Value::Array{Value::Array{"-", "n", 1}},
      "t", 1u, Value::Array{"c"},
      "_cdc_state", Value::Array{"rs-1", Value::Array{0u, 7u, Value::Uint64(18446744073709551615ULL)}}};
  auto r = conn_->Eval(ChunkCode(true, ops), Value(args));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(node_.DumpText("t"), R"([[1,15,"z"],[2,19,"b"]])");
  // The last vclock element keeps the full uint64 maximum through storage and the JSON dump.
  EXPECT_EQ(node_.DumpText("_cdc_state"), R"([["rs-1",[0,7,18446744073709551615]]])");

  // A read chunk of three gets, the second absent: two tuples in order.
  std::string reads;
  // Read i takes its space, index and key from args[3i+1] to args[3i+3]; i = 1, for example, reads
  // args[4] to args[6]. Key 9 is absent, so resp holds row 2 and the state row.
  for (int i = 0; i < 3; ++i) {
    int a = 3 * i;
    reads += "local t" + std::to_string(i) + " = box.space[args[" + std::to_string(a + 1) + "]].index[args[" +
             std::to_string(a + 2) + "]]:get(args[" + std::to_string(a + 3) + "]) if t" + std::to_string(i) +
             " ~= nil then table.insert(resp, t" + std::to_string(i) + ") end ";
  }
  auto got = conn_->Eval(ChunkCode(false, reads), Value(Value::Array{"t", 0u, Value::Array{2}, "t", 0u, Value::Array{9},
                                                                 "_cdc_state", 0u, Value::Array{"rs-1"}}));
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  // The chunk returns only resp, so the reply has one value.
  ASSERT_EQ((*got)->data.size(), 1u);
  const Value::Array& rows = (*got)->data[0].GetArray();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].GetArray()[0].GetUint64().value(), 2u);
  const Value::Array& vclock = rows[1].GetArray()[1].GetArray();
  EXPECT_EQ(vclock[2].GetUint64().value(), 18446744073709551615ULL);
}

TEST_F(ChunkTest, FailingOperationLeavesNothingOfTheTransaction) {
  // The second operation breaks the unique index on `s`: the first one and
  // the state record go too.
  std::string ops =
      "box.space[args[1]]:replace(args[2]) box.space[args[3]]:replace(args[4]) "
      "box.space[args[5]]:replace(args[6])";
  // Both tuples have s = "a", so the second replace breaks by_s. The error rolls back the first
  // replace, and the state record is never written.
  auto r = conn_->Eval(ChunkCode(true, ops), Value(Value::Array{"t", Value::Array{1, 1, "a"}, "t",
                                                            Value::Array{2, 2, "a"}, "_cdc_state",
                                                            Value::Array{"rs-1", Value::Array{}}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ServerCode(r), 3u) << r.error().ToString();
  EXPECT_EQ(node_.DumpText("t"), "[]");
  EXPECT_EQ(node_.DumpText("_cdc_state"), "[]");

  // Code returning with its transaction open keeps nothing either.
  auto open = conn_->Eval("box.begin() box.space.t:replace{5, 5}", Value(Value::Array{}));
  // The node refuses code that returns with its transaction open, with error 30, and keeps none of
  // its writes.
  EXPECT_EQ(ServerCode(open), 30u);
  EXPECT_EQ(node_.DumpText("t"), "[]");
}

TEST_F(ChunkTest, DoubleFieldTakesOnlyAnExplicitDouble) {
  // 2.0 arrives as a plain number and is stored as an integer: refused.
  auto plain = conn_->Eval("box.space.t:replace(...)", Value(Value::Array{Value::Array{1, 1, "a", 2.0}}));
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().ToString().find("Tuple field 4 type does not match one required by operation: expected double"),
            std::string::npos)
      << plain.error().ToString();
  // Casting the fourth field to an FFI double makes it a double rather than an integer, so the
  // replace is accepted and the reply carries a float.
  auto cast = conn_->Eval("local t = ... t[4] = require('ffi').cast('double', t[4]) return box.space.t:replace(t)",
                          Value(Value::Array{Value::Array{1, 1, "a", 2.0}}));
  ASSERT_TRUE(cast.ok()) << cast.error().ToString();
  const Value& d = (*cast)->data[0].GetArray()[3];
  EXPECT_TRUE(d.IsFloat());
  EXPECT_EQ(d.GetDouble(), 2.0);
}

TEST_F(ChunkTest, CallRunsGlobalFunctionsInBothConventions) {
  ASSERT_TRUE(node_.Eval("function echo(...) return ... end").ok);
  // Call17 answers the returned values as they are: three values, in order.
  auto call17 = conn_->Call17("echo", {1, "a", 2.5});
  ASSERT_TRUE(call17.ok()) << call17.error().ToString();
  ASSERT_EQ((*call17)->data.size(), 3u);
  EXPECT_EQ((*call17)->data[1].GetString(), "a");
  EXPECT_EQ((*call17)->data[2].GetDouble(), 2.5);
  // The old convention answers rows.
  auto call16 = conn_->Call("echo", {1, Value::Array{2, 3}});
  ASSERT_TRUE(call16.ok()) << call16.error().ToString();
  ASSERT_EQ((*call16)->data.size(), 2u);
  EXPECT_EQ((*call16)->data[0].GetArray().size(), 1u);
  EXPECT_EQ((*call16)->data[1].GetArray().size(), 2u);
  EXPECT_EQ(ServerCode(conn_->Call17("no.such.function", {})), 33u);
}

TEST_F(ChunkTest, FaultSwitches) {
  // A failing evaluation, as many times as asked, then normal answers.
  node_.FailNextEvals(1, 0x4d, "injected");
  auto failed = conn_->Eval("return 1", Value(Value::Array{}));
  EXPECT_EQ(ServerCode(failed), 0x4du);
  EXPECT_TRUE(conn_->Eval("return 1", Value(Value::Array{})).ok());

  // Read-only: writes fail, box.info.ro tells.
  node_.SetReadOnly(true);
  auto ro = conn_->Eval("box.space.t:replace{1, 1} ", Value(Value::Array{}));
  // In read-only mode a write fails with code 7.
  EXPECT_EQ(ServerCode(ro), 7u);
  auto info = conn_->Eval("return box.info.ro", Value(Value::Array{}));
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE((*info)->data[0].GetBool());
  node_.SetReadOnly(false);

  // The commit is stored, the reply never comes: the connection ends.
  node_.DropReplyAfterNextCommit();
  // The reply is dropped after the commit, so the call fails while the row is still stored.
  auto lost = conn_->Eval(ChunkCode(true, "box.space[args[1]]:replace(args[2])"),
                          Value(Value::Array{"t", Value::Array{7, 7, "q"}}));
  EXPECT_FALSE(lost.ok());
  EXPECT_EQ(node_.DumpText("t"), R"([[7,7,"q"]])");

  // Frozen after a commit: stored, unanswered until thawed; finished
  // requests are counted.
  auto conn = Dial(node_);
  ASSERT_NE(conn, nullptr);
  // Handled() is read before the freeze. The frozen request has not finished, so the count stays
  // the same until Thaw, and then WaitHandled sees it grow.
  const size_t handled = node_.Handled();
  node_.FreezeAfterNextCommit();
  // The Eval blocks until the node is thawed, so it runs on its own thread. The test thread must
  // call Thaw before join, or the join never returns.
  std::thread held([&] {
    EXPECT_TRUE(conn->Eval(ChunkCode(true, "box.space[args[1]]:replace(args[2])"),
                           Value(Value::Array{"t", Value::Array{8, 8, "f"}}))
                    .ok());
  });
  ASSERT_TRUE(node_.WaitFrozen(kWait));
  EXPECT_EQ(node_.DumpText("t"), R"([[7,7,"q"],[8,8,"f"]])");
  EXPECT_EQ(node_.Handled(), handled);
  node_.Thaw();
  held.join();
  EXPECT_TRUE(node_.WaitHandled(handled, kWait));

  // Listening stops and starts again on the same address.
  std::string address = node_.Address();
  node_.StopListening();
  // These options have no dialer set, and the connect is expected to fail while the node is not
  // listening.
  korvel::Opts o;
  o.User = "test";
  o.Pass = "test-secret";
  o.SkipSchema = true;
  EXPECT_FALSE(Connection::Connect(address, o).ok());
  // The node listens again at the address it had before, so an address saved earlier still reaches
  // it.
  ASSERT_TRUE(node_.StartListening().ok());
  EXPECT_EQ(node_.Address(), address);
  auto again = Dial(node_);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->Eval("return 1", Value(Value::Array{})).ok());
}

TEST_F(ChunkTest, ConcurrentRequestsAreSerialisedPerNode) {
  // Row 1 starts with a counter of 0; each Eval below adds 1.
  ASSERT_TRUE(node_.Eval("box.space.t:replace{1, 0}").ok);
  // Delayed answers still arrive, after the code has run.
  node_.SetReplyDelay(std::chrono::milliseconds(1));
  auto second = Dial(node_);
  ASSERT_NE(second, nullptr);
  // Four threads with 25 increments each, two threads per connection, should leave the counter at
  // 100. Any interleaving of two read-then-write runs would lose an increment and leave less.
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    Connection* conn = i % 2 == 0 ? conn_.get() : second.get();
    threads.emplace_back([conn] {
      for (int k = 0; k < kEach; ++k) {
        // Read, yield nothing, write: a lost update shows if two runs interleave.
        auto r = conn->Eval("local t = box.space.t:get(1) box.space.t:replace{1, t[2] + 1}", Value(Value::Array{}));
        EXPECT_TRUE(r.ok()) << r.error().ToString();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(node_.DumpText("t"), "[[1," + std::to_string(kThreads * kEach) + "]]");
}

struct Roles {
  bool router = false;
  bool storage = false;
};

// If the dial or the Eval fails, both roles stay false. Only the is_router and is_storage keys of
// the answer are read; any others are ignored.
Roles RolesOf(const Node& node) {
  auto conn = Dial(node);
  Roles roles;
  if (conn == nullptr) return roles;
  auto r = conn->Eval(internal_korvel::ShardingRolesCode(), Value(Value::Array{}));
  EXPECT_TRUE(r.ok()) << r.error().ToString();
  if (!r.ok()) return roles;
  for (const auto& [k, v] : (*r)->data.at(0).GetMap()) {
    if (k.GetString() == "is_router") roles.router = v.GetBool();
    if (k.GetString() == "is_storage") roles.storage = v.GetBool();
  }
  return roles;
}

struct Discovery {
  std::vector<std::string> buckets;
  std::map<std::string, std::string> hosts;
};

// The discovery code takes one argument, here 30. It must answer two values: the owner of each
// bucket in order, and a map from replicaset UUID to address.
Discovery Discover(Connection& router) {
  Discovery d;
  auto r = router.Eval(klpusher::BucketDiscoveryCode(), Value(Value::Array{Value(uint64_t{30})}));
  EXPECT_TRUE(r.ok()) << r.error().ToString();
  if (!r.ok()) return d;
  EXPECT_EQ((*r)->data.size(), 2u);
  for (const auto& b : (*r)->data.at(0).GetArray()) d.buckets.push_back(b.GetString());
  for (const auto& [k, v] : (*r)->data.at(1).GetMap()) d.hosts[k.GetString()] = v.GetString();
  return d;
}

struct FlowCase {
  const char* name;
  const char* version;
  bool uri_as_table;
};

class RouterFlowTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(RouterFlowTest, RolesAndBucketDiscovery) {
  // Each parameter sets the version that the nodes report and whether URIs are given as tables.
  Cluster cluster({.version = GetParam().version, .uri_as_table = GetParam().uri_as_table});
  Node& s1 = cluster.AddStorage("rs-1");
  Node& s2 = cluster.AddStorage("rs-2");
  Node& router = cluster.AddRouter();
  ASSERT_TRUE(cluster.Start().ok());
  const std::string u1 = s1.options().replicaset_uuid;
  const std::string u2 = s2.options().replicaset_uuid;
  // Six buckets: the first three belong to rs-1 and the last three to rs-2.
  cluster.SetBuckets({u1, u1, u1, u2, u2, u2});
  // The first answers hold only part of the buckets: the script must loop.
  cluster.SetPartialBucketAnswers(2);

  Roles r = RolesOf(router);
  EXPECT_TRUE(r.router);
  EXPECT_FALSE(r.storage);
  Roles s = RolesOf(s1);
  EXPECT_FALSE(s.router);
  EXPECT_TRUE(s.storage);

  // The writer's identification of a storage, on either version.
  auto storage = Dial(s1);
  ASSERT_NE(storage, nullptr);
  // The version 3 layout has box.info.replicaset, and older ones have box.info.cluster; the
  // expression takes whichever is present.
  auto ids = storage->Eval(
      "local rs = box.info.replicaset ~= nil and box.info.replicaset.uuid or box.info.cluster.uuid "
      "return box.info.uuid, rs",
      Value(Value::Array{}));
  ASSERT_TRUE(ids.ok()) << ids.error().ToString();
  EXPECT_EQ((*ids)->data.at(0).GetString(), s1.options().instance_uuid);
  EXPECT_EQ((*ids)->data.at(1).GetString(), u1);
  // The oldest position the log keeps, as the gateway reads it: box.info.gc
  // is callable and nothing was collected.
  auto gc = storage->Eval("return box.info.gc().vclock, box.info.gc", Value(Value::Array{}));
  ASSERT_TRUE(gc.ok()) << gc.error().ToString();
  EXPECT_TRUE((*gc)->data.at(0).IsArray() && (*gc)->data.at(0).GetArray().empty()) << (*gc)->data.at(0).ToString();
  EXPECT_TRUE((*gc)->data.at(1).IsMap() && (*gc)->data.at(1).GetMap().empty()) << (*gc)->data.at(1).ToString();

  auto conn = Dial(router);
  ASSERT_NE(conn, nullptr);
  Discovery d = Discover(*conn);
  // The answers are partial, yet the whole list arrives in bucket order, which shows the discovery
  // code looped until it had every bucket.
  EXPECT_EQ(d.buckets, (std::vector<std::string>{u1, u1, u1, u2, u2, u2}));
  EXPECT_EQ(d.hosts, (std::map<std::string, std::string>{{u1, s1.Address()}, {u2, s2.Address()}}));

  // Rebalancing: the next discovery sees the new owners.
  cluster.SetBuckets({u2, u1, u1, u2, u2, u1});
  Discovery after = Discover(*conn);
  EXPECT_EQ(after.buckets, (std::vector<std::string>{u2, u1, u1, u2, u2, u1}));
}

INSTANTIATE_TEST_SUITE_P(Versions, RouterFlowTest,
                         ::testing::Values(FlowCase{"version3", "3.1.0-0-g0000000", false},
                                           FlowCase{"version3_uri_table", "3.1.0-0-g0000000", true},
                                           FlowCase{"older", "2.11.1-0-g0000000", false}),
                         [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gxr::testsupport
