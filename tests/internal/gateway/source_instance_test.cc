// The gateway against the scripted source instance over real connections:
// the default streamer factory and format reader, a subscription from a
// receiver's vclock, and a transaction read off the replication stream.
#include <gtest/gtest.h>

#include <future>

#include "connector/extensions.h"
#include "src/internal/gateway/gateway.h"
#include "tests/internal/gateway/fake_writer.h"
#include "tests/support/pack_util.h"
#include "tests/support/cdc_server.h"

namespace gxr::gateway {
namespace {

using testsupport::Arr;
using testsupport::Str;
using testsupport::V;

constexpr char kRs[] = "7d3c1f5e-0000-4000-8000-00000000a009";

// A row of replica 1 at `lsn` into "users", `distance` rows after its
// transaction's first row.
std::string Row(uint64_t lsn, uint64_t distance, bool commit) {
  testsupport::RowHeader h;
  h.replica_id = 1;
  h.lsn = lsn;
  h.timestamp = 1.0;
  // The gateway derives the transaction's number as lsn minus this distance, so rows at lsn 6
  // (distance 0) and lsn 7 (distance 1) both report tsn 6.
  h.tsn = distance;
  // Only a transaction's last row carries the commit flag, which makes events[0] non-commit and
  // events[1] commit.
  if (commit) h.flags = korvel::kFlagCommit;
  // The tuple [lsn, 30, "x"] puts 30 at position 1, which is bucket_id in the schema below, so
  // every event's bucket id comes out as 30.
  return testsupport::RowFrame(h, testsupport::InsertBody(512, Arr({V(lsn), V(30), Str("x")})));
}

TEST(SourceInstance, SchemaAndEventsFromTheSource) {
  korvel::RegisterExtensions();
  testsupport::CdcInstanceOptions o;
  o.replicaset_uuid = kRs;
  testsupport::SpaceDef users;
  users.id = 512;
  users.name = "users";
  users.field_count = 3;
  users.fields = {{"id", "unsigned"}, {"bucket_id", "unsigned"}, {"name", "string"}};
  users.indexes = {testsupport::IndexDef{0, "primary", "TREE", true, {{0, "unsigned"}}}};
  o.server.spaces = {users};
  testsupport::CdcInstance inst(o);
  ASSERT_TRUE(inst.Start().ok());
  // Without answers to the space-format query, the gateway cannot name the fields that the schema
  // checks expect.
  inst.AnswerSpaceFormats(klpusher::schema::kSpaceFormatCode);

  auto cfg = std::make_shared<config::Config>();
  config::Gateway g;
  // The only stream instance points at the scripted instance, so the gateway reports a single
  // replicaset.
  g.StreamInstances = std::vector<config::Korvel>{{"test", "test-secret", inst.Address()}};
  g.RetryAttempts = 2;
  cfg->Gateway = g;
  config::SetCurrent(cfg);

  {
    // Kept in an inner scope so the gateway is destroyed before the configuration is reset.
    Gateway gateway{Context()};
    auto schema = gateway.Schema(Context());
    ASSERT_TRUE(schema.ok()) << schema.error().ToString();
    ASSERT_EQ(schema->spaces_size(), 1);
    const Space& space = schema->spaces(0);
    EXPECT_EQ(space.name(), "users");
    ASSERT_EQ(space.fields_size(), 3);
    EXPECT_EQ(space.fields(1).name(), "bucket_id");
    EXPECT_EQ(space.fields(1).typekl(), "unsigned");
    EXPECT_EQ(gateway.Replicasets(Context()).replicasetuuids_size(), 1);

    inst.replication().SetSubscribe({{{1, 5}}, std::nullopt, {}});
    State request;
    Receiver* r = request.add_receivers();
    r->set_replicasetuuid(kRs);
    r->add_vclock(0);
    // Receiver vclock [0 5]: the zero component 0 is left out, so the subscription asks for {1:
    // 5}.
    r->add_vclock(5);
    testing::FakeWriter writer;
    CancelSource call;
    // ServeEvents runs until cancelled, so it needs a thread of its own while rows are streamed.
    auto done = std::async(std::launch::async, [&] { return gateway.ServeEvents(call.ctx(), request, writer); });
    inst.replication().StreamRows({Row(6, 0, false), Row(7, 1, true)});
    ASSERT_TRUE(writer.WaitFor(2));
    // A cancelled call ends with an ok status rather than an error.
    call.Cancel();
    EXPECT_TRUE(done.get().ok());

    const auto events = writer.Events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
      EXPECT_EQ(e.replicasetuuid(), kRs);
      EXPECT_EQ(e.spacename(), "users");
      EXPECT_EQ(e.bucketid(), 30);
      EXPECT_TRUE(e.hastsn());
      EXPECT_EQ(e.tsn(), 6);
    }
    EXPECT_FALSE(events[0].iscommit());
    EXPECT_TRUE(events[1].iscommit());
    // Subscribed from the receiver's position, as an anonymous replica.
    const auto subs = inst.replication().Subscribes();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].vclock, (testsupport::VclockMap{{1, 5}}));
    EXPECT_EQ(subs[0].anon, true);
  }
  // Resets the global configuration so later tests don't see this instance.
  config::SetCurrent(std::make_shared<const config::Config>());
}

}  // namespace
}  // namespace gxr::gateway
