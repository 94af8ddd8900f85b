// Rebuild of change events from wire events.
#include "src/internal/utils/event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/pack_util.h"

namespace gxr::utils {
namespace {

using testsupport::Arr;
using testsupport::Map;
using testsupport::Nil;
using testsupport::Str;
using testsupport::V;

Schema TwoFieldSchema() {
  klpusher::schema::Space s;
  s.Name = "accounts";
  s.Id = 512;
  s.Fields = std::map<std::string, klpusher::schema::Field>{
      {"id", {"id", "unsigned", false, 0}},
      {"name", {"name", "string", true, 1}},
  };
  return {{"accounts", s}};
}

gxr::Event Wire(gxr::EventType type) {
  gxr::Event ev;
  ev.set_eventtype(type);
  ev.set_spacename("accounts");
  ev.set_replicasetuuid("rs-1");
  ev.set_updates(Nil());
  return ev;
}

// One operation in the map form the gateway sends.
std::string OpMap(const std::string& op, int64_t type, int64_t number, const std::string& name,
                  const std::string& value) {
  return Map({{Str("Operator"), Str(op)},
              {Str("FieldType"), V(type)},
              {Str("FieldNumber"), V(number)},
              {Str("FieldString"), Str(name)},
              {Str("Value"), value},
              {Str("Position"), V(0)},
              {Str("PositionExist"), V(false)},
              {Str("Offset"), V(0)},
              {Str("OffsetExist"), V(false)}});
}

// Each row checks only the message of the first check that fails, so the order of rows follows the
// order in which NewEvent refuses an event.
TEST(NewEventTest, RefusalsInOrder) {
  struct Case {
    gxr::EventType type;
    std::string space;
    std::string updates;
    std::string want;
  };
  // NOP and UNKNOWN have messages of their own. VCLOCK, TRUNCATE and the unnamed value 42 all fail
  // in getVEVUVIEventType, which prints the type's name, or its number when it has no name.
  const std::vector<Case> cases = {
      // The type is checked before the space: the space is unknown here too.
      {gxr::NOP, "nope", Nil(), "NOP event"},
      {gxr::UNKNOWN, "nope", Nil(), "Unknown event type"},
      {gxr::VCLOCK, "nope", Nil(), "getVEVUVIEventType: Wrong event type: VCLOCK"},
      {gxr::TRUNCATE, "accounts", Nil(), "getVEVUVIEventType: Wrong event type: TRUNCATE"},
      {static_cast<gxr::EventType>(42), "accounts", Nil(), "getVEVUVIEventType: Wrong event type: 42"},
      {gxr::INSERT, "nope", Nil(), "space nope not found in schema"},
  };
  for (const Case& c : cases) {
    gxr::Event ev = Wire(c.type);
    ev.set_spacename(c.space);
    ev.set_updates(c.updates);
    Result<sdk::CDCEvent> r = NewEvent(ev, TwoFieldSchema());
    // The expected text is streamed so that a failure says which row passed when it should have
    // failed.
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // An empty Updates field is not the nil list.
  gxr::Event ev = Wire(gxr::INSERT);
  // An empty byte string is not valid MessagePack, so decoding fails instead of giving an empty
  // list.
  ev.set_updates("");
  Result<sdk::CDCEvent> r = NewEvent(ev, TwoFieldSchema());
  ASSERT_FALSE(r.ok());
  // rfind with start 0 returns 0 only for a prefix, so the decoder's own detail after the colon is
  // not pinned.
  EXPECT_EQ(r.error().message().rfind("failed to decode updates: ", 0), 0u) << r.error().message();
}

// Sets every wire field to a distinct value and checks that each one reaches the matching CDCEvent
// accessor unchanged, or which value replaces it.
TEST(NewEventTest, RebuildsEveryField) {
  gxr::Event ev = Wire(gxr::UPDATE);
  ev.set_instanceuuid("inst");
  ev.set_replicauuid("replica");
  ev.set_issnap(true);
  ev.set_isresharding(true);
  ev.set_isdml(true);
  ev.set_isddl(true);
  ev.set_isextwal(true);
  ev.set_instanceid(3);
  ev.set_lsn(100);
  ev.set_tsn(98);
  ev.set_hastsn(true);
  ev.set_startlsn(55);  // not kept: StartLSN is the LSN
  ev.set_iscommit(true);
  ev.add_vclock(0);
  ev.add_vclock(100);
  // These are nanoseconds since the epoch, and the check below expects the same count back with no
  // loss of precision.
  ev.set_waltimestamp(1'700'000'000'123'456'789);
  // ReplicaTimestamp is set but not checked. SDKTimestamp below stays the default Time and does
  // not come from it.
  ev.set_replicatimestamp(1'700'000'001'000'000'000);
  ev.set_spaceid(512);
  ev.set_pk(Arr({V(7)}));
  ev.set_updatebaseindex(1);
  ev.set_deleteindex(2);
  // The first operation names its field only by number 2, with an empty FieldString. The second
  // names "id" by FieldString, with number 0.
  ev.set_updates(Arr({OpMap("=", 0, 2, "", Str("x")), OpMap("+", 1, 0, "id", V(3))}));
  ev.set_before(Arr({V(1)}));
  ev.set_after(Arr({V(2)}));
  ev.set_bucketid(9);

  Result<sdk::CDCEvent> r = NewEvent(ev, TwoFieldSchema());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const sdk::CDCEvent& e = *r;
  EXPECT_EQ(e.LSN(), 100u);
  // Checks the LSN of 100, not the 55 that was set as StartLSN.
  EXPECT_EQ(e.StartLSN(), 100u);
  EXPECT_EQ(e.TSN(), 98u);
  EXPECT_TRUE(e.HasTSN());
  EXPECT_EQ(e.InstanceID(), 3u);
  EXPECT_EQ(e.InstanceUUID(), "inst");
  EXPECT_EQ(e.ReplicaUUID(), "replica");
  EXPECT_EQ(e.ReplicasetUUID(), "rs-1");
  EXPECT_EQ(e.Type(), "UPDATE");
  EXPECT_TRUE(e.IsSnap() && e.IsResharding() && e.IsDML() && e.IsDDL() && e.IsExtWAL() && e.IsCommit());
  // IsMaster stays false even with every other flag set to true.
  EXPECT_FALSE(e.IsMaster());
  EXPECT_EQ(e.VClock(), (sdk::VClock{0, 100}));
  EXPECT_EQ(e.WALTimestamp().time_since_epoch(), std::chrono::nanoseconds(1'700'000'000'123'456'789));
  EXPECT_EQ(e.SDKTimestamp(), sdk::Time{});
  EXPECT_EQ(e.SpaceID(), 512u);
  EXPECT_EQ(e.SpaceName(), "accounts");
  EXPECT_EQ(e.PK(), Arr({V(7)}));
  EXPECT_EQ(e.UpdateBaseIndex(), 1u);
  EXPECT_EQ(e.DeleteIndex(), 2u);
  EXPECT_EQ(e.Before(), Arr({V(1)}));
  EXPECT_EQ(e.After(), Arr({V(2)}));
  EXPECT_FALSE(e.Error().has_value());
  ASSERT_EQ(e.Updates().size(), 2u);
  // FieldString is copied into the rebuilt operation as it is.
  EXPECT_EQ(e.Updates()[1].FieldString, "id");
  // The field map is keyed by position: number 2 with base 1 names "name".
  sdk::UpdateMap m = e.DecodeUpdates2Map();
  EXPECT_EQ(m.at("name"), (sdk::UpdateOperation{"=", msgpack::Value("x")}));
  // The second operation takes its key from its FieldString "id", not from its number.
  EXPECT_EQ(m.at("id").Op, "+");
  // The PK was packed as a one-element array, so the decoded tuple has one element.
  Result<sdk::Tuple> key = e.DecodePK2Tuple();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 1u);
}

// Wire leaves Updates as the packed nil, which becomes an empty list and not an error.
TEST(NewEventTest, NilUpdatesGiveAnEmptyList) {
  Result<sdk::CDCEvent> r = NewEvent(Wire(gxr::INSERT), TwoFieldSchema());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Updates().empty());
  EXPECT_EQ(r->Type(), "INSERT");
}

// String writes the record as JSON. Byte fields such as pk are base64 text, spaceName is under
// "Name", lsn is written as "StartLSN", and keys come out sorted.
TEST(GXREventTest, StringIsJsonWithBase64Bytes) {
  GXREvent::Fields f;
  f.spaceName = "accounts";
  f.pk = "\x91\x07";
  f.lsn = 4;
  const std::string s = GXREvent(f).String();
  EXPECT_NE(s.find("\"Name\":\"accounts\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"PK\":\"kQc=\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"StartLSN\":4"), std::string::npos) << s;
  // After and Before are both written even though neither was set, and "After" sorts first.
  EXPECT_LT(s.find("\"After\""), s.find("\"Before\"")) << s;  // sorted keys
}

// The record only carries a wire event into ConvertEvent: its decoders
// must not decode (and so cannot fail) whatever bytes it holds.
TEST(GXREventTest, DecodersAnswerNothing) {
  GXREvent::Fields f;
  f.pk = "\x91\x07";
  f.after = "\x92\x07\xa1x";
  f.rawUpdates = "\xc1";  // not MessagePack at all
  // One default update entry is present, yet both update decoders below still answer empty.
  f.updates.resize(1);
  const GXREvent e(f);
  Result<sdk::Tuple> pk = e.DecodePK2Tuple();
  Result<sdk::Tuple> after = e.DecodeAfter2Tuple();
  Result<sdk::TupleMap> after_map = e.DecodeAfter2Map();
  Result<std::vector<sdk::Tuple>> updates = e.DecodeUpdates2Tuples();
  // All four decoders succeed even though rawUpdates cannot be parsed.
  ASSERT_TRUE(pk.ok() && after.ok() && after_map.ok() && updates.ok());
  EXPECT_TRUE(pk->empty());
  EXPECT_TRUE(after->empty());
  EXPECT_TRUE(after_map->empty());
  EXPECT_TRUE(updates->empty());
  EXPECT_TRUE(e.DecodeUpdates2Map().empty());
  EXPECT_FALSE(e.Error().has_value());
}

}  // namespace
}  // namespace gxr::utils
