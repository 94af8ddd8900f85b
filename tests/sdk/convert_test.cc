// Conversion of any change event into the change-capture record.
#include "sdk/convert.h"

#include <gtest/gtest.h>

namespace gxr::sdk {
namespace {

// Every field of the source event gets a distinct, non-default value, so a field that ConvertEvent
// drops or resets shows up as a mismatch below. The schema passed as the second argument must
// become the result's space_schema.
TEST(ConvertEventTest, CopiesEveryDataFieldAndTakesTheFieldMap) {
  CDCEvent::Fields f;
  f.lsn = 10;
  f.tsn = 9;
  f.has_tsn = true;
  f.instance_id = 2;
  f.instance_uuid = SharedString(std::string("i"));
  f.replica_uuid = SharedString(std::string("r"));
  f.replicaset_uuid = SharedString(std::string("rs"));
  f.event_type = "UPSERT";
  // All seven flags are set to true, so a conversion that leaves any flag at its default makes the
  // combined check below fail.
  f.is_snap = f.is_resharding = f.is_dml = f.is_ddl = f.is_ext_wal = f.is_commit = f.is_master = true;
  f.vclock = {1, 2};
  f.wal_timestamp = Time(std::chrono::seconds(5));
  f.replica_timestamp = Time(std::chrono::seconds(6));
  f.sdk_timestamp = Time(std::chrono::seconds(7));
  f.space_id = 600;
  f.space_name = "s";
  f.pk = "pk";
  f.update_base_index = 1;
  f.delete_index = 3;
  f.updates = {Operation{"=", kFieldByName, 0, "a", msgpack::Value(1), 0, false, 0, false, "\x01"}};
  f.before = "b";
  f.after = "a";
  f.err = Error(Code::kInternal, "carried");  // not copied: the result carries none
  const CDCEvent in(f);
  auto fields = std::make_shared<SpaceSchema>(SpaceSchema{{0, korvel::Field{0, "a", "any"}}});

  const CDCEvent out = ConvertEvent(in, fields);
  const CDCEvent::Fields& g = out.fields();
  EXPECT_EQ(g.lsn, 10u);
  EXPECT_EQ(g.tsn, 9u);
  EXPECT_TRUE(g.has_tsn);
  EXPECT_EQ(g.instance_id, 2u);
  EXPECT_EQ(out.InstanceUUID(), "i");
  EXPECT_EQ(out.ReplicaUUID(), "r");
  EXPECT_EQ(out.ReplicasetUUID(), "rs");
  EXPECT_EQ(g.event_type, "UPSERT");
  EXPECT_TRUE(g.is_snap && g.is_resharding && g.is_dml && g.is_ddl && g.is_ext_wal && g.is_commit && g.is_master);
  EXPECT_EQ(g.vclock, f.vclock);
  EXPECT_EQ(g.wal_timestamp, f.wal_timestamp);
  EXPECT_EQ(g.replica_timestamp, f.replica_timestamp);
  EXPECT_EQ(g.sdk_timestamp, f.sdk_timestamp);
  EXPECT_EQ(g.space_id, 600u);
  EXPECT_EQ(g.space_name, "s");
  EXPECT_EQ(g.pk, "pk");
  EXPECT_EQ(g.update_base_index, 1u);
  EXPECT_EQ(g.delete_index, 3u);
  EXPECT_EQ(g.updates, f.updates);
  EXPECT_EQ(g.before, "b");
  EXPECT_EQ(g.after, "a");
  // Comparing shared pointers compares the objects they point to, so the result must share the
  // very schema object passed in, not an equal copy.
  EXPECT_EQ(g.space_schema, fields);
  EXPECT_FALSE(g.err.has_value());
}

}  // namespace
}  // namespace gxr::sdk
