/*
 * Tests request decoding: NewRequest picks a request type by code and fills it from a body map
 * held in a msgpack decoder, and Operation decodes the update and upsert operation arrays. Bodies
 * are built with the pack helpers, and results are checked through typed fields (via dynamic_cast)
 * and through String(), which shows which optional parts were set. Other tests cover unknown
 * codes, unknown keys, malformed or truncated bodies, and keeping the operand bytes exactly as
 * they were written. Decoded bytes are also checked to stay valid after the source buffer is
 * overwritten.
 */
#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "msgpack/decoder.h"
#include "replica/requests/request.h"
#include "tests/support/pack_util.h"

namespace gxr::replica::requests {
namespace {

using namespace gxr::testsupport;

// Each call decodes from a fresh decoder over the body, so tests cannot share a read position.
Result<std::unique_ptr<Request>> Decode(Code code, const std::string& body) {
  msgpack::Decoder dec(body);
  return NewRequest(code, dec);
}

// A wrong type or a failed decode records a test failure, but the dereference still follows, so
// callers check ok() first where that matters.
template <class T>
const T& As(const Result<std::unique_ptr<Request>>& r) {
  EXPECT_TRUE(r.ok()) << r.error().ToString();
  const T* t = dynamic_cast<const T*>(r->get());
  EXPECT_NE(t, nullptr);
  return *t;
}

const std::string kTuple = Arr({V(1), V("a")});
const std::string kKey = Arr({V(1)});
const std::string kOld = Arr({V(1), V("old")});
const std::string kNew = Arr({V(1), V("new")});

// Unnamed codes print as Code(n) with their signed value, negative values included.
TEST(CodeTest, Names) {
  EXPECT_EQ(ToString(Code::kOk), "Ok");
  EXPECT_EQ(ToString(Code::kUpsert), "Upsert");
  EXPECT_EQ(ToString(Code::kRaftRollback), "RaftRollback");
  EXPECT_EQ(ToString(static_cast<Code>(1)), "Code(1)");
  EXPECT_EQ(ToString(static_cast<Code>(-5)), "Code(-5)");
}

// kOk is a known code but has no request form, so its message differs from the one for an unlisted
// code such as 7.
TEST(NewRequestTest, UnknownCodes) {
  auto ok = Decode(Code::kOk, Body({}));
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().ToString(), "it is impossible to parse BXP_OK request");
  auto seven = Decode(static_cast<Code>(7), Body({}));
  ASSERT_FALSE(seven.ok());
  EXPECT_EQ(seven.error().ToString(), "unknown request 7");
}

TEST(NewRequestTest, NopIgnoresItsBody) {
  // An empty body, bytes that are not a valid body, and a map of any content are all accepted,
  // because Nop reads none of them.
  for (const std::string& body : {std::string(), std::string("\xc1\xff"), Body({{0x10, V(1)}})}) {
    auto r = Decode(Code::kNop, body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->Code(), Code::kNop);
    EXPECT_EQ((*r)->String(), "Nop{}");
  }
}

TEST(NewRequestTest, DataRows) {
  // An insert ignores the old-tuple entry: String shows only Space and Tuple. Tuple bytes print as
  // decimal byte values.
  const auto ins = Decode(Code::kInsert, Body({{0x10, V(512)}, {0x21, kTuple}, {0x2c, kOld}}));
  EXPECT_EQ(As<Insert>(ins).Space, 512u);
  EXPECT_EQ(As<Insert>(ins).Tuple, kTuple);
  EXPECT_EQ((*ins)->String(), "Insert{Space: 512, Tuple: [146 1 161 97]}");

  // The keys here come in another order than in the insert above, and the result is the same.
  const auto rep = Decode(Code::kReplace, Body({{0x21, kTuple}, {0x10, V(513)}, {0x2c, kOld}}));
  EXPECT_EQ(As<Replace>(rep).Space, 513u);
  EXPECT_EQ(As<Replace>(rep).Tuple, kTuple);
  EXPECT_EQ(As<Replace>(rep).OldTuple, kOld);
  EXPECT_EQ((*rep)->String(),
            "Replace{Space: 513, Tuple: [146 1 161 97], OldTuple: [146 1 163 111 108 100]}");
  // Without an old tuple, Replace's String omits the OldTuple part entirely.
  const auto rep2 = Decode(Code::kReplace, Body({{0x21, kTuple}, {0x10, V(513)}}));
  EXPECT_EQ((*rep2)->String(), "Replace{Space: 513, Tuple: [146 1 161 97]}");

  // Index is read for delete; when it is absent it defaults to 0, and OldTuple then appears in
  // String only when given.
  const auto del = Decode(Code::kDelete, Body({{0x10, V(600)}, {0x11, V(2)}, {0x20, kKey}}));
  EXPECT_EQ(As<Delete>(del).Index, 2u);
  EXPECT_EQ(As<Delete>(del).Key, kKey);
  EXPECT_TRUE(As<Delete>(del).OldTuple.empty());
  EXPECT_EQ((*del)->String(), "Delete{Space: 600, Index: 2, Key: [145 1]}");
  const auto del2 =
      Decode(Code::kDelete, Body({{0x10, V(600)}, {0x20, kKey}, {0x2c, kOld}}));
  EXPECT_EQ((*del2)->String(),
            "Delete{Space: 600, Index: 0, Key: [145 1], OldTuple: [146 1 163 111 108 100]}");

  // Update carries Key plus an operation list, and both old and new tuples are printed when
  // present.
  const auto upd = Decode(Code::kUpdate, Body({{0x10, V(512)},
                                                {0x11, V(1)},
                                                {0x15, V(1)},
                                                {0x20, kKey},
                                                {0x21, Arr({Arr({V("="), V(2), V(5)})})},
                                                {0x2c, kOld},
                                                {0x2d, kNew}}));
  const Update& u = As<Update>(upd);
  EXPECT_EQ(u.IndexBase, 1u);
  ASSERT_EQ(u.Tuple.size(), 1u);
  EXPECT_EQ(u.OldTuple, kOld);
  EXPECT_EQ(u.NewTuple, kNew);
  EXPECT_EQ((*upd)->String(),
            "Update{Space: 512, Index: 1, IndexBase: 1, Key: [145 1], Tuple: [Operation{Operator: =, "
            "FieldNumber: 2, Value: 5}], OldTuple: [146 1 163 111 108 100], NewTuple: [146 1 163 110 "
            "101 119]}");
  const auto upd2 =
      Decode(Code::kUpdate, Body({{0x10, V(512)}, {0x20, kKey}, {0x21, Arr({})}}));
  EXPECT_TRUE(As<Update>(upd2).Tuple.empty());  // an empty operation list is valid
  EXPECT_EQ((*upd2)->String(),
            "Update{Space: 512, Index: 0, IndexBase: 0, Key: [145 1], Tuple: []}");

  const auto ups = Decode(Code::kUpsert, Body({{0x10, V(512)},
                                                {0x15, V(1)},
                                                {0x21, kTuple},
                                                {0x28, Arr({Arr({V("+"), V(1), V(3)}),
                                                            Arr({V("#"), V(2)})})}}));
  const Upsert& s = As<Upsert>(ups);
  ASSERT_EQ(s.Ops.size(), 2u);
  EXPECT_EQ(s.IndexBase, 1u);
  EXPECT_EQ((*ups)->String(),
            "Upsert{Space: 512, Tuple: [146 1 161 97], Ops: [Operation{Operator: +, FieldNumber: 1, "
            "Value: 3} Operation{Operator: #, FieldNumber: 2}]}");
  const auto ups_nil =
      Decode(Code::kUpsert, Body({{0x10, V(512)}, {0x21, kTuple}, {0x28, Nil()}, {0x2d, kNew}}));
  EXPECT_TRUE(As<Upsert>(ups_nil).Ops.empty());  // nil is an empty list
  EXPECT_EQ((*ups_nil)->String(),
            "Upsert{Space: 512, Tuple: [146 1 161 97], Ops: [], OldTuple: [], NewTuple: [146 1 163 "
            "110 101 119]}");
}

TEST(NewRequestTest, ControlRows) {
  // Missing numeric fields default to 0: the demote below has no term and prints Term: 0.
  const auto pro =
      Decode(Code::kRaftPromote, Body({{0x02, V(1)}, {0x03, V(77)}, {0x53, V(3)}}));
  EXPECT_EQ((*pro)->String(), "RaftPromote{ReplicaID: 1, Lsn: 77, Term: 3}");
  const auto dem = Decode(Code::kRaftDemote, Body({{0x03, V(8)}, {0x02, V(2)}}));
  EXPECT_EQ((*dem)->String(), "RaftDemote{ReplicaID: 2, Lsn: 8, Term: 0}");
  // Confirm and rollback never print a Term: the rollback below carries one and its String still
  // has none.
  const auto con = Decode(Code::kRaftConfirm, Body({{0x02, V(1)}, {0x03, V(9)}}));
  EXPECT_EQ(As<RaftConfirm>(con).Lsn, 9u);
  EXPECT_EQ((*con)->String(), "RaftConfirm{ReplicaID: 1, Lsn: 9}");
  const auto rol = Decode(Code::kRaftRollback, Body({{0x02, V(4)}, {0x03, V(10)}, {0x53, V(1)}}));
  EXPECT_EQ((*rol)->String(), "RaftRollback{ReplicaID: 4, Lsn: 10}");
}

// Every kind with a complete body; an unknown key in front or at the end
// must not change the result.
TEST(NewRequestTest, UnknownKeysAreSkipped) {
  // Each body is complete for its code, so the plain decode is the reference that both variants
  // must match exactly.
  const std::vector<std::pair<Code, std::vector<std::pair<uint64_t, std::string>>>> rows = {
      {Code::kInsert, {{0x10, V(512)}, {0x21, kTuple}}},
      {Code::kReplace, {{0x10, V(512)}, {0x21, kTuple}, {0x2c, kOld}}},
      {Code::kDelete, {{0x10, V(512)}, {0x11, V(1)}, {0x20, kKey}}},
      {Code::kUpdate, {{0x10, V(512)}, {0x20, kKey}, {0x21, Arr({Arr({V("#"), V(1)})})}}},
      {Code::kUpsert, {{0x10, V(512)}, {0x21, kTuple}, {0x28, Arr({})}}},
      {Code::kRaftPromote, {{0x02, V(1)}, {0x03, V(2)}, {0x53, V(3)}}},
      {Code::kRaftDemote, {{0x02, V(1)}, {0x03, V(2)}, {0x53, V(3)}}},
      {Code::kRaftConfirm, {{0x02, V(1)}, {0x03, V(2)}}},
      {Code::kRaftRollback, {{0x02, V(1)}, {0x03, V(2)}}},
  };
  // The unknown value is a nested array containing nil, so skipping it must walk the whole
  // structure, not just one scalar.
  const std::pair<uint64_t, std::string> unknown = {0x2e, Arr({V("x"), Arr({V(1), Nil()})})};
  for (const auto& [code, entries] : rows) {
    auto plain = Decode(code, Body(entries));
    ASSERT_TRUE(plain.ok()) << ToString(code) << ": " << plain.error().ToString();
    auto front = entries;
    front.insert(front.begin(), unknown);
    auto back = entries;
    back.push_back(unknown);
    for (const auto& variant : {front, back}) {
      auto r = Decode(code, Body(variant));
      ASSERT_TRUE(r.ok()) << ToString(code) << ": " << r.error().ToString();
      EXPECT_EQ((*r)->Code(), code);
      EXPECT_EQ((*r)->String(), (*plain)->String());
    }
  }
}

// Missing fields are reported by request and field name, checked in a fixed order: replace with an
// empty body reports the space first. Where only decoding must fail, the expected text is empty
// with prefix set, and rfind with an empty prefix always returns 0.
TEST(NewRequestTest, MalformedBodies) {
  struct Case {
    const char* name;
    Code code;
    std::string body;
    std::string error;  // full text, or a prefix when prefix is true
    bool prefix = false;
  };
  // Operation arrays of 1 and 4 elements are rejected. The splice case has a well-formed length
  // but a non-integer position.
  const std::vector<Case> cases = {
      {"insert without space", Code::kInsert, Body({{0x21, kTuple}}), "BXP_INSERT have no BXP_SPACE_ID"},
      {"insert without tuple", Code::kInsert, Body({{0x10, V(512)}}), "BXP_INSERT have no BXP_TUPLE"},
      {"replace without tuple", Code::kReplace, Body({{0x10, V(512)}}), "BXP_REPLACE have no BXP_TUPLE"},
      {"replace empty", Code::kReplace, Body({}), "BXP_REPLACE have no BXP_SPACE_ID"},
      {"delete without key", Code::kDelete, Body({{0x10, V(1)}}), "BXP_DELETE have no BXP_KEY"},
      {"delete without space", Code::kDelete, Body({{0x20, kKey}}), "BXP_DELETE have no BXP_SPACE_ID"},
      {"update without space", Code::kUpdate, Body({{0x20, kKey}, {0x21, Arr({})}}),
       "BXP_UPDATE have no BXP_SPACE_ID"},
      {"update without key", Code::kUpdate, Body({{0x10, V(1)}, {0x21, Arr({})}}),
       "BXP_UPDATE have no BXP_KEY"},
      {"update without ops", Code::kUpdate, Body({{0x10, V(1)}, {0x20, kKey}}),
       "BXP_UPDATE have no BXP_TUPLE"},
      {"upsert without space", Code::kUpsert, Body({{0x21, kTuple}, {0x28, Arr({})}}),
       "BXP_UPSERT have no BXP_SPACE_ID"},
      {"upsert without tuple", Code::kUpsert, Body({{0x10, V(1)}, {0x28, Arr({})}}),
       "BXP_UPSERT have no BXP_TUPLE"},
      {"upsert without ops", Code::kUpsert, Body({{0x10, V(1)}, {0x21, kTuple}}),
       "BXP_UPSERT have no BXP_OPS"},
      {"promote without lsn", Code::kRaftPromote, Body({{0x02, V(1)}}), "BXP_RAFT_PROMOTE have no BXP_LSN"},
      {"demote without replica", Code::kRaftDemote, Body({{0x03, V(1)}}),
       "BXP_RAFT_DEMOTE have no BXP_REPLICA_ID"},
      {"confirm empty", Code::kRaftConfirm, Body({}), "BXP_RAFT_CONFIRM have no BXP_REPLICA_ID"},
      {"rollback without lsn", Code::kRaftRollback, Body({{0x02, V(1)}}),
       "BXP_RAFT_ROLLBACK have no BXP_LSN"},
      {"four-element operation", Code::kUpdate,
       Body({{0x10, V(1)}, {0x20, kKey}, {0x21, Arr({Arr({V("="), V(1), V(2), V(3)})})}}),
       "unexpected operator array length: 4"},
      {"one-element operation", Code::kUpsert,
       Body({{0x10, V(1)}, {0x21, kTuple}, {0x28, Arr({Arr({V("=")})})}}),
       "unexpected operator array length: 1"},
      {"splice position not an integer", Code::kUpdate,
       Body({{0x10, V(1)}, {0x20, kKey}, {0x21, Arr({Arr({V(":"), V(1), V("x"), V(2), V("y")})})}}),
       "", true},
      {"field not a number or name", Code::kUpdate,
       Body({{0x10, V(1)}, {0x20, kKey}, {0x21, Arr({Arr({V("="), Arr({}), V(2)})})}}),
       "unable to decode field number: ", true},
      {"operations not an array", Code::kUpdate, Body({{0x10, V(1)}, {0x20, kKey}, {0x21, V(5)}}), "",
       true},
      {"body not a map", Code::kInsert, Arr({V(1)}), "", true},
      {"key not an integer", Code::kInsert, P([](Packer& pk) { pk.pack_map(1); }) + V("a") + V(1), "",
       true},
      {"space id not an integer", Code::kInsert, Body({{0x10, V("x")}, {0x21, kTuple}}), "", true},
      {"truncated body", Code::kInsert, Body({{0x10, V(512)}, {0x21, kTuple}}).substr(0, 5), "", true},
      {"truncated unknown key", Code::kDelete, Body({{0x2e, Arr({V(1), V(2)})}}).substr(0, 4), "", true},
      {"map claims more entries", Code::kRaftConfirm,
       P([](Packer& pk) { pk.pack_map(3); }) + V(2) + V(1) + V(3) + V(1), "", true},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.code, c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.prefix) {
      EXPECT_EQ(r.error().ToString().rfind(c.error, 0), 0u) << c.name << ": " << r.error().ToString();
    } else {
      EXPECT_EQ(r.error().ToString(), c.error) << c.name;
    }
  }
}

// Seven operation forms: a field named by string, a field by number, a field named by binary
// bytes, a splice with position and offset, a splice with negative numbers, a delete with no
// operand, and a nil operand.
TEST(OperationTest, Forms) {
  const std::string ops = Arr({
      Arr({V("="), V("name"), V(5)}),
      Arr({V("="), V(2), V(5)}),
      Arr({V("!"), Bin("path.x"), V("v")}),
      Arr({V(":"), V(3), V(1), V(2), V("xy")}),
      Arr({V(":"), V(-1), V(-3), V(0), V("")}),
      Arr({V("#"), V(-2)}),
      Arr({V("="), V(4), Nil()}),
  });
  auto r = Decode(Code::kUpdate, Body({{0x10, V(1)}, {0x20, kKey}, {0x21, ops}}));
  const auto& u = As<Update>(r);
  ASSERT_EQ(u.Tuple.size(), 7u);

  EXPECT_EQ(u.Tuple[0].FieldType, FieldType::kString);
  EXPECT_EQ(u.Tuple[0].FieldString, "name");
  ASSERT_TRUE(u.Tuple[0].Value.has_value());
  EXPECT_EQ(u.Tuple[0].Value->GetInt64().value(), 5);
  EXPECT_EQ(u.Tuple[0].String(), "Operation{Operator: =, FieldString: name, Value: 5}");

  EXPECT_EQ(u.Tuple[1].FieldType, FieldType::kNumber);
  EXPECT_EQ(u.Tuple[1].FieldNumber, 2);
  // A plain three-element operation has no position; only splices set PositionExist and
  // OffsetExist.
  EXPECT_FALSE(u.Tuple[1].PositionExist);

  EXPECT_EQ(u.Tuple[2].FieldType, FieldType::kString);  // bytes name a field too
  EXPECT_EQ(u.Tuple[2].FieldString, "path.x");

  EXPECT_EQ(u.Tuple[3].Position, 1);
  EXPECT_EQ(u.Tuple[3].Offset, 2);
  EXPECT_TRUE(u.Tuple[3].PositionExist);
  EXPECT_TRUE(u.Tuple[3].OffsetExist);
  EXPECT_EQ(u.Tuple[3].Value->GetString(), "xy");
  EXPECT_EQ(u.Tuple[3].String(),
            "Operation{Operator: :, FieldNumber: 3, Position: 1, Offset: 2, Value: xy}");

  EXPECT_EQ(u.Tuple[4].FieldNumber, -1);  // negative positions count from the end
  EXPECT_EQ(u.Tuple[4].Position, -3);
  EXPECT_EQ(u.Tuple[4].Offset, 0);

  // A two-element operation such as delete has no operand at all, unlike the nil operand below.
  EXPECT_FALSE(u.Tuple[5].Value.has_value());
  EXPECT_EQ(u.Tuple[5].FieldNumber, -2);
  EXPECT_EQ(u.Tuple[5].String(), "Operation{Operator: #, FieldNumber: -2}");

  ASSERT_TRUE(u.Tuple[6].Value.has_value());  // a nil operand is still an operand
  EXPECT_TRUE(u.Tuple[6].Value->IsNil());
}

// The operand's bytes are kept as the row holds them, whatever their form.
TEST(OperationTest, OperandBytesAsWritten) {
  // Four operand encodings of different kinds, each followed by checking that ValueRaw holds
  // exactly the bytes as written.
  const std::string forms[] = {
      std::string("\xc7\x03\x01\x02\x15\x0c", 6),  // decimal 1.50
      std::string("\xca\x40\x20\x00\x00", 5),  // float32 2.5
      std::string("\xcd\x00\x07", 3),          // 7 as uint16
      std::string("\xc4\x01\x7f", 3),          // bin
  };
  for (const std::string& bytes : forms) {
    // A fixed operation prefix is put in front of each operand, so every case differs only in the
    // operand bytes.
    const std::string raw = std::string("\x93\xa1=\x02", 4) + bytes;
    msgpack::Decoder dec(raw);
    Operation op;
    ASSERT_TRUE(op.DecodeMsgpack(dec).ok());
    EXPECT_EQ(op.ValueRaw, bytes);
    ASSERT_TRUE(op.Value.has_value());
  }
}

// Decodes one operation directly rather than through NewRequest; String omits Value because a
// delete has none.
TEST(OperationTest, StringOfDelete) {
  Operation op;
  const std::string bytes = Arr({V("#"), V(2)});
  msgpack::Decoder dec(bytes);
  ASSERT_TRUE(op.DecodeMsgpack(dec).ok());
  EXPECT_EQ(op.String(), "Operation{Operator: #, FieldNumber: 2}");
}

// Decoded bytes are copies: overwriting the frame buffer leaves them intact.
TEST(NewRequestTest, BytesOutliveTheFrameBuffer) {
  // The frame is overwritten after decoding; equal fields afterwards show that the request copied
  // its bytes rather than pointing into the frame.
  std::string frame = Body({{0x10, V(512)},
                            {0x21, kTuple},
                            {0x2c, kOld}});
  msgpack::Decoder dec(frame);
  auto r = NewRequest(Code::kReplace, dec);
  ASSERT_TRUE(r.ok());
  std::fill(frame.begin(), frame.end(), '\xff');
  frame.assign(frame.size(), '\0');
  EXPECT_EQ(As<Replace>(r).Tuple, kTuple);
  EXPECT_EQ(As<Replace>(r).OldTuple, kOld);

  // The same check for an update: key, field name and string operand all must survive the buffer
  // being overwritten.
  std::string ops_frame = Body({{0x10, V(1)}, {0x20, kKey}, {0x21, Arr({Arr({V("="), V("fname"), V("value")})})}});
  msgpack::Decoder dec2(ops_frame);
  auto u = NewRequest(Code::kUpdate, dec2);
  ASSERT_TRUE(u.ok());
  ops_frame.assign(ops_frame.size(), 'z');
  EXPECT_EQ(As<Update>(u).Key, kKey);
  EXPECT_EQ(As<Update>(u).Tuple[0].FieldString, "fname");
  EXPECT_EQ(As<Update>(u).Tuple[0].Value->GetString(), "value");
}

}  // namespace
}  // namespace gxr::replica::requests
