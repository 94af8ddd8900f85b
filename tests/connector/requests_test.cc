// Request kinds: every body byte for byte, name resolution, setters,
// operations and SQL bindings. Expected bytes are written out by hand from
// the protocol's forms, independently of the encoder.

#include "connector/requests.h"

#include <gtest/gtest.h>

#include "support/bytes.h"

#include <array>
#include <string>
#include <vector>

#include "connector/dialer.h"
#include "connector/frame.h"
#include "connector/prepared.h"
#include "connector/schema.h"
#include "connector/stream.h"

namespace gxr::korvel {
namespace {

// Reference to the shared test helper that renders bytes as spaced hex, so expected bodies can be
// compared as readable strings and a mismatch shows which byte differs.
constexpr auto& Hex = testsupport::SpacedHex;

using msgpack::Value;

// "a1 62" etc. for a str.
std::string StrHex(std::string_view s) {
  std::string buf;
  // Only the str header and text bytes come from the library encoder here; the surrounding keys
  // and headers in each expectation are written by hand.
  msgpack::Encoder(buf).WriteStr(s);
  return Hex(buf);
}

// Encodes the body; the test fails on an encoding error.
std::string BodyHex(const Request& req, const SchemaResolver* resolver = nullptr) {
  std::string buf;
  msgpack::Encoder enc(buf);
  // Body appends to buf through the encoder; a failure only marks the test failed, and the hex of
  // whatever was written is still returned so the comparison shows it.
  Status s = req.Body(resolver, enc);
  EXPECT_TRUE(s.ok()) << s.error().ToString();
  return Hex(buf);
}

// Encodes into a buffer that already holds bytes; returns the error and
// checks that nothing was appended.
gxr::Error BodyError(const Request& req, const SchemaResolver* resolver = nullptr) {
  // Starting from a non-empty buffer lets the check below tell an untouched buffer from one that
  // was cleared or appended to.
  std::string buf = "prefix";
  msgpack::Encoder enc(buf);
  Status s = req.Body(resolver, enc);
  EXPECT_EQ(buf, "prefix") << "a failed body must leave the buffer as it was";
  // A body that unexpectedly succeeds yields an error whose text matches no expected message, so
  // the caller's comparison fails.
  if (s.ok()) return gxr::Error(Code::kUnknown, "<no error>");
  return s.error();
}

// A schema with space "users" (id 512) and its indexes "primary" (0) and
// "by_name" (1).
std::shared_ptr<const Schema> UsersSchema() {
  Space users;
  users.id = 512;
  users.name = "users";
  Index primary;
  primary.id = 0;
  primary.space_id = 512;
  primary.name = "primary";
  // Copying primary keeps space_id 512, so both indexes belong to users; only the id and the name
  // differ.
  Index by_name = primary;
  by_name.id = 1;
  by_name.name = "by_name";
  auto schema = Schema::Build({users}, {primary, by_name});
  // The build is checked once here so every caller receives a ready schema without repeating the
  // check.
  EXPECT_TRUE(schema.ok());
  return schema.value();
}

TEST(RequestsTest, CodesAndFlags) {
  struct Case {
    const char* name;
    // Case holds a reference, so the table points at the named requests built above instead of
    // storing copies.
    const Request& req;
    int32_t code;
    bool async;
  };
  const PingRequest ping = NewPingRequest();
  const SelectRequest select = NewSelectRequest(512);
  const InsertRequest insert = NewInsertRequest(512);
  const ReplaceRequest replace = NewReplaceRequest(512);
  const UpdateRequest update = NewUpdateRequest(512);
  const DeleteRequest del = NewDeleteRequest(512);
  const CallRequest call = NewCallRequest("f");
  const CallRequest call16 = NewCall16Request("f");
  const CallRequest call17 = NewCall17Request("f");
  const EvalRequest eval = NewEvalRequest("return 1");
  const UpsertRequest upsert = NewUpsertRequest(512);
  const ExecuteRequest execute = NewExecuteRequest("SELECT 1");
  const PrepareRequest prepare = NewPrepareRequest("SELECT 1");
  const IdRequest id = NewIdRequest(ClientProtocolInfo());
  const AuthRequest auth = NewPapSha256AuthRequest("user", "secret");
  const WatchRequest watch = NewWatchRequest("key");
  const WatchRequest unwatch = NewUnwatchRequest("key");
  // Codes include ping 64, the data requests 1 to 5 and 9, call and call16 both 6, call17 10, eval
  // 8, execute 11, prepare 13, id 73, auth 7, watch 74 and unwatch 75; only watch and unwatch are
  // async.
  const Case cases[] = {
      {"ping", ping, 64, false},       {"select", select, 1, false},
      {"insert", insert, 2, false},    {"replace", replace, 3, false},
      {"update", update, 4, false},    {"delete", del, 5, false},
      {"call", call, 6, false},        {"call16", call16, 6, false},
      {"call17", call17, 10, false},   {"eval", eval, 8, false},
      {"upsert", upsert, 9, false},    {"execute", execute, 11, false},
      {"prepare", prepare, 13, false}, {"id", id, 73, false},
      {"auth", auth, 7, false},        {"watch", watch, 74, true},
      {"unwatch", unwatch, 75, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.req.Code(), c.code);
    EXPECT_EQ(c.req.Async(), c.async);
    // No request carries a context until Context is called on it.
    EXPECT_EQ(c.req.Ctx(), nullptr);
  }
}

TEST(RequestsTest, ContextSetterStoresContextAndChains) {
  CancelSource src;
  // Context returns the request, so Args can still be chained after it and reaches the body
  // checked below.
  EvalRequest req = NewEvalRequest("return 1").Context(src.ctx()).Args({1});
  ASSERT_NE(req.Ctx(), nullptr);
  EXPECT_FALSE(req.Ctx()->Done());
  src.Cancel();
  EXPECT_TRUE(req.Ctx()->Done()) << "the request holds the caller's context, not a copy of its state";
  // The context never reaches the body: it holds only the expression under 27 and the one-element
  // argument list 91 01 under 21.
  EXPECT_EQ(BodyHex(req), "82 27 " + StrHex("return 1") + " 21 91 01");
}

// 80 is the msgpack fixmap with no entries.
TEST(RequestsTest, PingBodyIsEmptyMap) { EXPECT_EQ(BodyHex(NewPingRequest()), "80"); }

TEST(RequestsTest, SelectBodies) {
  struct Case {
    const char* name;
    SelectRequest req;
    std::string want;
  };
  // Shared middle of most select bodies: 12 is the limit, uint32 ce ff ff ff ff; 10 is space 512
  // as uint16 cd 02 00; 11 is index 0; 20 then takes the key array that each case appends.
  const std::string tail_all = "12 ce ff ff ff ff 10 cd 02 00 11 00 20 ";
  // Entries go in the order 14 iterator, 13 offset, 12 limit, 10 space, 11 index, 20 key, then 1f
  // and 2e or 2f when set; the leading 86, 87 or 88 counts six, seven or eight entries. An
  // explicit Iterator wins whether set before or after Key, so Key's switch to 0 applies only when
  // none was set. In the offset case 200 is cc c8, 10000 is cd 27 10 and space 281 is cd 01 19.
  const Case cases[] = {
      // Defaults: six entries, iterator 2, offset 0, limit 2^32-1, empty key.
      {"defaults", NewSelectRequest(512), "86 14 02 13 00 " + tail_all + "90"},
      // A key without an explicit iterator selects equality.
      {"key only", NewSelectRequest(512).Key({7}), "86 14 00 13 00 " + tail_all + "91 07"},
      {"iterator before key", NewSelectRequest(512).Iterator(6).Key({7}),
       "86 14 06 13 00 " + tail_all + "91 07"},
      {"iterator after key", NewSelectRequest(512).Key({7}).Iterator(5),
       "86 14 05 13 00 " + tail_all + "91 07"},
      {"offset limit index", NewSelectRequest(281).Index(3).Offset(200).Limit(10000),
       "86 14 02 13 cc c8 12 cd 27 10 10 cd 01 19 11 03 20 90"},
      {"fetch pos", NewSelectRequest(512).FetchPos(true),
       "87 14 02 13 00 " + tail_all + "90 1f c3"},
      {"fetch pos false", NewSelectRequest(512).FetchPos(false),
       "86 14 02 13 00 " + tail_all + "90"},
      // A position (bytes) goes under 0x2e as a str of those bytes.
      {"after position", NewSelectRequest(512).FetchPos(true).After(Value::Bin("\x01\x02pos")),
       "88 14 02 13 00 " + tail_all + "90 1f c3 2e a5 01 02 70 6f 73"},
      // Any other value is a tuple under 0x2f, encoded generically.
      {"after tuple", NewSelectRequest(512).After({1, "a"}),
       "87 14 02 13 00 " + tail_all + "90 2f 92 01 a1 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BodyHex(c.req), c.want);
  }
}

TEST(RequestsTest, DataBodies) {
  Operations ops;
  // Add and Assign chain on one Operations; the update holds it by pointer and the upsert takes it
  // by value, and both bodies carry the same two triples.
  ops.Add(1, 5).Assign(2, 7);
  struct Case {
    const char* name;
    const Request& req;
    std::string want;
  };
  const InsertRequest insert = NewInsertRequest(512).Tuple({1, "a"});
  const ReplaceRequest replace = NewReplaceRequest(512).Tuple({1, "a"});
  const InsertRequest insert_default = NewInsertRequest(512);
  const DeleteRequest del = NewDeleteRequest(512).Index(1).Key({1});
  const DeleteRequest del_default = NewDeleteRequest(512);
  const UpdateRequest update = NewUpdateRequest(512).Key({1}).Operations(&ops);
  const UpdateRequest update_default = NewUpdateRequest(512);
  // Operations can also be given as a Payload of plain values, written generically: ["=", 1, "x"]
  // becomes 93 a1 3d 01 a1 78.
  const UpdateRequest update_value =
      NewUpdateRequest(512).Key({1}).Operations(Payload({Value::Array{"=", 1, "x"}}));
  const UpsertRequest upsert = NewUpsertRequest(512).Tuple({1, 0}).Operations(ops);
  const UpsertRequest upsert_default = NewUpsertRequest(512);
  // Insert and replace send two entries (10 space, 21 tuple); delete three (10, 11 index, 20 key);
  // update four, with its operations under 21 after the key; upsert three, with its operations
  // under 28. Tuples, keys and operations left unset still go out as the empty array 90.
  const Case cases[] = {
      {"insert", insert, "82 10 cd 02 00 21 92 01 a1 61"},
      {"replace", replace, "82 10 cd 02 00 21 92 01 a1 61"},
      {"insert default tuple", insert_default, "82 10 cd 02 00 21 90"},
      {"delete", del, "83 10 cd 02 00 11 01 20 91 01"},
      {"delete defaults", del_default, "83 10 cd 02 00 11 00 20 90"},
      // Two operations: ["+", 1, 5] and ["=", 2, 7].
      {"update", update, "84 10 cd 02 00 11 00 20 91 01 21 92 93 a1 2b 01 05 93 a1 3d 02 07"},
      {"update defaults", update_default, "84 10 cd 02 00 11 00 20 90 21 90"},
      {"update ops value", update_value, "84 10 cd 02 00 11 00 20 91 01 21 91 93 a1 3d 01 a1 78"},
      {"upsert", upsert, "83 10 cd 02 00 21 92 01 00 28 92 93 a1 2b 01 05 93 a1 3d 02 07"},
      {"upsert defaults", upsert_default, "83 10 cd 02 00 21 90 28 90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BodyHex(c.req), c.want);
  }
}

TEST(RequestsTest, NullBuilderKeepsOperations) {
  Operations ops;
  ops.Subtract(3, 1);
  // Passing nullptr after a real pointer leaves the earlier operations in place, so Subtract(3, 1)
  // still reaches both bodies as ["-", 3, 1].
  UpdateRequest update = NewUpdateRequest(512).Operations(&ops).Operations(nullptr);
  EXPECT_EQ(BodyHex(update), "84 10 cd 02 00 11 00 20 90 21 91 93 a1 2d 03 01");
  UpsertRequest upsert = NewUpsertRequest(512).Operations(&ops).Operations(nullptr);
  EXPECT_EQ(BodyHex(upsert), "83 10 cd 02 00 21 90 28 91 93 a1 2d 03 01");
}

TEST(RequestsTest, EveryBuilderOperator) {
  Operations ops;
  // One call of each operator in order; the hex below shows their one-character names +, -, &, |,
  // ^, !, #, = and :.
  ops.Add(1, 1)
      .Subtract(1, 1)
      .BitwiseAnd(1, 1)
      .BitwiseOr(1, 1)
      .BitwiseXor(1, 1)
      .Insert(-1, 1)
      .Delete(1, 1)
      .Assign(1, 1)
      .Splice(2, 1, 3, "ab");
  std::string buf;
  msgpack::Encoder enc(buf);
  ASSERT_TRUE(ops.Encode(enc).ok());
  const std::string op3 = " 01 01";
  // 99 is a fixarray of nine operations; eight are three-element arrays (93) and the splice is a
  // five-element one (95).
  EXPECT_EQ(Hex(buf),
            "99 93 a1 2b" + op3 + " 93 a1 2d" + op3 + " 93 a1 26" + op3 + " 93 a1 7c" + op3 +
                " 93 a1 5e" + op3 +
                // Negative field numbers count from the end: a negative fixint.
                " 93 a1 21 ff 01" + " 93 a1 23" + op3 + " 93 a1 3d" + op3 +
                // The splice carries position, length and text.
                " 95 a1 3a 02 01 03 a2 61 62");
}

TEST(RequestsTest, CallBodies) {
  // A call sends the function name under 22 and its arguments under 21; the failure message gives
  // the rule for an empty argument list.
  EXPECT_EQ(BodyHex(NewCallRequest("f")), "82 22 a1 66 21 90")
      << "a call without arguments sends the empty list";
  // Nested arrays stay arrays: {2, 3} is written as 92 02 03 inside the outer 92.
  EXPECT_EQ(BodyHex(NewCall17Request("box.info").Args({1, Value::Array{2, 3}})),
            "82 22 " + StrHex("box.info") + " 21 92 01 92 02 03");
}

TEST(RequestsTest, EvalArgumentsKeepTheirWidths) {
  // Word-size integers take the shortest form; fixed-width ones their own
  // form whatever the magnitude; text, bytes, nil, floats, maps generically.
  EvalRequest req = NewEvalRequest("return ...")
                        .Args({1, -1, 300, Value::Int64(1), Value::Uint64(2), Value::Int32(-3),
                               Value::Uint16(4), Value::Int8(5), Value::Uint8(6), "s",
                               Value::Bin("b"), Value(), true, 1.5,
                               Value::Map{{"k", Value::Uint32(7)}}});
  // 9f is a fixarray of 15, the argument count. 300 takes uint16 cd 01 2c and -1 the negative
  // fixint ff, while Int64(1) takes d3 with all eight bytes and Uint8(6) takes cc 06. 1.5 is a
  // float64 (cb), nil is c0 and true c3.
  EXPECT_EQ(BodyHex(req), "82 27 " + StrHex("return ...") +
                              " 21 9f 01 ff cd 01 2c"
                              " d3 00 00 00 00 00 00 00 01"
                              " cf 00 00 00 00 00 00 00 02"
                              " d2 ff ff ff fd"
                              " cd 00 04 d0 05 cc 06"
                              " a1 73 c4 01 62 c0 c3"
                              " cb 3f f8 00 00 00 00 00 00"
                              " 81 a1 6b ce 00 00 00 07");
  // Without Args the argument list is still sent, empty.
  EXPECT_EQ(BodyHex(NewEvalRequest("return 1")), "82 27 " + StrHex("return 1") + " 21 90");
}

TEST(RequestsTest, RawPayloadIsCheckedAndWrittenAsIs) {
  // A raw payload must hold exactly one complete msgpack value; it is then copied into the body
  // byte for byte, here [1, "x"].
  EvalRequest ok = NewEvalRequest("e").Args(Payload::Raw(std::string("\x92\x01\xa1x", 4)));
  EXPECT_EQ(BodyHex(ok), "82 27 a1 65 21 92 01 a1 78");

  struct Case {
    const char* name;
    std::string raw;
  };
  // Each case breaks that rule differently: nothing at all, an array header promising two items
  // with one present, two top-level values, and a str header of five bytes followed by two.
  const Case bad[] = {
      {"empty", ""},
      {"truncated array", std::string("\x92\x01", 2)},
      {"two values", std::string("\x01\x02", 2)},
      {"str longer than the bytes", std::string("\xa5xy", 3)},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    gxr::Error e = BodyError(NewEvalRequest("e").Args(Payload::Raw(c.raw)));
    // Only the message fragment is matched, so any wrapping text around it may vary.
    EXPECT_NE(e.ToString().find("raw msgpack argument"), std::string::npos) << e.ToString();
  }
}

TEST(RequestsTest, SqlBodies) {
  // Prepare has a single entry, the SQL text under 40; execute adds its bindings under 41, the
  // empty array 90 when no Args are given.
  EXPECT_EQ(BodyHex(NewPrepareRequest("SELECT 1")), "81 40 " + StrHex("SELECT 1"));
  const std::string sql = "40 " + StrHex("SELECT ?") + " 41 ";
  EXPECT_EQ(BodyHex(NewExecuteRequest("SELECT ?")), "82 " + sql + "90");
  // Positional and named binds mixed in one list.
  EXPECT_EQ(BodyHex(NewExecuteRequest("SELECT ?").Args({1, KeyValueBind{"x", "v"}})),
            "82 " + sql + "92 01 81 a2 3a 78 a1 76");
  // A list of named binds.
  EXPECT_EQ(BodyHex(NewExecuteRequest("SELECT ?")
                        .Args(std::vector<KeyValueBind>{{"a", 1}, {"b", Value()}})),
            "82 " + sql + "92 81 a2 3a 61 01 81 a2 3a 62 c0");
  // A value that is a list: positional.
  EXPECT_EQ(BodyHex(NewExecuteRequest("SELECT ?").Args(Value(Value::Array{1, "two"}))),
            "82 " + sql + "92 01 a3 74 77 6f");
  // A map keyed by text, in its order.
  EXPECT_EQ(BodyHex(NewExecuteRequest("SELECT ?").Args(Value(Value::Map{{"z", 1}, {"a", 2}}))),
            "82 " + sql + "92 81 a2 3a 7a 01 81 a2 3a 61 02");
}

TEST(RequestsTest, SqlBindingsThatCannotBeEncoded) {
  struct Case {
    const char* name;
    SqlBindings args;
    std::string want;
  };
  // Only a list or a map is accepted as a binding value; a map needs text keys, and its integer
  // key 2 fails inside map encoding with that message instead of the bindings one.
  const Case cases[] = {
      {"map with integer key", Value(Value::Map{{"a", 1}, {2, 3}}),
       "failed to encode map: wrong format"},
      {"nil", Value(), "failed to encode SQL bindings: a value must be a list or a map"},
      {"scalar", Value(5), "failed to encode SQL bindings: a value must be a list or a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BodyError(NewExecuteRequest("SELECT 1").Args(c.args)).ToString(), c.want);
  }
}

struct UserRow {
  int64_t id;
  std::string name;
};
struct BadRow {};

}  // namespace

// Specialisation that tells SqlBindings::FromRecord a row's names and values; kFieldNames and
// FieldValues are paired by position.
template <>
struct SqlRecord<UserRow> {
  static constexpr std::array<std::string_view, 2> kFieldNames = {"Id", "Name"};
  static std::vector<msgpack::Value> FieldValues(const UserRow& r) { return {r.id, r.name}; }
};
template <>
struct SqlRecord<BadRow> {
  // BadRow gives two names but one value, the mismatch the last check in the next test expects.
  static constexpr std::array<std::string_view, 2> kFieldNames = {"A", "B"};
  static std::vector<msgpack::Value> FieldValues(const BadRow&) { return {1}; }
};

namespace {

TEST(RequestsTest, SqlRecordBindsByLowerCaseFieldNames) {
  ExecuteRequest req =
      NewExecuteRequest("SELECT ?").Args(SqlBindings::FromRecord(UserRow{7, "bob"}));
  // Names are lower-cased and given a colon, "Id" to ":id" and "Name" to ":name", and each value
  // follows in field order: 7, then "bob" as a3 62 6f 62.
  EXPECT_EQ(BodyHex(req), "82 40 " + StrHex("SELECT ?") +
                              " 41 92 81 a3 3a 69 64 07 81 a5 3a 6e 61 6d 65 a3 62 6f 62");
  // The names are computed once per type and reused.
  EXPECT_EQ(&internal::RecordBindNames<UserRow>(), &internal::RecordBindNames<UserRow>());
  EXPECT_EQ(internal::RecordBindNames<UserRow>(), (std::vector<std::string>{":id", ":name"}));

  // A mismatched record fails only when the body is encoded; building the request succeeds.
  gxr::Error e = BodyError(NewExecuteRequest("SELECT 1").Args(SqlBindings::FromRecord(BadRow{})));
  EXPECT_EQ(e.ToString(), "failed to encode SQL bindings: record has 1 values for 2 field names");
}

TEST(RequestsTest, HandshakeAndWatchBodies) {
  // The id request sends the version under 54 and the feature list under 55; the client's own info
  // gives version 4 and features 0 to 4.
  EXPECT_EQ(BodyHex(NewIdRequest(ClientProtocolInfo())), "82 54 04 55 95 00 01 02 03 04");
  ProtocolInfo info;
  info.auth = Auth::kChapSha1;  // not sent
  info.version = 300;
  // 300 is sent as cd 01 2c and the empty feature list as 90; the auth method stays out of the
  // body.
  EXPECT_EQ(BodyHex(NewIdRequest(info)), "82 54 cd 01 2c 55 90");

  // The user name goes under 23 and, under 21, a two-element array of the method name and the
  // password as it was given.
  EXPECT_EQ(BodyHex(NewPapSha256AuthRequest("user", "secret")),
            "82 23 a4 75 73 65 72 21 92 " + StrHex("pap-sha256") + " " + StrHex("secret"));

  // Watch and unwatch send the same body, the key under 57; only their codes differ.
  EXPECT_EQ(BodyHex(NewWatchRequest("box.shutdown")), "81 57 " + StrHex("box.shutdown"));
  EXPECT_EQ(BodyHex(NewUnwatchRequest("k")), "81 57 a1 6b");
}

TEST(RequestsTest, ChapSha1AuthRequest) {
  // 20 salt bytes 0..19 in Base64, then the greeting's padding.
  const std::string salt = "AAECAwQFBgcICQoLDA0ODxAREhM=                ";
  // Construction succeeds with the padded greeting text passed as it is.
  Result<AuthRequest> req = NewChapSha1AuthRequest("admin", salt, "pw");
  ASSERT_TRUE(req.ok()) << req.error().ToString();
  EXPECT_EQ(req->method(), Auth::kChapSha1);
  // The scramble is computed separately, so the expected body is built from it and not from
  // hand-written bytes.
  Result<std::string> scramble = Scramble(salt, "pw");
  ASSERT_TRUE(scramble.ok());
  ASSERT_EQ(scramble->size(), 20u);
  // The scramble travels as a 20-byte str.
  EXPECT_EQ(BodyHex(*req), "82 23 " + StrHex("admin") + " 21 92 " + StrHex("chap-sha1") +
                               " b4 " + Hex(*scramble));

  // Bad Base64 fails when the request is built, with the error text starting with the prefix
  // checked below.
  Result<AuthRequest> bad = NewChapSha1AuthRequest("admin", "not base64!", "pw");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString().rfind("scrambling failure: ", 0), 0u) << bad.error().ToString();
  // The error text must not echo the password.
  EXPECT_EQ(bad.error().ToString().find("pw"), std::string::npos);
}

TEST(RequestsTest, NameResolution) {
  std::shared_ptr<const Schema> schema = UsersSchema();
  // Names resolve through the schema; the body carries the ids.
  EXPECT_EQ(BodyHex(NewSelectRequest("users").Index("by_name").Key({"bob"}), schema.get()),
            "86 14 00 13 00 12 ce ff ff ff ff 10 cd 02 00 11 01 20 91 a3 62 6f 62");
  EXPECT_EQ(BodyHex(NewDeleteRequest(512).Index("by_name"), schema.get()),
            "83 10 cd 02 00 11 01 20 90");
  EXPECT_EQ(BodyHex(NewInsertRequest("users").Tuple({1}), schema.get()), "82 10 cd 02 00 21 91 01");
  // Numeric ids need no schema.
  EXPECT_EQ(BodyHex(NewReplaceRequest(512).Tuple({1})), "82 10 cd 02 00 21 91 01");
  // 4294967295 is the largest id accepted and is written as ce ff ff ff ff, with no schema needed.
  EXPECT_EQ(BodyHex(NewSelectRequest(uint64_t{4294967295}).Index(0)),
            "86 14 02 13 00 12 ce ff ff ff ff 10 ce ff ff ff ff 11 00 20 90");

  struct Case {
    const char* name;
    const Request& req;
    const SchemaResolver* resolver;
    std::string want;
  };
  const InsertRequest insert_by_name = NewInsertRequest("users");
  const UpsertRequest upsert_by_name = NewUpsertRequest("users");
  const SelectRequest index_by_name = NewSelectRequest(512).Index("primary");
  const SelectRequest unknown_space = NewSelectRequest("nobody");
  const UpdateRequest unknown_index = NewUpdateRequest("users").Index("nope");
  // A numeric space id with a named index still needs the schema to find the space; 999 is not in
  // it.
  const DeleteRequest unknown_id = NewDeleteRequest(999).Index("primary");
  const SelectRequest too_big = NewSelectRequest(int64_t{4294967296});
  const SelectRequest negative = NewSelectRequest(-1);
  const SelectRequest index_too_big = NewSelectRequest(512).Index(uint64_t{1} << 40);
  // Each failure is reported before any body byte is written, which BodyError checks. The range
  // check applies whether or not a resolver is given, as the negative case with the schema shows.
  const Case cases[] = {
      {"insert by name without schema", insert_by_name, nullptr, "Schema is not loaded"},
      {"upsert by name without schema", upsert_by_name, nullptr, "Schema is not loaded"},
      {"index by name without schema", index_by_name, nullptr, "Schema is not loaded"},
      {"unknown space", unknown_space, schema.get(), "there is no space with name nobody"},
      {"unknown index", unknown_index, schema.get(), "space users has not index with name nope"},
      {"unknown space id", unknown_id, schema.get(), "there is no space with id 999"},
      // Ids beyond 32 bits are refused, never cut down to another id.
      {"space id above 32 bits", too_big, nullptr,
       "space id 4294967296 is outside the unsigned 32-bit range"},
      {"negative space id", negative, schema.get(),
       "space id -1 is outside the unsigned 32-bit range"},
      {"index id above 32 bits", index_too_big, nullptr,
       "index id 1099511627776 is outside the unsigned 32-bit range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BodyError(c.req, c.resolver).ToString(), c.want);
  }
}

TEST(RequestsTest, FramedPingAndFailedBodyLeavesNothing) {
  std::string buf;
  msgpack::Encoder enc(buf);
  const PingRequest ping = NewPingRequest();
  // The prefix ce 00 00 00 0a holds the length of what follows: the header 82 00 40 01 ce 00 00 00
  // 02 is nine bytes (code 64, sync 2 as uint32) and the body 80 one, ten in all.
  ASSERT_TRUE(PackFrame(buf, enc, 2, ping.Code(), 0, [&](msgpack::Encoder& e) {
                return ping.Body(nullptr, e);
              }).ok());
  EXPECT_EQ(Hex(buf), "ce 00 00 00 0a 82 00 40 01 ce 00 00 00 02 80");

  // The connection cuts the frame back on a failed body; the body itself has
  // written nothing.
  const InsertRequest insert = NewInsertRequest("users");
  const size_t start = buf.size();
  Status s = PackFrame(buf, enc, 4, insert.Code(), 0,
                       [&](msgpack::Encoder& e) { return insert.Body(nullptr, e); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(), "Schema is not loaded");
  // 14 is the 5-byte prefix plus a nine-byte header for code 2 and sync 4; the failed body added
  // nothing.
  EXPECT_EQ(buf.size(), start + 14) << "only the frame prefix and header were written";
}

}  // namespace
}  // namespace gxr::korvel
