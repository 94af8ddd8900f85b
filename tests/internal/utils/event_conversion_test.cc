/*
 * Tests SDKEvent2PBEvent, which turns a CDC event into the protobuf event. It maps the event type,
 * reads the bucket id from the row through the schema, and copies the position, timestamp and
 * operation fields. It also tests EventIsEmpty. Rows are MessagePack built with the pack helpers,
 * and events are checked against a small schema. Failed checks return errors prefixed with the
 * step that failed, and some also raise a counter in the process-wide reporter.
 */
#include "src/internal/utils/event_conversion.h"

#include <gtest/gtest.h>

#include "src/internal/reporter/reporter.h"
#include "tests/support/pack_util.h"
#include "tests/support/fake_streamer.h"

namespace gxr::utils {
namespace {

using testsupport::Arr;
using testsupport::P;
using testsupport::Str;
using testsupport::V;

// The replica set id placed in every event, which also appears in the error texts.
constexpr char kRs[] = "rs-1";

// A schema with the user space "users" (512: id, bucket_id, name), the
// space "nobucket" (513: id) and the system spaces the tests name.
sdk::Schema TestSchema() {
  // The bucket id is located by the field named bucket_id, so "nobucket" has no bucket field to
  // read.
  sdk::Schema schema;
  auto add = [&](uint32_t id, std::string name, std::vector<std::string> fields) {
    testsupport::AddSpace(schema, id, name, fields, "unsigned");
  };
  add(512, "users", {"id", "bucket_id", "name"});
  add(513, "nobucket", {"id"});
  add(600, "qvx_meta", {"id", "bucket_id"});
  add(601, "_hidden", {"id", "bucket_id"});
  return schema;
}

// Builds an event with a fixed vclock {0, 5}, lsn 5 and tsn 4, so only the type, the space and the
// row vary. An empty after means the event carries no row.
sdk::CDCEvent Row(std::string type, uint64_t space_id, std::string space_name, std::string after = "") {
  sdk::CDCEvent::Fields f;
  f.replicaset_uuid = kRs;
  f.event_type = std::move(type);
  f.space_id = space_id;
  f.space_name = std::move(space_name);
  f.after = std::move(after);
  f.vclock = {0, 5};
  f.lsn = 5;
  f.tsn = 4;
  f.has_tsn = true;
  return sdk::CDCEvent(std::move(f));
}

TEST(EventConversion, TypesAndBucketIds) {
  const sdk::Schema schema = TestSchema();
  const std::string tuple17 = Arr({V(1), V(17), Str("a")});
  struct Case {
    sdk::CDCEvent event;
    ::gxr::EventType type;
    int32_t bucket;
  };
  // The bucket id is the second field, converted to int32. -3 stays -3, and 2^40 | 17 gives 17.
  // UPDATE and DELETE without a row give -1.
  const Case cases[] = {
      {Row("INSERT", 512, "users", tuple17), ::gxr::INSERT, 17},
      {Row("REPLACE", 512, "users", Arr({V(1), V(int64_t{-3}), Str("a")})), ::gxr::REPLACE, -3},
      {Row("UPSERT", 512, "users", Arr({V(1), V(uint64_t{1} << 40 | 17), Str("a")})), ::gxr::UPSERT, 17},
      {Row("UPDATE", 512, "users"), ::gxr::UPDATE, -1},
      {Row("DELETE", 512, "users"), ::gxr::DELETE, -1},
      // Rows of system, internal and "_" spaces carry no bucket id.
      {Row("INSERT", 511, "users", tuple17), ::gxr::INSERT, -1},
      {Row("INSERT", 600, "qvx_meta", tuple17), ::gxr::INSERT, -1},
      {Row("INSERT", 601, "_hidden", tuple17), ::gxr::INSERT, -1},
      // A row of "_truncate" is a TRUNCATE whatever its own type.
      {Row("INSERT", 330, "_truncate", Arr({V(512)})), ::gxr::TRUNCATE, -1},
  };
  for (const auto& c : cases) {
    // The schema is passed twice, as spaces by name and spaces by id.
    auto e = SDKEvent2PBEvent(c.event, schema.Spaces, schema.SpacesByID);
    ASSERT_TRUE(e.ok()) << c.event.Type() << " " << c.event.SpaceName() << ": " << e.error().ToString();
    EXPECT_EQ(e->eventtype(), c.type) << c.event.Type();
    EXPECT_EQ(e->bucketid(), c.bucket) << c.event.Type() << " " << c.event.SpaceName();
  }
}

TEST(EventConversion, Errors) {
  const sdk::Schema schema = TestSchema();
  struct Case {
    sdk::CDCEvent event;
    std::string text;
    const char* counter;  // raised once, or null
  };
  // Each error names the step that failed. The checkEvent errors include the replica set and the
  // vclock, printed as [0 5]. The bucket errors tell apart a space missing from the schema, a
  // space with no bucket field, a row shorter than the bucket field's index and a bucket value
  // that is not an integer.
  const Case cases[] = {
      {Row("UNKNOWN", 512, "users"),
       "checkEvent: getEventType: Wrong event type: UNKNOWN, replicaset: rs-1, vclock: [0 5]", "WrongEventType"},
      {Row("INSERT", 514, "", Arr({V(1)})),
       "checkEvent: Empty space name for space ID 514, replicaset: rs-1, vclock: [0 5]", "EmptySpaceName"},
      {Row("INSERT", 513, "nobucket", Arr({V(1)})),
       "extractBucketID: failed to extract bucket_id: bucket field not found", nullptr},
      {Row("INSERT", 700, "absent", Arr({V(1)})), "extractBucketID: failed to extract bucket_id: space not found",
       nullptr},
      {Row("INSERT", 512, "users", Arr({V(1)})),
       "extractBucketID: failed to extract bucket_id: bucket field index is larger then length of tuple", nullptr},
      {Row("INSERT", 512, "users", Arr({})),
       "extractBucketID: failed to extract bucket_id: bucket field index is larger then length of tuple", nullptr},
      {Row("INSERT", 512, "users", Arr({V(1), Str("x")})),
       "extractBucketID: failed to convert num to int32: Unknown id type: string", nullptr},
  };
  for (const auto& c : cases) {
    // Reporter counters are process-wide and build up across tests, so the check compares with the
    // value read just before the call.
    const uint64_t before = c.counter ? reporter::R().Get(c.counter) : 0;
    auto e = SDKEvent2PBEvent(c.event, schema.Spaces, schema.SpacesByID);
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_EQ(e.error().ToString(), c.text);
    if (c.counter) {
      EXPECT_EQ(reporter::R().Get(c.counter), before + 1) << c.counter;
    }
  }
}

TEST(EventConversion, FieldsAndOperations) {
  const sdk::Schema schema = TestSchema();
  sdk::CDCEvent::Fields f;
  f.replicaset_uuid = kRs;
  f.instance_uuid = "inst";
  f.replica_uuid = "repl";
  f.event_type = "UPDATE";
  f.space_id = 512;
  f.space_name = "users";
  // An lsn of 2^40 checks that a value above 32 bits is copied whole into both lsn and startlsn.
  f.lsn = uint64_t{1} << 40;
  f.tsn = 7;
  f.has_tsn = true;
  f.is_commit = true;
  f.is_dml = true;
  f.vclock = {0, 9, 3};
  // 1500 ms becomes 1,500,000,000 in waltimestamp, and 42 ns stays 42, so both timestamps come out
  // in nanoseconds.
  f.wal_timestamp = sdk::Time(std::chrono::milliseconds(1500));
  f.replica_timestamp = sdk::Time(std::chrono::nanoseconds(42));
  f.pk = Arr({V(1)});
  f.update_base_index = 1;
  sdk::Operation op;
  op.Operator = "=";
  op.FieldNumber = 3;
  op.Value = msgpack::Value::Str("x");
  f.updates = {op};
  auto e = SDKEvent2PBEvent(sdk::CDCEvent(f), schema.Spaces, schema.SpacesByID);
  ASSERT_TRUE(e.ok()) << e.error().ToString();
  EXPECT_EQ(e->replicasetuuid(), kRs);
  EXPECT_EQ(e->instanceuuid(), "inst");
  EXPECT_EQ(e->replicauuid(), "repl");
  EXPECT_EQ(e->lsn(), int64_t{1} << 40);
  EXPECT_EQ(e->startlsn(), int64_t{1} << 40);
  EXPECT_EQ(e->tsn(), 7);
  EXPECT_TRUE(e->hastsn());
  EXPECT_TRUE(e->iscommit());
  EXPECT_TRUE(e->isdml());
  EXPECT_EQ(std::vector<uint64_t>(e->vclock().begin(), e->vclock().end()), (std::vector<uint64_t>{0, 9, 3}));
  EXPECT_EQ(e->waltimestamp(), 1'500'000'000);
  EXPECT_EQ(e->replicatimestamp(), 42);
  EXPECT_EQ(e->spaceid(), 512);
  EXPECT_EQ(e->pk(), Arr({V(1)}));
  EXPECT_EQ(e->updatebaseindex(), 1u);
  // An UPDATE event with no row has no bucket id, so it reads -1.
  EXPECT_EQ(e->bucketid(), -1);
  // One map of nine entries; the field number as the row gave it, the four
  // integers in their 9-byte form.
  auto i64 = [](int64_t v) { return P([&](testsupport::Packer& pk) { pk.pack_fix_int64(v); }); };
  const std::string want =
      Arr({testsupport::Map({{Str("Operator"), Str("=")},
                         {Str("FieldType"), i64(0)},
                         {Str("FieldNumber"), i64(3)},
                         {Str("FieldString"), Str("")},
                         {Str("Value"), Str("x")},
                         {Str("Position"), i64(0)},
                         {Str("PositionExist"), V(false)},
                         {Str("Offset"), i64(0)},
                         {Str("OffsetExist"), V(false)}})});
  EXPECT_EQ(e->updates(), want);

  // Rows without operations carry MessagePack nil.
  auto insert = SDKEvent2PBEvent(Row("INSERT", 512, "users", Arr({V(1), V(2), Str("a")})), schema.Spaces,
                                 schema.SpacesByID);
  ASSERT_TRUE(insert.ok());
  // The result is a single byte, 0xc0, rather than an empty string.
  EXPECT_EQ(insert->updates(), std::string(1, '\xc0'));
}

TEST(EventConversion, EmptyEvents) {
  // EventIsEmpty is true for a null pointer, for an event with an empty type and for a default
  // event with no replica set. A filled-in INSERT is not empty.
  EXPECT_TRUE(EventIsEmpty(nullptr));
  // The cast passes the event through its base Event type, the type EventIsEmpty is called with.
  EXPECT_TRUE(EventIsEmpty(&static_cast<const sdk::Event&>(Row("", 512, "users"))));
  sdk::CDCEvent no_rs;
  EXPECT_TRUE(EventIsEmpty(&no_rs));
  sdk::CDCEvent ok = Row("INSERT", 512, "users");
  EXPECT_FALSE(EventIsEmpty(&ok));
}

}  // namespace
}  // namespace gxr::utils
