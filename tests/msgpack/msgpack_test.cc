// Encoder forms, decoding of every type byte, round trips checked against an
// independent encoder (msgpack-c), and hostile input.
#include <gtest/gtest.h>

#include "support/bytes.h"

#include <cmath>
#include <limits>
#include <msgpack.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "msgpack/decoder.h"
#include "msgpack/encoder.h"
#include "msgpack/value.h"

namespace gxr::msgpack {
namespace {

// Hex renders a byte string as spaced hex text, so a mismatch prints readably. RefPack output is
// compared through it too.
constexpr auto& Hex = testsupport::SpacedHex;
using testsupport::Bytes;

// Packs with msgpack-c, the reference encoder of these tests.
template <class T>
std::string RefPack(const T& v) {
  std::stringstream ss;
  ::msgpack::pack(ss, v);
  return ss.str();
}

// Writes one Value through a fresh Encoder into a local buffer. A failed WriteValue is recorded as
// a test failure, but the buffer is still returned and compared.
std::string Encode(const Value& v) {
  std::string buf;
  Encoder enc(buf);
  EXPECT_TRUE(enc.WriteValue(v).ok());
  return buf;
}

// Each integer must encode to the same shortest form msgpack-c picks, then decode back through
// ReadInt with nothing left over. The cases sit on both sides of every form boundary, such as
// 127/128, 255/256, -32/-33 and -128/-129.
TEST(EncoderTest, ShortestIntegerFormsMatchReference) {
  const std::vector<int64_t> cases = {0,
                                      1,
                                      127,
                                      128,
                                      255,
                                      256,
                                      65535,
                                      65536,
                                      4294967295LL,
                                      4294967296LL,
                                      -1,
                                      -32,
                                      -33,
                                      -128,
                                      -129,
                                      -32768,
                                      -32769,
                                      -2147483648LL,
                                      -2147483649LL,
                                      std::numeric_limits<int64_t>::min(),
                                      std::numeric_limits<int64_t>::max()};
  for (int64_t v : cases) {
    std::string buf;
    // The Encoder is a temporary that appends to buf, so buf keeps the bytes after the statement
    // ends.
    Encoder(buf).WriteInt(v);
    EXPECT_EQ(Hex(buf), Hex(RefPack(v))) << v;
    Decoder dec(buf);
    Result<int64_t> back = dec.ReadInt();
    ASSERT_TRUE(back.ok()) << v;
    EXPECT_EQ(*back, v);
    EXPECT_TRUE(dec.AtEnd());
  }
  // The uint64 maximum does not fit int64, so it is checked on its own through WriteUint.
  std::string buf;
  Encoder(buf).WriteUint(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Hex(buf), Hex(RefPack(std::numeric_limits<uint64_t>::max())));
}

// The fixed-width writers keep their width even for values a fixint could hold. For example,
// WriteUint8(1) emits cc 01, not 01, and WriteInt8(-1) emits d0 ff.
TEST(EncoderTest, FixedWidthForms) {
  std::string buf;
  Encoder enc(buf);
  enc.WriteUint8(1);
  enc.WriteUint16(1);
  enc.WriteUint32(2);
  enc.WriteUint64(3);
  enc.WriteInt8(-1);
  enc.WriteInt16(5);
  enc.WriteInt32(-2);
  enc.WriteInt64(7);
  EXPECT_EQ(Hex(buf),
            "cc 01 cd 00 01 ce 00 00 00 02 cf 00 00 00 00 00 00 00 03 d0 ff d1 00 05 "
            "d2 ff ff ff fe d3 00 00 00 00 00 00 00 07");
}

TEST(EncoderTest, HeadersAreShortest) {
  struct Case {
    size_t len;
    std::string str_prefix, bin_prefix, array_prefix, map_prefix;
  };
  // The lengths straddle each header boundary: str switches at 32, 256 and 65536, while array and
  // map switch at 16 and 65536. Bin has no fixed form, so it starts at c4 even for length 0.
  const std::vector<Case> cases = {
      {0, "a0", "c4 00", "90", "80"},
      {15, "af", "c4 0f", "9f", "8f"},
      {16, "b0", "c4 10", "dc 00 10", "de 00 10"},
      {31, "bf", "c4 1f", "dc 00 1f", "de 00 1f"},
      {32, "d9 20", "c4 20", "dc 00 20", "de 00 20"},
      {255, "d9 ff", "c4 ff", "dc 00 ff", "de 00 ff"},
      {256, "da 01 00", "c5 01 00", "dc 01 00", "de 01 00"},
      {65536, "db 00 01 00 00", "c6 00 01 00 00", "dd 00 01 00 00", "df 00 01 00 00"},
  };
  // Str and bin are given a real payload of c.len bytes, so their header is whatever precedes the
  // payload. Array and map headers are written alone, with no elements after them.
  for (const Case& c : cases) {
    const std::string payload(c.len, 'x');
    std::string s, b, a, m;
    Encoder(s).WriteStr(payload);
    Encoder(b).WriteBin(payload);
    Encoder(a).WriteArrayHeader(static_cast<uint32_t>(c.len));
    Encoder(m).WriteMapHeader(static_cast<uint32_t>(c.len));
    // Cutting c.len bytes off the end leaves only the header, whose width is what the case checks.
    EXPECT_EQ(Hex(s.substr(0, s.size() - c.len)), c.str_prefix) << c.len;
    EXPECT_EQ(Hex(b.substr(0, b.size() - c.len)), c.bin_prefix) << c.len;
    EXPECT_EQ(Hex(a), c.array_prefix) << c.len;
    EXPECT_EQ(Hex(m), c.map_prefix) << c.len;
    // Only str is compared with msgpack-c byte for byte, payload included.
    EXPECT_EQ(s, RefPack(payload)) << c.len;
  }
}

TEST(EncoderTest, ExtHeaderIsShortest) {
  // Lengths 1, 2, 4, 8 and 16 take the fixext forms, which have no length field. Every other
  // length, zero included, takes ext8, ext16 or ext32, switching at 256 and 65536. The ext type 5
  // is always the last header byte.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {1, "d4 05"},
      {2, "d5 05"},
      {4, "d6 05"},
      {8, "d7 05"},
      {16, "d8 05"},
      {0, "c7 00 05"},
      {3, "c7 03 05"},
      {17, "c7 11 05"},
      {255, "c7 ff 05"},
      {256, "c8 01 00 05"},
      {65536, "c9 00 01 00 00 05"},
  };
  for (const auto& [len, want] : cases) {
    std::string buf;
    Encoder(buf).WriteExtHeader(5, len);
    EXPECT_EQ(Hex(buf), want) << len;
  }
}

// Values built from plain int or uint64_t get the shortest form: 300 becomes uint16 cd 01 2c. The
// named constructors keep their width even for tiny values. float and double choose float32 or
// float64 by their C++ type.
TEST(EncoderTest, GenericIntegersKeepTheirWidth) {
  EXPECT_EQ(Hex(Encode(Value(5))), "05");
  EXPECT_EQ(Hex(Encode(Value(-5))), "fb");
  EXPECT_EQ(Hex(Encode(Value(uint64_t{300}))), "cd 01 2c");
  EXPECT_EQ(Hex(Encode(Value::Int8(5))), "d0 05");
  EXPECT_EQ(Hex(Encode(Value::Uint64(1))), "cf 00 00 00 00 00 00 00 01");
  EXPECT_EQ(Hex(Encode(Value::Int64(-1))), "d3 ff ff ff ff ff ff ff ff");
  EXPECT_EQ(Hex(Encode(Value::Uint32(7))), "ce 00 00 00 07");
  EXPECT_EQ(Hex(Encode(Value::Int16(7))), "d1 00 07");
  EXPECT_EQ(Hex(Encode(Value(1.5f))), "ca 3f c0 00 00");
  EXPECT_EQ(Hex(Encode(Value(1.5))), "cb 3f f8 00 00 00 00 00 00");
  EXPECT_EQ(Hex(Encode(Value::Bin("ab"))), "c4 02 61 62");
  EXPECT_EQ(Hex(Encode(Value::RawExt(9, "z"))), "d4 09 7a");
}

// Bytes that decode into a Value and encode back to exactly the same bytes.
TEST(ValueTest, DecodeEncodeRoundTripTable) {
  // Each entry must decode to a Value that encodes back to identical bytes, which needs the
  // decoded Value to remember its wire form. For example, d0 05 must not shrink to a fixint. Str
  // lengths 40 and 300 exercise the str8 and str16 headers.
  std::vector<std::string> cases = {
      RefPack(::msgpack::type::nil_t()),
      RefPack(true),
      RefPack(false),
      Bytes({0xd0, 0x05}),
      Bytes({0xd0, 0x80}),
      Bytes({0xd1, 0x80, 0x00}),
      Bytes({0xd2, 0x00, 0x00, 0x00, 0x01}),
      Bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}),
      Bytes({0xcc, 0x00}),
      Bytes({0xcd, 0xff, 0xff}),
      Bytes({0xce, 0x00, 0x00, 0x00, 0x02}),
      RefPack(std::numeric_limits<uint64_t>::max()),
      RefPack(1.25f),
      RefPack(-0.1),
      RefPack(std::string("hello")),
      RefPack(std::string(40, 'q')),
      RefPack(std::string(300, 'q')),
      RefPack(std::vector<std::string>{"a", "b"}),
      RefPack(std::vector<std::string>(20, "z")),
      RefPack(std::map<std::string, std::string>{{"k", "v"}, {"x", "y"}}),
      Bytes({0xc4, 0x02, 0x00, 0xff}),
      Bytes({0x81, 0xd0, 0x01, 0x92, 0xc0, 0xc3}),  // {int8 1: [nil, true]}
      Bytes({0xd4, 0x7f, 0x01}),                    // unregistered fixext 1
      Bytes({0xc7, 0x03, 0x70, 0x01, 0x02, 0x03}),  // unregistered ext 8
  };
  {
    // A map with mixed keys as msgpack-c writes it.
    ::msgpack::sbuffer sb;
    ::msgpack::packer<::msgpack::sbuffer> pk(sb);
    // pack_fix_int8 and pack_fix_uint32 force the width forms rather than fixints. This checks
    // that a map with an int8 key and a string key, holding a double and an array, survives
    // exactly.
    pk.pack_map(2);
    pk.pack_fix_int8(-100);
    pk.pack_double(2.5);
    pk.pack(std::string("s"));
    pk.pack_array(1);
    pk.pack_fix_uint32(9);
    // The sbuffer's data and size are copied into a string case.
    cases.emplace_back(sb.data(), sb.size());
  }
  for (const std::string& bytes : cases) {
    Decoder dec(bytes);
    Result<Value> v = dec.ReadValue();
    ASSERT_TRUE(v.ok()) << Hex(bytes) << ": " << v.error().ToString();
    // AtEnd proves that decoding consumed the whole input and that no bytes of the value were left
    // unread.
    EXPECT_TRUE(dec.AtEnd()) << Hex(bytes);
    EXPECT_EQ(Hex(Encode(*v)), Hex(bytes));
    // Raw and Skip see the same extent.
    Decoder raw(bytes);
    // Raw returns the next value's bytes as a view without building a Value. The view must span
    // the whole input, just as ReadValue did.
    Result<std::string_view> r = raw.Raw();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, bytes);
  }
}

TEST(ValueTest, DecodedPositiveFixintsAreWrittenUnsigned) {
  // What a server sends, decoded and written back: its positive fixints
  // (decoded as int8) must not turn into 0xd0, which the server refuses for
  // unsigned fields. Forms that carry a width keep it, negative fixints keep
  // the signed form, and so does an int8 built in code.
  struct Case {
    std::string in;
    std::string out;  // hex
  };
  const std::vector<Case> cases = {
      // A select answer's row: [1, "ab", 300, -1, 127, {0: 5}, [0]].
      {Bytes({0x97, 0x01, 0xa2, 'a', 'b', 0xcd, 0x01, 0x2c, 0xff, 0x7f, 0x81, 0x00, 0x05, 0x91, 0x00}),
       "97 01 a2 61 62 cd 01 2c d0 ff 7f 81 00 05 91 00"},
      {Bytes({0x00}), "00"},
      {Bytes({0x7f}), "7f"},
      {Bytes({0xe0}), "d0 e0"},
      {Bytes({0xd0, 0x05}), "d0 05"},
      {Bytes({0xd3, 0, 0, 0, 0, 0, 0, 0, 0x07}), "d3 00 00 00 00 00 00 00 07"},
  };
  for (const Case& c : cases) {
    Decoder dec(c.in);
    Result<Value> v = dec.ReadValue();
    ASSERT_TRUE(v.ok()) << Hex(c.in);
    // The copy, not the decoded original, is encoded, so the fixint write-back form must survive
    // copying a Value.
    const Value copy = *v;
    EXPECT_EQ(Hex(Encode(copy)), c.out) << Hex(c.in);
  }
  // Equality does not see the wire form. A decoded fixint equals Value::Int8(5), yet the two
  // encode differently: 05 for the decoded one and d0 05 for the one built in code.
  const std::string five = Bytes({0x05});
  Decoder dec(five);
  Result<Value> decoded = dec.ReadValue();
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, Value::Int8(5));
  EXPECT_EQ(Hex(Encode(Value::Int8(5))), "d0 05");
}

TEST(ValueTest, DecodedFormsKeepWidthAndSignedness) {
  struct Case {
    std::string bytes;
    Value::Kind kind;
    std::string text;
  };
  // Both positive and negative fixints decode as kInt8, and uint8 stays kUint8. A str8 header
  // still yields kStr. ToString prints bin as a bracketed list of byte values.
  const std::vector<Case> cases = {
      {Bytes({0x05}), Value::Kind::kInt8, "5"},
      {Bytes({0xff}), Value::Kind::kInt8, "-1"},
      {Bytes({0xcc, 0xff}), Value::Kind::kUint8, "255"},
      {Bytes({0xd0, 0xff}), Value::Kind::kInt8, "-1"},
      {Bytes({0xd1, 0xff, 0xfe}), Value::Kind::kInt16, "-2"},
      {Bytes({0xce, 0xff, 0xff, 0xff, 0xff}), Value::Kind::kUint32, "4294967295"},
      {Bytes({0xd9, 0x01, 0x61}), Value::Kind::kStr, "a"},
      {Bytes({0xc4, 0x02, 0x01, 0x02}), Value::Kind::kBin, "[1 2]"},
      {Bytes({0x82, 0x01, 0xa1, 0x61, 0xa1, 0x6b, 0x90}), Value::Kind::kMap, "map[1:a k:[]]"},
  };
  for (const Case& c : cases) {
    Decoder dec(c.bytes);
    Result<Value> v = dec.ReadValue();
    ASSERT_TRUE(v.ok()) << Hex(c.bytes);
    EXPECT_EQ(v->kind(), c.kind) << Hex(c.bytes);
    EXPECT_EQ(v->ToString(), c.text);
  }
  // A positive fixint, though int8, is written back as it came.
  const std::string fixint = Bytes({0x05});
  Decoder dec(fixint);
  EXPECT_EQ(Hex(Encode(*dec.ReadValue())), "05");
}

TEST(ValueTest, AccessorsAndLookup) {
  // Find(0) reaches the Int8(0) key. Find("zero") returns null because only keys are searched, not
  // values.
  Value m(Value::Map{{Value::Int8(0), "zero"}, {"name", Value::Uint64(7)}});
  ASSERT_NE(m.Find(0), nullptr);
  EXPECT_EQ(m.Find(0)->GetString(), "zero");
  EXPECT_EQ(*m.Find("name")->GetUint64(), 7u);
  EXPECT_EQ(m.Find(1), nullptr);
  EXPECT_EQ(m.Find("zero"), nullptr);
  // Get conversions check the value against the target range. A negative value cannot become
  // uint64, and the uint64 maximum cannot become int64, but Uint64(5) converts to int64 5. A
  // string is never a number.
  EXPECT_FALSE(Value::Int8(-1).GetUint64().ok());
  EXPECT_FALSE(Value::Uint64(std::numeric_limits<uint64_t>::max()).GetInt64().ok());
  EXPECT_EQ(*Value::Uint64(5).GetInt64(), 5);
  EXPECT_FALSE(Value("x").GetInt64().ok());
  // Signedness counts in ==: Int8(1) and Uint8(1) are unequal although their numbers match.
  EXPECT_NE(Value::Int8(1), Value::Uint8(1));
  EXPECT_EQ(Value(Value::Array{1, "a"}), Value(Value::Array{1, "a"}));
  EXPECT_EQ(Value(nullptr).ToString(), "<nil>");
  EXPECT_EQ(Value(1.5).ToString(), "1.5");
}

// A failed integer read leaves the position where it was. So after ReadUint rejects 0xff, ReadInt
// reads -1 from the same byte.
TEST(DecoderTest, IntegerReadsCheckRange) {
  const std::string neg_bytes = Bytes({0xff});
  Decoder neg(neg_bytes);
  EXPECT_FALSE(neg.ReadUint().ok());
  EXPECT_EQ(neg.position(), 0u);
  EXPECT_EQ(*neg.ReadInt(), -1);

  const std::string big_bytes = RefPack(std::numeric_limits<uint64_t>::max());
  Decoder big(big_bytes);
  // The uint64 maximum is out of range for both ReadInt and ReadUint32. Both fail without moving,
  // so ReadUint still reads it afterwards.
  EXPECT_FALSE(big.ReadInt().ok());
  EXPECT_FALSE(big.ReadUint32().ok());
  EXPECT_EQ(*big.ReadUint(), std::numeric_limits<uint64_t>::max());

  const std::string int8_bytes = Bytes({0xd0, 0x05});
  Decoder pos_int8(int8_bytes);
  // ReadUint checks the value, not the form, so an int8 holding 5 is accepted.
  EXPECT_EQ(*pos_int8.ReadUint(), 5u);

  const std::string str_bytes = RefPack(std::string("x"));
  Decoder str(str_bytes);
  EXPECT_FALSE(str.ReadInt().ok());
  EXPECT_EQ(*str.ReadStr(), "x");
}

TEST(DecoderTest, PeekSkipAndPosition) {
  std::string buf;
  Encoder enc(buf);
  // Builds the map {1: ["a", {nil: ext 3 "xyz"}], 2: 2.0}, followed by a separate true.
  enc.WriteMapHeader(2);
  enc.WriteUint(1);
  enc.WriteArrayHeader(2);
  enc.WriteStr("a");
  enc.WriteMapHeader(1);
  enc.WriteNil();
  enc.WriteExt(3, "xyz");
  enc.WriteUint(2);
  enc.WriteFloat64(2.0);
  enc.WriteBool(true);

  Decoder dec(buf);
  EXPECT_EQ(*dec.PeekType(), 0x82);
  // A single Skip from the start passes the whole outer map, nested array, inner map and ext
  // included, and stops at the trailing bool.
  EXPECT_TRUE(dec.Skip().ok());
  EXPECT_EQ(*dec.PeekType(), 0xc3);
  // TryReadNil returns false on a non-nil and does not consume it, so ReadBool still sees the
  // true.
  EXPECT_FALSE(dec.TryReadNil());
  EXPECT_TRUE(*dec.ReadBool());
  EXPECT_TRUE(dec.AtEnd());
  // At the end, PeekType fails instead of reading past the buffer.
  EXPECT_FALSE(dec.PeekType().ok());
  // set_position(0) rewinds, so the same buffer can be read again from the outer map header.
  dec.set_position(0);
  EXPECT_EQ(*dec.ReadMapHeader(), 2u);
}

// Hostile inputs: each must fail cleanly, never crash or over-allocate.
TEST(DecoderTest, HostileInputFails) {
  // Every case claims more bytes or elements than are present. A decoder that sized its allocation
  // from the header alone would reserve gigabytes. Both ReadValue and Skip must fail on each case.
  const std::vector<std::string> cases = {
      "",
      Bytes({0xc1}),                                // never used
      Bytes({0xcd, 0x01}),                          // truncated uint16
      Bytes({0xd9, 0x05, 0x61}),                    // str8 claims 5, has 1
      Bytes({0xdb, 0xff, 0xff, 0xff, 0xff}),        // str32 claims 4 GiB
      Bytes({0xc6, 0xff, 0xff, 0xff, 0xff, 0x00}),  // bin32 claims 4 GiB
      Bytes({0xdd, 0xff, 0xff, 0xff, 0xff}),        // array32 of 4G elements
      Bytes({0xdf, 0x7f, 0xff, 0xff, 0xff, 0x01}),  // map32 of 2G entries
      Bytes({0x92, 0x01}),                          // array of 2, one present
      Bytes({0xc9, 0xff, 0xff, 0xff, 0xff, 0x01}),  // ext32 claims 4 GiB
      Bytes({0xd8, 0x01, 0x00}),                    // fixext16 truncated
      Bytes({0xc7, 0x00}),                          // ext8 without type byte
      Bytes({0xcb, 0x00, 0x00}),                    // truncated float64
  };
  for (const std::string& bytes : cases) {
    Decoder a(bytes);
    EXPECT_FALSE(a.ReadValue().ok()) << Hex(bytes);
    Decoder b(bytes);
    EXPECT_FALSE(b.Skip().ok()) << Hex(bytes);
  }
}

TEST(DecoderTest, NestingDepthIsBounded) {
  // The input is 100000 nested one-element arrays around a nil. ReadValue must stop at its depth
  // limit with an error that mentions nesting, while Skip must walk the whole input.
  std::string deep(100000, static_cast<char>(0x91));
  deep.push_back(static_cast<char>(0xc0));
  Decoder dec(deep);
  Result<Value> v = dec.ReadValue();
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().ToString().find("nesting"), std::string::npos);
  // Skip is iterative and handles the same input without recursion.
  Decoder skip(deep);
  EXPECT_TRUE(skip.Skip().ok());

  // A nesting of exactly kDefaultMaxDepth arrays is still accepted, so the limit allows that
  // depth.
  std::string ok_depth(Decoder::kDefaultMaxDepth, static_cast<char>(0x91));
  ok_depth.push_back(static_cast<char>(0xc0));
  Decoder fine(ok_depth);
  EXPECT_TRUE(fine.ReadValue().ok());
}

// An extension of type 42 whose payload is a string. The payload "bad" makes EncodePayload fail,
// which lets the test check that the encoder passes that error on.
class TestExt final : public ExtValue {
 public:
  explicit TestExt(std::string p) : p_(std::move(p)) {}
  int8_t ExtType() const override { return 42; }
  Result<std::string> EncodePayload() const override {
    if (p_ == "bad") return Error(Code::kInvalidArgument, "cannot encode");
    return p_;
  }
  std::string ToString() const override { return "T(" + p_ + ")"; }
  bool Equals(const ExtValue& o) const override {
    // dynamic_cast yields nullptr for any other ExtValue class, so extensions of different classes
    // never compare equal.
    auto* t = dynamic_cast<const TestExt*>(&o);
    return t != nullptr && t->p_ == p_;
  }
  const std::string& payload() const { return p_; }

 private:
  std::string p_;
};

TEST(ExtensionTest, RegisteredTypeDecodesAndEncodes) {
  // The factory for type 42 refuses the payload "no" with its own error and wraps any other
  // payload in a TestExt.
  RegisterExtension(42, [](std::string_view payload) -> Result<std::shared_ptr<const ExtValue>> {
    if (payload == "no") return Error(Code::kInvalidArgument, "refused payload");
    return std::make_shared<const TestExt>(std::string(payload));
  });
  // A fixarray of two type-42 extensions: a fixext2 with "hi" and an ext8 of length 3 with "abc".
  // Those are the shortest headers for lengths 2 and 3, so encoding the decoded array reproduces
  // the input exactly.
  const std::string bytes = Bytes({0x92, 0xd5, 42, 'h', 'i', 0xc7, 0x03, 42, 'a', 'b', 'c'});
  Decoder dec(bytes);
  Result<Value> v = dec.ReadValue();
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  const Value::Array& a = v->GetArray();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_NE(a[0].AsExt<TestExt>(), nullptr);
  EXPECT_EQ(a[0].AsExt<TestExt>()->payload(), "hi");
  EXPECT_EQ(v->ToString(), "[T(hi) T(abc)]");
  EXPECT_EQ(Encode(*v), bytes);

  // A failing extension decoder ends ReadValue with its error; the loose
  // read keeps the raw bytes instead.
  const std::string refused = Bytes({0xd5, 42, 'n', 'o'});
  Decoder strict(refused);
  Result<Value> s = strict.ReadValue();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(), "refused payload");
  Decoder loose(refused);
  // ReadValueLoose keeps the refused payload as a raw ext, and that raw ext encodes back to the
  // same bytes.
  Result<Value> l = loose.ReadValueLoose();
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->IsRawExt());
  EXPECT_EQ(Encode(*l), refused);

  std::string buf;
  Encoder enc(buf);
  const Value bad = std::make_shared<const TestExt>("bad");  // implicit from any ExtValue
  ASSERT_TRUE(bad.IsExt());
  // WriteValue returns EncodePayload's error unchanged, message included.
  Status st = enc.WriteValue(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString(), "cannot encode");
}

}  // namespace
}  // namespace gxr::msgpack
