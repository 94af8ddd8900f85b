/*
 * Tests for the change event. They cover decoding its raw key and row bytes into tuples and
 * field-name maps, turning update operations into per-field maps, and the map form of operations,
 * encoded and decoded. They also cover converting WAL seconds into a time and the sorted one-line
 * JSON text form. Rows and operands are built by hand with the packing helpers, and one byte
 * string is often fed to several decoders so that their results can be compared. The fixture
 * registers the connector's extension types before each test, and the extension values are then
 * read back as decimal, UUID, datetime and interval objects.
 */
#include "sdk/event.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <absl/time/time.h>

#include "base/base64.h"
#include "connector/datetime/datetime.h"
#include "connector/datetime/interval.h"
#include "connector/decimal/decimal.h"
#include "connector/extensions.h"
#include "connector/uuid/uuid.h"
#include "msgpack/decoder.h"
#include "msgpack/encoder.h"
#include "sdk/event_json.h"
#include "tests/support/pack_util.h"

namespace gxr::sdk {
namespace {

using namespace gxr::testsupport;
using msgpack::Value;
using Kind = msgpack::Value::Kind;

class EventTest : public ::testing::Test {
 protected:
  // Runs before every test, so the extension payloads built below can be read through AsExt as
  // typed objects.
  void SetUp() override { korvel::RegisterExtensions(); }
};

// Names only positions 0 ("id") and 1 ("name"). Any later position has no entry, which is where
// the tests expect the unknown_field_<n> names.
SpaceSchemaRef IdNameSchema() {
  auto s = std::make_shared<SpaceSchema>();
  (*s)[0] = korvel::Field{0, "id", "unsigned"};
  (*s)[1] = korvel::Field{1, "name", "string"};
  return s;
}

// Hand-written extension payloads (the database's wire forms).
const std::string kDecimalPayload = std::string("\x01\x01\x5c", 3);  // scale 1, BCD "15"+, = 1.5
// Sixteen raw bytes; the tuple test expects their text form to equal the hyphenated string it
// checks.
const std::string kUuidBytes = std::string(
    "\x6b\xa7\xb8\x10\x9d\xad\x11\xd1\x80\xb4\x00\xc0\x4f\xd4\x30\xc8", 16);
// 2024-01-02T03:04:05Z as little-endian seconds.
const std::string kDatetimePayload = std::string("\x25\x7d\x93\x65\x00\x00\x00\x00", 8);
// Interval: two fields, year (0) = 1 and day (3) = 2.
const std::string kIntervalPayload = std::string("\x02\x00\x01\x03\x02", 5);

// ---------------------------------------------------------------------------
// Tuple decoding: one row holding every kind of value, read loosely.

TEST_F(EventTest, DecodeTupleOfEveryValueKind) {
  // Nineteen elements, one per value kind. Each element's index is the tuple position asserted
  // below, so inserting or reordering an element shifts every check and the expected size.
  const std::string raw = Arr({
      V(uint8_t{5}),                                // positive fixint -> signed 64
      P([](Packer& pk) { pk.pack_uint8(200); }),    // uint8 -> unsigned 64
      P([](Packer& pk) { pk.pack_uint16(300); }),
      P([](Packer& pk) { pk.pack_uint64(std::numeric_limits<uint64_t>::max()); }),
      V(int8_t{-5}),                                // negative fixint
      P([](Packer& pk) { pk.pack_int8(-100); }),
      P([](Packer& pk) { pk.pack_int64(std::numeric_limits<int64_t>::min()); }),
      P([](Packer& pk) { pk.pack_float(1.5f); }),   // float32 -> 64-bit float
      P([](Packer& pk) { pk.pack_double(-2.25); }),
      Nil(),
      V(true),
      Str("text"),
      Bin(std::string("\x00\xff", 2)),
      Arr({V(1), Arr({Str("deep")})}),
      // A map with an integer key, a text key and a nested map.
      Map({{V(7), Str("seven")}, {Str("k"), Map({{Str("x"), P([](Packer& pk) { pk.pack_fix_uint8(9); })}})}}),
      Ext(1, kDecimalPayload),
      Ext(2, kUuidBytes),
      Ext(4, kDatetimePayload),
      Ext(6, kIntervalPayload),
  });
  CDCEvent::Fields f;
  f.after = raw;
  CDCEvent ev(f);
  auto t = ev.DecodeAfter2Tuple();
  ASSERT_TRUE(t.ok()) << t.error().ToString();
  const Tuple& tuple = *t;
  ASSERT_EQ(tuple.size(), 19u);

  // Signedness follows the wire type, not the value. The positive fixint at 0 comes back Int64,
  // while the uint8 at 1 comes back Uint64.
  EXPECT_EQ(tuple[0], Value::Int64(5));
  EXPECT_EQ(tuple[1], Value::Uint64(200));
  EXPECT_EQ(tuple[2], Value::Uint64(300));
  EXPECT_EQ(tuple[3], Value::Uint64(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(tuple[4], Value::Int64(-5));
  EXPECT_EQ(tuple[5], Value::Int64(-100));
  EXPECT_EQ(tuple[6], Value::Int64(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(tuple[7], Value::Double(1.5));
  // The separate kind check pins the float32 at index 7 to kDouble, whatever Value equality does
  // with numbers of different kinds.
  EXPECT_EQ(tuple[7].kind(), Kind::kDouble);
  EXPECT_EQ(tuple[8], Value::Double(-2.25));
  EXPECT_TRUE(tuple[9].IsNil());
  EXPECT_EQ(tuple[10], Value(true));
  EXPECT_EQ(tuple[11], Value("text"));
  EXPECT_EQ(tuple[12], Value::Bin(std::string("\x00\xff", 2)));
  EXPECT_EQ(tuple[13], Value::MakeArray({Value::Int64(1), Value::MakeArray({Value("deep")})}));
  // Maps keep keys of any type; nested integers are widened as well.
  ASSERT_TRUE(tuple[14].IsMap());
  const auto& m = tuple[14].GetMap();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].first, Value::Int64(7));
  EXPECT_EQ(m[0].second, Value("seven"));
  EXPECT_EQ(m[1].first, Value("k"));
  // The inner 9 was packed as a fixed uint8 and comes back Uint64; the text form is checked as
  // well as the value.
  EXPECT_EQ(m[1].second.ToString(), "map[x:9]");
  EXPECT_EQ(m[1].second, Value::MakeMap(Value::Map{{Value("x"), Value::Uint64(9)}}));

  const auto* dec = tuple[15].AsExt<korvel::decimal::Decimal>();
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(dec->String(), "1.5");
  const auto* uuid = tuple[16].AsExt<korvel::uuid::UUID>();
  ASSERT_NE(uuid, nullptr);
  EXPECT_EQ(uuid->String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const auto* dt = tuple[17].AsExt<korvel::datetime::Datetime>();
  ASSERT_NE(dt, nullptr);
  // 1704164645 is 2024-01-02T03:04:05Z in Unix seconds: 1704067200 for Jan 1, plus 86400, plus
  // 3·3600 + 4·60 + 5.
  EXPECT_EQ(absl::ToUnixSeconds(dt->ToTime().ToAbsl()), 1704164645);
  const auto* iv = tuple[18].AsExt<korvel::datetime::Interval>();
  ASSERT_NE(iv, nullptr);
  EXPECT_EQ(iv->Year, 1);
  EXPECT_EQ(iv->Day, 2);

  // The same row through the key decoder, and by field name.
  CDCEvent::Fields g;
  // The same bytes go in as the key, so DecodePK2Tuple must yield exactly the tuple decoded from
  // the row.
  g.pk = raw;
  g.after = raw;
  g.space_schema = IdNameSchema();
  CDCEvent named(g);
  auto pk = named.DecodePK2Tuple();
  ASSERT_TRUE(pk.ok());
  EXPECT_EQ(*pk, tuple);
  auto map = named.DecodeAfter2Map();
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->size(), 19u);
  // Names come from position only. "id" is declared unsigned but holds Int64(5), and "name" is
  // declared string but holds a Uint64, so the map decoder does not check values against field
  // types.
  EXPECT_EQ(map->at("id"), Value::Int64(5));
  EXPECT_EQ(map->at("name"), Value::Uint64(200));
  // Position 18 has no schema entry, so it falls back to the unknown_field_ name with its index.
  EXPECT_EQ(map->at("unknown_field_18"), tuple[18]);

  // And its text form carries every value's JSON form.
  CDCEvent::Fields h;
  h.event_type = "UPDATE";
  // Each decoded value is wrapped in an "=" operation by position, so String() must render all 19
  // values as JSON.
  for (size_t i = 0; i < tuple.size(); ++i) {
    Operation op;
    op.Operator = "=";
    op.FieldNumber = static_cast<int64_t>(i);
    op.Value = tuple[i];
    h.updates.push_back(op);
  }
  const std::string text = CDCEvent(h).String();
  // Parsing without exceptions returns a discarded value on invalid JSON, which the assertion
  // reports along with the text.
  auto j = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  const auto& ups = j["Updates"];
  ASSERT_EQ(ups.size(), 19u);
  EXPECT_EQ(ups[0]["Value"], 5);
  // Both 64-bit extremes must come through as exact integers, not as doubles that would lose
  // digits.
  EXPECT_EQ(ups[3]["Value"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ups[6]["Value"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ups[7]["Value"], 1.5);
  EXPECT_TRUE(ups[9]["Value"].is_null());
  // Binary values are written as base64 text of their bytes.
  EXPECT_EQ(ups[12]["Value"], "AP8=");
  EXPECT_EQ(ups[13]["Value"], nlohmann::json::parse(R"([1,["deep"]])"));
  // The integer map key 7 becomes the JSON object key "7".
  EXPECT_EQ(ups[14]["Value"], nlohmann::json::parse(R"({"7":"seven","k":{"x":9}})"));
  // Extension values appear in their text forms; only the type is checked for the datetime and the
  // interval.
  EXPECT_EQ(ups[15]["Value"], "1.5");
  EXPECT_EQ(ups[16]["Value"], "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_TRUE(ups[17]["Value"].is_string());
  EXPECT_TRUE(ups[18]["Value"].is_string());
}

// Each malformed input goes through both the key decoder and the row decoder. Errors must start
// with "decodeRawTuple: ", and DecodeAfter2Map adds a "DecodeAfter2Tuple: " prefix on top, so the
// message names every step.
TEST_F(EventTest, DecodeErrorsAreWrappedAndLeaveNothing) {
  struct Case {
    const char* name;
    std::string raw;
  };
  // The cases are a map at top level, and a one-element array cut to its first three bytes in the
  // middle of the string. Then comes a type-2 extension whose payload is shorter than the 16 bytes
  // of kUuidBytes, and a bare integer.
  const std::vector<Case> cases = {
      {"not an array", Map({{Str("a"), V(1)}})},
      {"truncated", Arr({Str("abc")}).substr(0, 3)},
      {"bad extension", Arr({Ext(2, "short")})},
      {"scalar", V(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDCEvent::Fields f;
    f.pk = c.raw;
    f.after = c.raw;
    CDCEvent ev(f);
    auto pk = ev.DecodePK2Tuple();
    ASSERT_FALSE(pk.ok());
    // rfind starting at position 0 can only match at the start of the string, so this is a
    // starts-with check.
    EXPECT_EQ(pk.error().ToString().rfind("decodeRawTuple: ", 0), 0u) << pk.error().ToString();
    auto after = ev.DecodeAfter2Tuple();
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().ToString().rfind("decodeRawTuple: ", 0), 0u);
    auto map = ev.DecodeAfter2Map();
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error().ToString().rfind("DecodeAfter2Tuple: decodeRawTuple: ", 0), 0u);
  }

  // An empty key fails with the decoder's end-of-data error.
  CDCEvent empty;
  auto pk = empty.DecodePK2Tuple();
  ASSERT_FALSE(pk.ok());
  msgpack::Decoder probe{std::string_view()};
  EXPECT_EQ(pk.error().ToString(), "decodeRawTuple: " + probe.PeekType().error().ToString());

  // Nesting beyond the depth bound fails instead of exhausting the stack.
  std::string deep;
  // Builds 1000 levels of nesting before the final element. Only failure is required, and
  // decodeRawTuple is called directly.
  for (int i = 0; i < 1000; ++i) deep += "\x91";
  deep += "\x01";
  EXPECT_FALSE(decodeRawTuple(deep).ok());
}

// Unlike the empty key above, which is an error, empty row bytes on a DELETE mean there is no new
// tuple: both decoders succeed with empty results.
TEST_F(EventTest, NoNewTupleGivesNothingAndNoError) {
  CDCEvent::Fields f;
  f.event_type = "DELETE";
  f.pk = Arr({V(1)});
  CDCEvent ev(f);
  auto t = ev.DecodeAfter2Tuple();
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->empty());
  auto m = ev.DecodeAfter2Map();
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->empty());
}

// With no schema at all, every position falls back to unknown_field_ followed by its index.
TEST_F(EventTest, AfterMapOfSpaceWithoutSchemaUsesUnknownFieldNames) {
  CDCEvent::Fields f;
  f.after = Arr({V(1), Str("a")});
  auto m = CDCEvent(f).DecodeAfter2Map();
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("unknown_field_0"), Value::Int64(1));
  EXPECT_EQ(m->at("unknown_field_1"), Value("a"));
}

// ---------------------------------------------------------------------------
// Update operations by field name.

Operation ByNumber(std::string op, int64_t number, Value v) {
  // The two builders set only the addressing mode, the operator and the value; position, offset
  // and raw bytes keep their defaults.
  Operation o;
  o.Operator = std::move(op);
  o.FieldType = kFieldByNumber;
  o.FieldNumber = number;
  o.Value = std::move(v);
  return o;
}
Operation ByName(std::string op, std::string name, Value v) {
  Operation o;
  o.Operator = std::move(op);
  o.FieldType = kFieldByName;
  o.FieldString = std::move(name);
  o.Value = std::move(v);
  return o;
}

TEST_F(EventTest, UpdatesByFieldName) {
  auto schema = IdNameSchema();
  struct Case {
    const char* name;
    uint64_t base;
    std::vector<Operation> ops;
    UpdateMap want;
  };
  // Numbered operations are mapped to schema positions by subtracting the base. With base 1,
  // number 2 gives 1 ("name") and 9 gives 8 (no entry). With base 0, number 0 gives "id", and base
  // 1 with number 0 gives -1. When two operations hit one field, the later one wins.
  const std::vector<Case> cases = {
      {"number and name", 1,
       {ByNumber("=", 2, "x"), ByName("+", "id", 3)},
       {{"name", {"=", "x"}}, {"id", {"+", 3}}}},
      {"number past the format", 1, {ByNumber("=", 9, 1)}, {{"unknown_field_8", {"=", 1}}}},
      {"base 0", 0, {ByNumber("#", 0, nullptr)}, {{"id", {"#", nullptr}}}},
      {"negative position", 1, {ByNumber("=", 0, 5)}, {{"unknown_field_-1", {"=", 5}}}},
      {"later wins", 0,
       {ByNumber("=", 1, "first"), ByName("=", "name", "second")},
       {{"name", {"=", "second"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The free function and the event's method must agree for the same base, operations and
    // schema.
    EXPECT_EQ(parseUpdates(c.base, c.ops, schema.get()), c.want);
    CDCEvent::Fields f;
    f.update_base_index = c.base;
    f.updates = c.ops;
    f.space_schema = schema;
    CDCEvent ev(f);
    EXPECT_EQ(ev.DecodeUpdates2Map(), c.want);
    // Even when two operations target one field, Updates() returns them all unmerged.
    EXPECT_EQ(ev.Updates(), c.ops);  // the list keeps every operation
  }
  // A null schema names nothing: base 1 and number 1 give position 0, which is reported as
  // unknown_field_0.
  EXPECT_EQ(parseUpdates(1, {ByNumber("=", 1, 1)}, nullptr), (UpdateMap{{"unknown_field_0", {"=", 1}}}));
}

// ---------------------------------------------------------------------------
// The map form of update operations.

TEST_F(EventTest, OperationMapFormIsFixed) {
  // The encoded form is compared byte for byte. It holds nine keys in a fixed order, and the empty
  // FieldString is still written as "".
  Operation op;
  op.Operator = ":";
  op.FieldType = kFieldByNumber;
  op.FieldNumber = 3;
  op.Value = Value("xy");
  op.Position = 1;
  op.PositionExist = true;
  op.Offset = 2;
  op.OffsetExist = true;
  std::string buf;
  msgpack::Encoder enc(buf);
  ASSERT_TRUE(op.EncodeMsgpack(enc).ok());

  // pack_fix_int64 always uses the full int64 encoding, so the expected bytes require the integer
  // fields in that wide form even for small values.
  auto I64 = [](int64_t v) { return P([&](Packer& pk) { pk.pack_fix_int64(v); }); };
  const std::string want = Map({{Str("Operator"), Str(":")},
                                {Str("FieldType"), I64(0)},
                                {Str("FieldNumber"), I64(3)},
                                {Str("FieldString"), Str("")},
                                {Str("Value"), Str("xy")},
                                {Str("Position"), I64(1)},
                                {Str("PositionExist"), V(true)},
                                {Str("Offset"), I64(2)},
                                {Str("OffsetExist"), V(true)}});
  EXPECT_EQ(buf, want);
}

// Operands travel with the bytes the source wrote: decoding the map form
// and encoding it again (a gateway's hop, a destination's read) keeps
// every form a value can take.
TEST_F(EventTest, OperandsKeepTheirBytes) {
  const std::string forms[] = {
      std::string("\xc7\x03\x01\x02\x15\x0c", 6),                   // decimal 1.50 (not 1.5)
      std::string("\xca\x40\x20\x00\x00", 5),                   // float32 2.5
      std::string("\xcb\x40\x00\x00\x00\x00\x00\x00\x00", 9),   // float64 2.0
      std::string("\xcd\x00\x07", 3),                           // 7 as uint16
      std::string("\xd0\x05", 2),                               // 5 as int8
      std::string("\xc4\x02\x00\xff", 4),                       // bin
      std::string("\x82\xa1\x62\x01\xa1\x61\x02", 7),           // map {b: 1, a: 2}
  };
  // After decoding, ValueRaw must hold exactly the operand bytes. The search string is the packed
  // key "Value" followed by those bytes, so re-encoding must write them right after the key,
  // unchanged.
  for (const std::string& bytes : forms) {
    const std::string map = Map({{Str("Operator"), Str("=")},
                                 {Str("FieldType"), V(int64_t{0})},
                                 {Str("FieldNumber"), V(int64_t{2})},
                                 {Str("FieldString"), Str("")},
                                 {Str("Value"), bytes},
                                 {Str("Position"), V(int64_t{0})},
                                 {Str("PositionExist"), V(false)},
                                 {Str("Offset"), V(int64_t{0})},
                                 {Str("OffsetExist"), V(false)}});
    msgpack::Decoder dec(map);
    Operation op;
    ASSERT_TRUE(op.DecodeMsgpack(dec).ok());
    EXPECT_EQ(op.ValueRaw, bytes);
    std::string again;
    msgpack::Encoder enc(again);
    ASSERT_TRUE(op.EncodeMsgpack(enc).ok());
    EXPECT_NE(again.find("\xa5Value" + bytes), std::string::npos);
  }
}

// The list covers both addressing modes, a nested map, a nil value, a negative field number, a
// UUID extension and a negative position.
TEST_F(EventTest, OperationListRoundTripAndTolerantDecode) {
  std::vector<Operation> ops = {
      ByNumber("=", 2, Value::Uint8(200)),
      ByName("+", "count", Value::Double(1.5)),
      ByNumber("!", 5, Value::MakeMap({{Value::Int16(1), Value::MakeArray({Value("a")})}})),
      ByNumber("#", -1, nullptr),
      ByName("=", "u", Value(std::shared_ptr<const msgpack::ExtValue>(
                           std::make_shared<korvel::uuid::UUID>(korvel::uuid::UUID::NewTimeBased())))),
  };
  ops[2].Position = -3;
  ops[2].PositionExist = true;
  std::string buf;
  msgpack::Encoder enc(buf);
  ASSERT_TRUE(EncodeOperations(ops, enc).ok());
  msgpack::Decoder dec(buf);
  auto back = DecodeOperations(dec);
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  ASSERT_EQ(back->size(), ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    const Operation& a = ops[i];
    const Operation& b = (*back)[i];
    EXPECT_EQ(a.Operator, b.Operator);
    EXPECT_EQ(a.FieldType, b.FieldType);
    EXPECT_EQ(a.FieldNumber, b.FieldNumber);
    EXPECT_EQ(a.FieldString, b.FieldString);
    EXPECT_EQ(a.Position, b.Position);
    EXPECT_EQ(a.PositionExist, b.PositionExist);
    // Values come back in the width they were written with.
    std::string va, vb;
    msgpack::Encoder ea(va), eb(vb);
    // Comparing re-encoded bytes rather than Values makes a value that came back in a different
    // width, such as Uint8 read as Uint64, fail.
    ASSERT_TRUE(ea.WriteValue(a.Value).ok());
    ASSERT_TRUE(eb.WriteValue(b.Value).ok());
    EXPECT_EQ(va, vb);
  }

  // nil is the empty list; keys in another order, nils and unknown keys.
  const std::string nil = Nil();
  msgpack::Decoder dn(nil);
  auto none = DecodeOperations(dn);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Keys arrive out of order, the unknown "Extra" key and its array are skipped, and a nil
  // FieldString is accepted.
  const std::string odd = Arr({Map({{Str("Value"), V(7)},
                                    {Str("Extra"), Arr({V(1), V(2)})},
                                    {Str("FieldNumber"), V(4)},
                                    {Str("FieldString"), Nil()},
                                    {Str("Operator"), Str("+")}})});
  msgpack::Decoder dodd(odd);
  auto one = DecodeOperations(dodd);
  ASSERT_TRUE(one.ok()) << one.error().ToString();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Operator, "+");
  EXPECT_EQ((*one)[0].FieldNumber, 4);
  // Operation values keep their narrow width (Int8 here), unlike tuple decoding, which widens
  // integers to 64 bits.
  EXPECT_EQ((*one)[0].Value, Value::Int8(7));

  // Rejected inputs: a string where a list is expected, a list element that is not a map, and a
  // FieldNumber that is not an integer.
  for (const std::string& bad : {Str("x"), Arr({V(1)}), Arr({Map({{Str("FieldNumber"), Str("x")}})})}) {
    msgpack::Decoder d(bad);
    EXPECT_FALSE(DecodeOperations(d).ok());
  }
}

// ---------------------------------------------------------------------------
// WAL time and the text form.

TEST_F(EventTest, WalTimeKeepsNanosecondsAndRefusesWhatDoesNotFit) {
  using std::chrono::nanoseconds;
  // Seconds become nanoseconds since the epoch. Values outside the signed 64-bit nanosecond range,
  // as well as NaN and infinities, give the zero time. For example, 9.2e9 s is 9.2e18 ns, below
  // the int64 maximum of about 9.22e18, while 9.3e9 s is above it.
  struct Case {
    double seconds;
    int64_t want_ns;
  };
  // The 1.9 and 1.000000001 cases require exact nanosecond counts even though neither decimal has
  // an exact binary form.
  const std::vector<Case> cases = {
      {1.5, 1'500'000'000},
      {0, 0},
      {1.9, 1'900'000'000},
      {-1.5, -1'500'000'000},
      {1.000000001, 1'000'000'001},
      {9.2e9, 9'200'000'000'000'000'000},
      {9.3e9, 0},  // past the signed 64-bit nanosecond range
      {-9.3e9, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(WalTimeFromSeconds(c.seconds).time_since_epoch(), nanoseconds(c.want_ns));
  }
}

// Trailing zeros of the fraction are trimmed, and the fraction is omitted when it is zero. UTC is
// written as Z, a fixed +3h zone shifts the wall clock and prints +03:00, and -1 ns lands in the
// previous second as .999999999.
TEST_F(EventTest, Rfc3339Times) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::TimeZone plus3 = absl::FixedTimeZone(3 * 3600);
  auto at = [](int64_t ns) { return Time(std::chrono::nanoseconds(ns)); };
  EXPECT_EQ(internal::FormatRfc3339Nano(at(0), utc), "1970-01-01T00:00:00Z");
  EXPECT_EQ(internal::FormatRfc3339Nano(at(1'500'000'000), utc), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(internal::FormatRfc3339Nano(at(1), utc), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(internal::FormatRfc3339Nano(at(1'500'000'000), plus3), "1970-01-01T03:00:01.5+03:00");
  EXPECT_EQ(internal::FormatRfc3339Nano(at(-1), utc), "1969-12-31T23:59:59.999999999Z");
}

// The expected output escapes the quote, the backslash, the newline and the control byte 0x01. The
// valid two-byte UTF-8 sequence passes through unescaped, and the invalid 0xff byte becomes the
// replacement character.
TEST_F(EventTest, JsonHelpers) {
  std::string s;
  internal::AppendJsonString(s, std::string("a\"\\\n\x01\xc3\xa9\xff", 8));
  EXPECT_EQ(s, "\"a\\\"\\\\\\n\\u0001\xc3\xa9\xef\xbf\xbd\"");
  std::string bad;
  // A boolean map key has no JSON object key form, so encoding fails, while the integer key 7
  // earlier succeeded.
  EXPECT_FALSE(internal::AppendJsonValue(bad, Value::MakeMap({{Value(true), Value(1)}})).ok());
}

// An UPDATE event with key, vclock, times and one numbered operation. Before, after, SDK time and
// error stay unset, for the text and accessor tests.
CDCEvent::Fields FullFields() {
  CDCEvent::Fields f;
  f.lsn = 10;
  f.tsn = 9;
  f.has_tsn = true;
  f.instance_uuid = "inst";
  f.replica_uuid = "repl";
  f.replicaset_uuid = "rs";
  f.event_type = "UPDATE";
  f.is_dml = true;
  f.is_commit = true;
  f.vclock = {0, 10, 3};
  f.wal_timestamp = Time(std::chrono::nanoseconds(1'500'000'000));
  f.replica_timestamp = Time(std::chrono::seconds(2));
  f.space_id = 512;
  f.space_name = "tester";
  f.pk = Arr({V(1)});
  f.update_base_index = 1;
  f.updates = {ByNumber("=", 2, "x")};
  f.space_schema = IdNameSchema();
  return f;
}

// The text must be a single line. The loop resumes each search at the previous key's position, so
// every key must appear after the one before it.
TEST_F(EventTest, StringIsSortedJson) {
  const std::string text = CDCEvent(FullFields()).String();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto j = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;

  // The 26 keys, in byte order, as written.
  const std::vector<std::string> keys = {
      "After",       "Before",       "Error",          "InstanceID",   "InstanceUUID", "IsCommit",
      "IsDDL",       "IsDML",        "IsExtWAL",       "IsMaster",     "IsResharding", "IsSnap",
      "LSN",         "PK",           "ReplicaTimestamp", "ReplicaUUID", "ReplicasetUUID",
      "SDKTimestamp", "SpaceID",     "SpaceName",      "StartLSN",     "TSN",          "Type",
      "Updates",     "VClock",       "WALTimestamp"};
  // This guards the expected list itself, so a misordered edit to it cannot pass silently.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  size_t pos = 0;
  for (const std::string& k : keys) {
    size_t at = text.find("\"" + k + "\":", pos);
    ASSERT_NE(at, std::string::npos) << k;
    pos = at;
  }
  // Exactly the 26 keys, with no extras.
  EXPECT_EQ(j.size(), keys.size());

  // Unset row images and a missing error are written as null, while the key is base64 of its raw
  // bytes.
  EXPECT_TRUE(j["After"].is_null());
  EXPECT_TRUE(j["Before"].is_null());
  EXPECT_TRUE(j["Error"].is_null());
  EXPECT_EQ(j["PK"], Base64Encode(Arr({V(1)})));
  EXPECT_EQ(j["LSN"], 10);
  // StartLSN is written with the same value as LSN.
  EXPECT_EQ(j["StartLSN"], 10);
  EXPECT_EQ(j["TSN"], 9);
  EXPECT_EQ(j["Type"], "UPDATE");
  EXPECT_EQ(j["IsDML"], true);
  EXPECT_EQ(j["VClock"], nlohmann::json::parse("[0,10,3]"));
  EXPECT_EQ(j["SpaceName"], "tester");
  ASSERT_EQ(j["Updates"].size(), 1u);
  const auto& op = j["Updates"][0];
  std::vector<std::string> op_keys;
  for (auto it = op.begin(); it != op.end(); ++it) op_keys.push_back(it.key());
  EXPECT_EQ(op_keys.size(), 9u);
  // The nine operation keys are written in field order.
  const std::string op_text = text.substr(text.find("\"Updates\":"));
  EXPECT_LT(op_text.find("\"Operator\""), op_text.find("\"FieldType\""));
  EXPECT_LT(op_text.find("\"FieldType\""), op_text.find("\"FieldNumber\""));
  EXPECT_LT(op_text.find("\"Value\""), op_text.find("\"Position\""));
  EXPECT_LT(op_text.find("\"PositionExist\""), op_text.find("\"Offset\""));
  EXPECT_LT(op_text.find("\"Offset\""), op_text.find("\"OffsetExist\""));
  EXPECT_EQ(op["FieldNumber"], 2);
  EXPECT_EQ(op["Value"], "x");

  // Times parse back to the same instants, in whatever zone they were written.
  absl::Time wal;
  std::string err;
  // RFC3339_full accepts any zone offset, so only the instant is compared: 1.5 s after the epoch.
  ASSERT_TRUE(absl::ParseTime(absl::RFC3339_full, j["WALTimestamp"].get<std::string>(), &wal, &err)) << err;
  EXPECT_EQ(absl::ToUnixNanos(wal), 1'500'000'000);

  // Unset lists and a carried error.
  CDCEvent::Fields bare;
  // A bare event's unset vclock, operations and key must be null rather than empty arrays or
  // strings, and the error is written as its message.
  bare.err = gxr::Error(Code::kInternal, "boom");
  auto b = nlohmann::json::parse(CDCEvent(bare).String());
  EXPECT_TRUE(b["VClock"].is_null());
  EXPECT_TRUE(b["Updates"].is_null());
  EXPECT_TRUE(b["PK"].is_null());
  EXPECT_EQ(b["Error"], "boom");
}

// NaN has no JSON form, so String() returns an error text naming the path instead of JSON. Index 1
// is used because FullFields already holds one operation at index 0.
TEST_F(EventTest, StringNamesTheFailedStep) {
  CDCEvent::Fields f = FullFields();
  f.updates.push_back(ByName("+", "x", std::nan("")));
  const std::string text = CDCEvent(f).String();
  EXPECT_EQ(text,
            "failed to encode change event as JSON: Updates[1].Value: unsupported value: NaN");
}

// Reads go through the base Event reference. The unset SDK timestamp compares equal to a default
// Time, and SetIsSnap on the concrete event is visible through that reference.
TEST_F(EventTest, AccessorsReturnTheFields) {
  CDCEvent::Fields f = FullFields();
  f.delete_index = 3;
  f.instance_id = 7;
  f.before = "b";
  f.after = "a";
  CDCEvent ev(f);
  const Event& e = ev;
  EXPECT_EQ(e.LSN(), 10u);
  EXPECT_EQ(e.StartLSN(), e.LSN());
  EXPECT_EQ(e.TSN(), 9u);
  EXPECT_TRUE(e.HasTSN());
  EXPECT_EQ(e.InstanceID(), 7u);
  EXPECT_EQ(e.InstanceUUID(), "inst");
  EXPECT_EQ(e.ReplicaUUID(), "repl");
  EXPECT_EQ(e.ReplicasetUUID(), "rs");
  EXPECT_EQ(e.Type(), "UPDATE");
  EXPECT_TRUE(e.IsDML());
  EXPECT_TRUE(e.IsCommit());
  EXPECT_FALSE(e.IsSnap());
  EXPECT_FALSE(e.IsDDL() || e.IsExtWAL() || e.IsMaster() || e.IsResharding());
  EXPECT_EQ(e.VClock(), (VClock{0, 10, 3}));
  EXPECT_EQ(e.WALTimestamp(), f.wal_timestamp);
  EXPECT_EQ(e.ReplicaTimestamp(), f.replica_timestamp);
  EXPECT_EQ(e.SDKTimestamp(), Time{});
  EXPECT_EQ(e.SpaceID(), 512u);
  EXPECT_EQ(e.SpaceName(), "tester");
  EXPECT_EQ(e.PK(), f.pk);
  EXPECT_EQ(e.Before(), "b");
  EXPECT_EQ(e.After(), "a");
  EXPECT_EQ(e.UpdateBaseIndex(), 1u);
  EXPECT_EQ(e.DeleteIndex(), 3u);
  EXPECT_EQ(e.Updates().size(), 1u);
  EXPECT_FALSE(e.Error().has_value());
  ev.SetIsSnap(true);
  EXPECT_TRUE(e.IsSnap());
}

}  // namespace
}  // namespace gxr::sdk
