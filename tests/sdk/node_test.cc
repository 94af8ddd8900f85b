// Building change events from the replica driver's records.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connector/extensions.h"
#include "connector/schema.h"
#include "log/kv.h"
#include "msgpack/decoder.h"
#include "replica/record.h"
#include "replica/requests/request.h"
#include "sdk/internal/node.h"
#include "tests/support/pack_util.h"

namespace gxr::sdk {
namespace {

using namespace gxr::testsupport;
namespace rq = replica::requests;
using msgpack::Value;

// Builds a schema of two spaces, 511 named "_system" and 512 named "tester", each with field 0
// "id" (unsigned) and field 1 "name" (string), registered both by number and by name. The tests
// expect events of 512 to count as DML and those of 511 not to.
std::shared_ptr<const korvel::Schema> TestSchema() {
  std::vector<korvel::Space> spaces;
  for (uint32_t id : {511u, 512u}) {
    korvel::Space s;
    s.id = id;
    s.name = id == 512 ? "tester" : "_system";
    s.fields_count = 2;
    s.fields_by_id[0] = korvel::Field{0, "id", "unsigned"};
    s.fields_by_id[1] = korvel::Field{1, "name", "string"};
    s.fields["id"] = s.fields_by_id[0];
    s.fields["name"] = s.fields_by_id[1];
    spaces.push_back(s);
  }
  // EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's ASSERT macros can only be used in
  // functions that return void.
  auto schema = korvel::Schema::Build(std::move(spaces), {});
  EXPECT_TRUE(schema.ok());
  return *schema;
}

class NodeTest : public ::testing::Test {
 protected:
  // Extensions are registered before any record is converted or any tuple decoded. gtest builds a
  // fresh fixture for each test, so every test starts with an empty handler_ and a node that has
  // instance "instance-1" and the test schema.
  void SetUp() override {
    korvel::RegisterExtensions();
    node_.InstanceUUID = "instance-1";
    node_.Schema = TestSchema();
    // The logger writes into handler_, so Warnings() reads back exactly what convertRecord logged
    // during the current test.
    node_.logger = log::KvLogger(handler_);
  }

  // Wraps a request in a record whose header marks the code, replica 1, LSN 42, TSN 40 and WAL
  // time 1.5 s as present. Every *Exist flag is set so the event reads these values rather than
  // defaults. Flags are left unset, which SpacesAndFlags relies on to get a record that is not a
  // commit.
  replica::Record MakeRecord(std::unique_ptr<rq::Request> req) {
    replica::Record r;
    // The header code is taken from the request itself, so it always matches the request's type.
    r.Header.Code = req->Code();
    r.Header.CodeExist = true;
    r.Header.ReplicaID = 1;
    r.Header.ReplicaIDExist = true;
    r.Header.Lsn = 42;
    r.Header.LsnExist = true;
    r.Header.Tsn = 40;
    r.Header.TsnExist = true;
    r.Header.Timestamp = 1.5;
    r.Header.TimestampExist = true;
    r.Request = std::move(req);
    // Component 1 of the vclock is set to 42; the event reports it as {0, 42}, with index 0 left
    // for the local component.
    EXPECT_TRUE(r.Vclock.Set(1, 42).ok());
    r.ReplicaUUID = "replica-1";
    r.ReplicasetUUID = "rs-1";
    // The replica time is 7 s after the epoch, kept distinct from the 1.5 s WAL time so the test
    // can tell the two apart.
    r.Timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(7));
    return r;
  }

  // Returns a copy of every record logged so far, in the order it was logged.
  std::vector<log::KvRecord> Warnings() const { return handler_->Records(); }

  std::shared_ptr<log::RecordingKvHandler> handler_ = std::make_shared<log::RecordingKvHandler>();
  KLNode node_;
};

// Converts one record of each data kind into space 512 through the same node, checking which of
// the tuple, key, index and operations each event keeps. No warnings are expected from any of
// them.
TEST_F(NodeTest, DataRowsOfEveryKind) {
  const std::string tuple = Arr({V(1), Str("a")});
  const std::string key = Arr({V(1)});

  auto ins = std::make_unique<rq::Insert>();
  ins->Space = 512;
  ins->Tuple = tuple;
  CDCEvent e = node_.convertRecord(MakeRecord(std::move(ins)));
  EXPECT_EQ(e.Type(), "INSERT");
  EXPECT_EQ(e.After(), tuple);
  // An insert sends no key, so its PK stays empty.
  EXPECT_TRUE(e.PK().empty());
  EXPECT_TRUE(e.IsDML());
  EXPECT_EQ(e.SpaceName(), "tester");
  // Shared with the connection's schema, not copied per row.
  ASSERT_NE(e.fields().space_schema, nullptr);
  EXPECT_EQ(e.fields().space_schema.get(), &node_.Schema->spaces_by_id.at(512)->fields_by_id);
  EXPECT_EQ(e.LSN(), 42u);
  // For a single-row record, StartLSN equals the LSN: both are 42.
  EXPECT_EQ(e.StartLSN(), 42u);
  EXPECT_EQ(e.TSN(), 40u);
  EXPECT_TRUE(e.HasTSN());
  EXPECT_EQ(e.InstanceUUID(), "instance-1");
  EXPECT_EQ(e.ReplicaUUID(), "replica-1");
  EXPECT_EQ(e.ReplicasetUUID(), "rs-1");
  EXPECT_EQ(e.VClock(), (VClock{0, 42}));
  EXPECT_EQ(e.ReplicaTimestamp().time_since_epoch(), std::chrono::seconds(7));
  // The SDK timestamp is taken at conversion time, so the test only checks that it has been set.
  EXPECT_NE(e.SDKTimestamp(), Time{});
  // The WAL time keeps its fraction: 1.5 s after the epoch.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(e.WALTimestamp().time_since_epoch()).count(),
            1'500'000'000);
  // Decoding names the tuple's positions through the space schema: position 1 is "name", so it
  // maps to "a".
  auto m = e.DecodeAfter2Map();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("name"), Value("a"));

  auto rep = std::make_unique<rq::Replace>();
  rep->Space = 512;
  rep->Tuple = tuple;
  rep->OldTuple = key;
  e = node_.convertRecord(MakeRecord(std::move(rep)));
  EXPECT_EQ(e.Type(), "REPLACE");
  EXPECT_EQ(e.After(), tuple);
  EXPECT_TRUE(e.Before().empty());  // the old tuple is not kept

  auto del = std::make_unique<rq::Delete>();
  del->Space = 512;
  // The delete's index id, 2, is kept and read back as DeleteIndex.
  del->Index = 2;
  del->Key = key;
  e = node_.convertRecord(MakeRecord(std::move(del)));
  EXPECT_EQ(e.Type(), "DELETE");
  EXPECT_EQ(e.PK(), key);
  EXPECT_EQ(e.DeleteIndex(), 2u);
  EXPECT_TRUE(e.After().empty());

  auto upd = std::make_unique<rq::Update>();
  upd->Space = 512;
  upd->Index = 3;
  // With IndexBase 1, field numbers count from 1, so FieldNumber 2 names field id 1, which is
  // "name". DecodeUpdates2Map below shows this mapping.
  upd->IndexBase = 1;
  upd->Key = key;
  rq::Operation op;
  op.Operator = ":";
  op.FieldNumber = 2;
  op.Value = Value("xy");
  op.Position = 1;
  op.PositionExist = true;
  op.Offset = 2;
  op.OffsetExist = true;
  upd->Tuple = {op};
  e = node_.convertRecord(MakeRecord(std::move(upd)));
  EXPECT_EQ(e.Type(), "UPDATE");
  EXPECT_EQ(e.PK(), key);
  EXPECT_EQ(e.UpdateBaseIndex(), 1u);
  EXPECT_EQ(e.DeleteIndex(), 0u);  // the index id of an update is not kept
  ASSERT_EQ(e.Updates().size(), 1u);
  const Operation& got = e.Updates()[0];
  EXPECT_EQ(got.Operator, ":");
  // A field given by number in the request becomes kFieldByNumber in the event, and the position
  // and offset are carried over together with their Exist flags.
  EXPECT_EQ(got.FieldType, kFieldByNumber);
  EXPECT_EQ(got.FieldNumber, 2);
  EXPECT_EQ(got.Value, Value("xy"));
  EXPECT_EQ(got.Position, 1);
  EXPECT_TRUE(got.PositionExist);
  EXPECT_EQ(got.Offset, 2);
  EXPECT_TRUE(got.OffsetExist);
  EXPECT_EQ(e.DecodeUpdates2Map(), (UpdateMap{{"name", {":", "xy"}}}));

  auto ups = std::make_unique<rq::Upsert>();
  ups->Space = 512;
  ups->Tuple = tuple;
  rq::Operation plus;
  plus.Operator = "+";
  // A field given by name becomes kFieldByName in the event and keeps its string "id".
  plus.FieldType = rq::FieldType::kString;
  plus.FieldString = "id";
  plus.Value = Value(1);
  ups->Ops = {plus};
  e = node_.convertRecord(MakeRecord(std::move(ups)));
  EXPECT_EQ(e.Type(), "UPSERT");
  EXPECT_EQ(e.After(), tuple);
  ASSERT_EQ(e.Updates().size(), 1u);
  EXPECT_EQ(e.Updates()[0].FieldType, kFieldByName);
  EXPECT_EQ(e.Updates()[0].FieldString, "id");

  EXPECT_TRUE(Warnings().empty());
}

// A source writes upsert operations with field numbers based at 1, as it
// does update operations; the base comes from the row and names the field.
TEST_F(NodeTest, UpsertOperationsKeepTheirIndexBase) {
  // The upsert body is raw msgpack decoded by the request parser, so the index base reaches the
  // event exactly as the parser reads it rather than being set by hand. With base 1, operation "+
  // 1 3" names field id 0, "id", and "= 2 b" names field id 1, "name".
  const std::string body = Map({{V(0x10), V(512)},
                                {V(0x15), V(1)},
                                {V(0x21), Arr({V(1), Str("a")})},
                                {V(0x28), Arr({Arr({Str("+"), V(1), V(3)}), Arr({Str("="), V(2), Str("b")})})}});
  msgpack::Decoder dec(body);
  auto req = rq::NewRequest(rq::Code::kUpsert, dec);
  ASSERT_TRUE(req.ok()) << req.error().ToString();
  // NewRequest returns a result, and std::move(req).value() moves the request pointer out of it
  // into the record.
  CDCEvent e = node_.convertRecord(MakeRecord(std::move(req).value()));
  EXPECT_EQ(e.Type(), "UPSERT");
  EXPECT_EQ(e.UpdateBaseIndex(), 1u);
  const UpdateMap m = e.DecodeUpdates2Map();
  std::vector<std::string> names;
  // Each entry is flattened to "name op value" so the whole map can be compared as one vector, in
  // the map's iteration order.
  for (const auto& [name, op] : m) names.push_back(name + " " + op.Op + " " + op.Value.ToString());
  EXPECT_EQ(names, (std::vector<std::string>{"id + 3", "name = b"}));
}

// A Nop becomes an "UNKNOWN" event with no space and logs one warning carrying its code. Each of
// the four raft control requests then produces an event with an empty type and no space.
TEST_F(NodeTest, NopAndControlRows) {
  CDCEvent nop = node_.convertRecord(MakeRecord(std::make_unique<rq::Nop>()));
  EXPECT_EQ(nop.Type(), "UNKNOWN");
  EXPECT_EQ(nop.SpaceID(), 0u);
  EXPECT_EQ(nop.SpaceName(), "");
  EXPECT_FALSE(nop.IsDML());
  auto w = Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, log::Level::kWarn);
  EXPECT_EQ(w[0].msg, "got record with unsupported code");
  ASSERT_EQ(w[0].fields.size(), 1u);
  EXPECT_EQ(w[0].fields[0].key, "code");
  // The "code" field holds an int64, here 12, the value the Nop request reports as its code.
  EXPECT_EQ(std::get<int64_t>(w[0].fields[0].value), 12);

  std::vector<std::unique_ptr<rq::Request>> control;
  control.push_back(std::make_unique<rq::RaftPromote>());
  control.push_back(std::make_unique<rq::RaftDemote>());
  control.push_back(std::make_unique<rq::RaftConfirm>());
  control.push_back(std::make_unique<rq::RaftRollback>());
  for (auto& req : control) {
    // Names the request kind in any failure message raised inside the loop.
    SCOPED_TRACE(rq::ToString(req->Code()));
    CDCEvent e = node_.convertRecord(MakeRecord(std::move(req)));
    EXPECT_EQ(e.Type(), "");
    EXPECT_EQ(e.SpaceID(), 0u);
  }
  // One warning from the Nop plus one for each of the four control requests makes five.
  EXPECT_EQ(Warnings().size(), 5u);
}

TEST_F(NodeTest, SpacesAndFlags) {
  // Builds an insert record of the same two-field tuple into any space id.
  auto in_space = [&](uint64_t space) {
    auto ins = std::make_unique<rq::Insert>();
    ins->Space = space;
    ins->Tuple = Arr({V(1), Str("a")});
    return MakeRecord(std::move(ins));
  };
  EXPECT_TRUE(node_.convertRecord(in_space(512)).IsDML());
  CDCEvent sys = node_.convertRecord(in_space(511));
  // Space 511 is in the schema and its name is filled in, but its events are not counted as DML.
  EXPECT_FALSE(sys.IsDML());
  EXPECT_EQ(sys.SpaceName(), "_system");
  EXPECT_TRUE(Warnings().empty());

  // A space the schema lacks: no name, no fields, one warning.
  CDCEvent missing = node_.convertRecord(in_space(600));
  // A space missing from the schema still counts as DML; only its name and schema pointer are left
  // empty.
  EXPECT_TRUE(missing.IsDML());
  EXPECT_EQ(missing.SpaceName(), "");
  EXPECT_EQ(missing.fields().space_schema, nullptr);
  auto w = Warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].msg, "cant find schema for space");
  ASSERT_EQ(w[0].fields.size(), 2u);
  EXPECT_EQ(w[0].fields[0].key, "spaceID");
  EXPECT_EQ(std::get<uint64_t>(w[0].fields[0].value), 600u);
  EXPECT_EQ(w[0].fields[1].key, "instanceUUID");
  auto m = missing.DecodeAfter2Map();
  ASSERT_TRUE(m.ok());
  // Without a space schema, fields are named by position as "unknown_field_0", "unknown_field_1"
  // and so on, and the unsigned 1 decodes as an Int64.
  EXPECT_EQ(m->at("unknown_field_0"), Value::Int64(1));
  EXPECT_EQ(m->at("unknown_field_1"), Value("a"));

  // The commit flag comes from the header's flags only when they are there.
  replica::Record committed = in_space(512);
  // kFlagCommit gives a commit; kFlagWaitSync alone does not; and a record whose FlagsExist stays
  // false, as in_space makes it, is never a commit.
  committed.Header.Flags = replica::kFlagCommit;
  committed.Header.FlagsExist = true;
  EXPECT_TRUE(node_.convertRecord(std::move(committed)).IsCommit());
  replica::Record open = in_space(512);
  open.Header.Flags = replica::kFlagWaitSync;
  open.Header.FlagsExist = true;
  EXPECT_FALSE(node_.convertRecord(std::move(open)).IsCommit());
  EXPECT_FALSE(node_.convertRecord(in_space(512)).IsCommit());

  // Nothing is logged and nothing fails without a logger.
  KLNode quiet;
  quiet.InstanceUUID = "q";
  EXPECT_EQ(quiet.convertRecord(in_space(600)).SpaceName(), "");
}

// The event holds its own shared reference to the space's field table, so it can still decode
// names after the node drops its schema.
TEST_F(NodeTest, EventOutlivesTheSchemaItRefersTo) {
  auto ins = std::make_unique<rq::Insert>();
  ins->Space = 512;
  ins->Tuple = Arr({V(1), Str("a")});
  CDCEvent e = node_.convertRecord(MakeRecord(std::move(ins)));
  // This drops the node's reference; if the event kept only a raw pointer, the decoding below
  // would read a table that had been freed.
  node_.Schema.reset();  // the connection's schema goes away
  auto m = e.DecodeAfter2Map();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("id"), Value::Int64(1));
}

}  // namespace
}  // namespace gxr::sdk
