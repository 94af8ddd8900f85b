// Answer decoding (header, untyped and typed body), the three error kinds and
// the extended error stack.
#include "connector/response.h"

#include <gtest/gtest.h>

#include "support/bytes.h"

#include <msgpack.hpp>
#include <string>
#include <vector>

#include "connector/errors.h"
#include "connector/extensions.h"
#include "msgpack/encoder.h"

namespace gxr::korvel {
namespace {

constexpr auto& Hex = testsupport::SpacedHex;

using msgpack::Value;

// Frame bytes (without the 5-byte prefix): header {0: code, 1: sync, 5: 1}
// and a body written by `body` with the independent encoder (may be empty).
template <class F>
std::string Frame(uint32_t code, uint32_t sync, F body) {
  ::msgpack::sbuffer sb;
  ::msgpack::packer<::msgpack::sbuffer> pk(sb);
  // The header declares three entries although key 5 is never used, so header decoding must skip
  // an entry it does not need.
  pk.pack_map(3);
  pk.pack(0);
  pk.pack(code);
  pk.pack(1);
  pk.pack(sync);
  pk.pack(5);  // schema version: skipped
  pk.pack(77);
  // The callback appends right after the header; an empty callback leaves a header-only frame.
  body(pk);
  return std::string(sb.data(), sb.size());
}

std::string Frame(uint32_t code, uint32_t sync, std::string raw_body) {
  // Appends bytes written by hand after a header-only frame, for bodies that are empty, truncated
  // or otherwise broken.
  return Frame(code, sync, [](auto&) {}) + raw_body;
}

Response Decoded(std::string frame) {
  // Decodes only the header, leaving the body for each test to decode untyped or typed.
  Response r(std::move(frame));
  msgpack::Decoder dec(std::string_view{});
  EXPECT_TRUE(r.decodeHeader(dec).ok());
  return r;
}

// A two-entry stack in the server's form.
void PackStack(::msgpack::packer<::msgpack::sbuffer>& pk) {
  pk.pack_map(1);
  pk.pack(0);
  // The stack under key 0 holds two entries, outer first; the decoded top's prev points to the
  // inner one.
  pk.pack_array(2);
  pk.pack_map(7);
  pk.pack(0);
  pk.pack(std::string("ClientError"));
  pk.pack(1);
  pk.pack(std::string("box.cc"));
  pk.pack(2);
  pk.pack(12);
  pk.pack(3);
  pk.pack(std::string("outer"));
  pk.pack(4);
  pk.pack(0);
  pk.pack(5);
  pk.pack(32);
  pk.pack(9);  // unknown key: skipped
  pk.pack(std::string("x"));
  // The inner entry has only type, message, code 7 and a field map {k: v} under 6; its missing
  // file and line decode as empty and 0, as the expected text shows.
  pk.pack_map(4);
  pk.pack(0);
  pk.pack(std::string("CustomError"));
  pk.pack(3);
  pk.pack(std::string("inner"));
  pk.pack(5);
  pk.pack(7);
  pk.pack(6);
  pk.pack_map(1);
  pk.pack(std::string("k"));
  pk.pack(std::string("v"));
}

class ResponseTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterExtensions(); }
};

TEST_F(ResponseTest, PingAnswerHasNoDataNoError) {
  // 80 is an empty body map: no data, no error, and String shows sync 2, OK and an empty list.
  Response r = Decoded(Frame(0, 2, std::string("\x80", 1)));
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.request_id, 2u);
  EXPECT_TRUE(r.decodeBody().ok());
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.String(), "<2 OK []>");
}

TEST_F(ResponseTest, ErrorAnswerGivesServerError) {
  // 0x8000 + 10 marks an error answer with server code 10; after decoding, r.code holds 10 without
  // the 0x8000 part.
  Response r = Decoded(Frame(0x8000 + 10, 3, [](auto& pk) {
    pk.pack_map(1);
    pk.pack(0x31);
    pk.pack(std::string("Space 'x' does not exist"));
  }));
  for (int i = 0; i < 2; ++i) {  // every decoding gives the same error
    Status st = r.decodeBody();
    ASSERT_FALSE(st.ok());
    const Error* se = st.error().As<Error>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->code, 10u);
    EXPECT_EQ(se->msg, "Space 'x' does not exist");
    EXPECT_EQ(st.error().ToString(), "Space 'x' does not exist (0xa)");
    EXPECT_EQ(r.code, 10u);
  }
  EXPECT_EQ(r.String(), "<3 ERR 0xa Space 'x' does not exist>");
}

// An error code always yields an error, whatever the body looks like.
TEST_F(ResponseTest, ErrorAnswerWithShortOrBrokenBodyIsStillAnError) {
  const std::vector<std::string> bodies = {
      "",                                  // no body at all
      std::string("\x80", 1),              // empty map
      std::string("\x81\x31", 2),          // too short to decode
      std::string("\x81\x31\xd9\x10", 4),  // truncated text
  };
  for (const std::string& body : bodies) {
    Response r = Decoded(Frame(0x8000 + 48, 1, body));
    Status untyped = r.decodeBody();
    ASSERT_FALSE(untyped.ok()) << Hex(body);
    ASSERT_NE(untyped.error().As<Error>(), nullptr) << untyped.error().ToString();
    EXPECT_EQ(untyped.error().As<Error>()->code, 48u);
    // Both decoding paths must give the same server error and code for each body.
    Status typed = r.decodeBodyTyped([](msgpack::Decoder& d) { return d.Skip(); });
    ASSERT_FALSE(typed.ok()) << Hex(body);
    ASSERT_NE(typed.error().As<Error>(), nullptr);
    EXPECT_EQ(typed.error().As<Error>()->code, 48u);
  }
  // An error body without a message gives an empty msg rather than a failure.
  Response empty_msg = Decoded(Frame(0x8000 + 48, 1, std::string("\x80", 1)));
  EXPECT_EQ(empty_msg.decodeBodyTyped([](msgpack::Decoder& d) { return d.Skip(); })
                .error()
                .As<Error>()
                ->msg,
            "");
}

TEST_F(ResponseTest, ExtendedErrorStack) {
  Response r = Decoded(Frame(0x8000 + 32, 4, [](auto& pk) {
    pk.pack_map(2);
    pk.pack(0x31);
    pk.pack(std::string("outer"));
    // 0x52 carries the extended stack beside the plain message under 0x31.
    pk.pack(0x52);
    PackStack(pk);
  }));
  Status st = r.decodeBody();
  ASSERT_FALSE(st.ok());
  const Error* se = st.error().As<Error>();
  ASSERT_NE(se, nullptr);
  ASSERT_NE(se->extended_info, nullptr);
  const BoxError& top = *se->extended_info;
  // Depth counts the chain: the top plus its one prev gives 2.
  EXPECT_EQ(top.Depth(), 2);
  ASSERT_NE(top.prev, nullptr);
  EXPECT_EQ(top.prev->prev, nullptr);
  ASSERT_TRUE(top.prev->fields.has_value());
  EXPECT_EQ(top.prev->fields->at(0).first, "k");
  EXPECT_FALSE(top.fields.has_value());
  EXPECT_EQ(st.error().ToString(),
            "outer (ClientError, code 0x20), see box.cc line 12: "
            "inner (CustomError, code 0x7), see  line 0");
  // The typed decoding sees the same stack.
  Status typed = r.decodeBodyTyped([](msgpack::Decoder& d) { return d.Skip(); });
  ASSERT_NE(typed.error().As<Error>(), nullptr);
  EXPECT_EQ(typed.error().As<Error>()->extended_info->Depth(), 2);
}

TEST_F(ResponseTest, PushAndDataAndTuples) {
  // Code 0x80 decodes without error; the data list holds a two-element tuple and a bare 7.
  Response r = Decoded(Frame(0x80, 5, [](auto& pk) {
    pk.pack_map(1);
    pk.pack(0x30);
    pk.pack_array(2);
    pk.pack_array(2);
    pk.pack(1);
    pk.pack(std::string("a"));
    pk.pack(7);
  }));
  ASSERT_TRUE(r.decodeBody().ok());
  ASSERT_EQ(r.data.size(), 2u);
  // Tuples turns each data entry into an array, wrapping the scalar 7 as a one-element array; 7
  // decodes as Int8.
  std::vector<Value::Array> rows = r.Tuples();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 2u);
  ASSERT_EQ(rows[1].size(), 1u);
  EXPECT_EQ(rows[1][0], Value::Int8(7));
  // This code is printed as ERR 0x80 with no message text.
  EXPECT_EQ(r.String(), "<5 ERR 0x80 >");

  Response ok = Decoded(Frame(0, 6, [](auto& pk) {
    pk.pack_map(1);
    pk.pack(0x30);
    pk.pack_array(2);
    pk.pack(1);
    pk.pack(std::string("a"));
  }));
  ASSERT_TRUE(ok.decodeBody().ok());
  // An OK answer prints its data entries inside brackets, separated by spaces.
  EXPECT_EQ(ok.String(), "<6 OK [1 a]>");

  Response not_array = Decoded(Frame(0, 7, [](auto& pk) {
    pk.pack_map(1);
    pk.pack(0x30);
    pk.pack(5);
  }));
  Status st = not_array.decodeBody();
  ASSERT_FALSE(st.ok());
  // Data under 0x30 must be an array; the scalar 5 is refused, with its value in the message.
  EXPECT_EQ(st.error().ToString(), "result is not array: 5");
}

TEST_F(ResponseTest, TypedDecodingSeesExactlyTheData) {
  Response r = Decoded(Frame(0, 8, [](auto& pk) {
    pk.pack_map(3);
    pk.pack(0x30);
    pk.pack_array(3);
    pk.pack(1);
    pk.pack(2);
    pk.pack(3);
    pk.pack(0x35);
    pk.pack(std::string("pos"));
    pk.pack(0x99);  // unknown key
    pk.pack(std::string("skipped"));
  }));
  // Get then GetTyped: both decode the full body.
  ASSERT_TRUE(r.decodeBody().ok());
  EXPECT_EQ(r.data.size(), 3u);
  EXPECT_EQ(r.pos, "pos");
  std::vector<uint64_t> out;
  // The callback's decoder is positioned at the 0x30 value, and it reads one of three elements.
  Status st = r.decodeBodyTyped([&](msgpack::Decoder& d) -> Status {
    // Reads only the first element: whatever is left unread must not shift
    // the keys that follow.
    GXR_ASSIGN_OR_RETURN(uint32_t n, d.ReadArrayHeader());
    EXPECT_EQ(n, 3u);
    GXR_ASSIGN_OR_RETURN(uint64_t first, d.ReadUint());
    out.push_back(first);
    return OkStatus();
  });
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  EXPECT_EQ(out, std::vector<uint64_t>{1});
  EXPECT_EQ(r.pos, "pos");

  const gxr::Error fail(Code::kInvalidArgument, "typed failure");
  // An error from the callback comes back unchanged, which SameAs checks.
  st = r.decodeBodyTyped([&](msgpack::Decoder&) -> Status { return fail; });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().SameAs(fail));
}

TEST_F(ResponseTest, IdAnswer) {
  Response r = Decoded(Frame(0, 1, [](auto& pk) {
    pk.pack_map(3);
    pk.pack(0x54);
    pk.pack(6);
    pk.pack(0x55);
    // Features 0, 1 and 9; 9 is not a known feature and is kept with a generic name rather than
    // failing.
    pk.pack(std::vector<int>{0, 1, 9});
    pk.pack(0x5b);
    pk.pack(std::string("pap-sha256"));
  }));
  ASSERT_TRUE(r.decodeBody().ok());
  ASSERT_TRUE(r.protocol_info.has_value());
  EXPECT_EQ(r.protocol_info->version, 6u);
  EXPECT_EQ(r.protocol_info->auth, Auth::kPapSha256);
  ASSERT_EQ(r.protocol_info->features.size(), 3u);
  EXPECT_EQ(ToString(r.protocol_info->features[2]), "Unknown feature (code 9)");

  struct Case {
    std::function<void(::msgpack::packer<::msgpack::sbuffer>&)> body;
    std::string error;
  };
  // Version 0 counts as missing; a version with no 0x55 key fails on features; an unknown auth
  // name fails by name.
  const std::vector<Case> cases = {
      {[](auto& pk) {
         pk.pack_map(2);
         pk.pack(0x54);
         pk.pack(0);
         pk.pack(0x55);
         pk.pack_array(0);
       },
       "No protocol version provided in Id response"},
      {[](auto& pk) {
         pk.pack_map(1);
         pk.pack(0x54);
         pk.pack(3);
       },
       "No features provided in Id response"},
      {[](auto& pk) {
         pk.pack_map(1);
         pk.pack(0x5b);
         pk.pack(std::string("ldap"));
       },
       "unknown auth type ldap"},
  };
  for (const Case& c : cases) {
    Response bad = Decoded(Frame(0, 1, c.body));
    Status st = bad.decodeBody();
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().ToString(), c.error);
  }
  // An empty features list counts as present.
  Response empty = Decoded(Frame(0, 1, [](auto& pk) {
    pk.pack_map(2);
    pk.pack(0x54);
    pk.pack(3);
    pk.pack(0x55);
    pk.pack_array(0);
  }));
  ASSERT_TRUE(empty.decodeBody().ok());
  EXPECT_TRUE(empty.protocol_info->features.empty());
}

TEST_F(ResponseTest, SqlMetaDataAndInfo) {
  Response r = Decoded(Frame(0, 1, [](auto& pk) {
    pk.pack_map(3);
    pk.pack(0x32);
    pk.pack_array(1);
    // One column map: key 0 gives the name "ID" and key 3 the nullable flag.
    pk.pack_map(3);
    pk.pack(0);
    pk.pack(std::string("ID"));
    pk.pack(1);
    pk.pack(std::string("integer"));
    pk.pack(3);
    pk.pack(true);
    pk.pack(0x42);
    // SQL info under 0x42: key 0 is the affected count 2 and key 1 the autoincrement ids; 0x43
    // carries statement id 99.
    pk.pack_map(2);
    pk.pack(0);
    pk.pack(2);
    pk.pack(1);
    pk.pack(std::vector<int>{5, 6});
    pk.pack(0x43);
    pk.pack(99);
  }));
  ASSERT_TRUE(r.decodeBody().ok());
  ASSERT_EQ(r.meta_data.size(), 1u);
  EXPECT_EQ(r.meta_data[0].field_name, "ID");
  EXPECT_TRUE(r.meta_data[0].field_is_nullable);
  EXPECT_EQ(r.sql_info.affected_count, 2u);
  EXPECT_EQ(r.sql_info.info_autoincrement_ids, (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(r.statement_id, 99u);

  // An empty column map, a number where a name belongs, and the unknown info key 7 are each
  // refused with the message paired to it.
  const std::vector<
      std::pair<std::function<void(::msgpack::packer<::msgpack::sbuffer>&)>, std::string>>
      bad = {
          {[](auto& pk) {
             pk.pack_map(1);
             pk.pack(0x32);
             pk.pack_array(1);
             pk.pack_map(0);
           },
           "map len doesn't match: 0"},
          {[](auto& pk) {
             pk.pack_map(1);
             pk.pack(0x32);
             pk.pack_array(1);
             pk.pack_map(1);
             pk.pack(0);
             pk.pack(42);  // a number for a name
           },
           "failed to decode meta data"},
          {[](auto& pk) {
             pk.pack_map(1);
             pk.pack(0x42);
             pk.pack_map(1);
             pk.pack(7);
             pk.pack(1);
           },
           "failed to decode meta data"},
      };
  for (const auto& [body, text] : bad) {
    Response b = Decoded(Frame(0, 1, body));
    Status st = b.decodeBody();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().ToString(), text);
  }
}

TEST(BoxErrorTest, MarshalWritesFixedWidthNumbers) {
  auto inner = std::make_shared<BoxError>();
  inner->type = "T2";
  inner->msg = "m2";
  inner->fields = BoxError::FieldList{{"a", Value("x")}};
  BoxError top;
  top.type = "T";
  top.file = "f";
  top.line = 1;
  top.msg = "m";
  top.err_no = 2;
  top.code = 3;
  top.prev = inner;
  // Line, err_no and code are written as uint64 (cf plus eight bytes) whatever their value, and
  // key 6 only when fields is set: the top has six entries (86), the inner seven (87), including
  // its empty file a0.
  Result<std::string> bytes = top.MarshalMsgpack();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(Hex(*bytes),
            "81 00 92 "
            "86 00 a1 54 01 a1 66 02 cf 00 00 00 00 00 00 00 01 03 a1 6d "
            "04 cf 00 00 00 00 00 00 00 02 05 cf 00 00 00 00 00 00 00 03 "
            "87 00 a2 54 32 01 a0 02 cf 00 00 00 00 00 00 00 00 03 a2 6d 32 "
            "04 cf 00 00 00 00 00 00 00 00 05 cf 00 00 00 00 00 00 00 00 06 81 a1 61 a1 78");

  BoxError back;
  ASSERT_TRUE(back.UnmarshalMsgpack(*bytes).ok());
  // The round trip restores the whole chain, checked by Equals and Depth.
  EXPECT_TRUE(back.Equals(top));
  EXPECT_EQ(back.Depth(), 2);

  // A null pointer fails instead of writing an empty stack.
  Result<std::string> nil = MarshalBoxError(nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().ToString(), "msgpack: unexpected nil BoxError on encode");

  BoxError untouched;
  untouched.msg = "keep";
  // {0: []} is an empty stack; decoding fails and leaves the target's existing fields as they
  // were.
  Status st = untouched.UnmarshalMsgpack(std::string("\x81\x00\x90", 3));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString(), "msgpack: unexpected empty BoxError stack on decode");
  EXPECT_EQ(untouched.msg, "keep");
}

TEST(BoxErrorTest, ExtensionTypeThreeDecodesAnywhere) {
  RegisterExtensions();
  BoxError e;
  e.type = "T";
  e.msg = "m";
  std::string payload = *e.MarshalMsgpack();
  std::string buf;
  msgpack::Encoder enc(buf);
  enc.WriteArrayHeader(1);
  // Type 3 wraps the stack bytes; after RegisterExtensions, ReadValue turns it into a BoxError
  // inside an ordinary array.
  enc.WriteExt(3, payload);
  msgpack::Decoder dec(buf);
  Result<Value> v = dec.ReadValue();
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  const BoxError* got = v->GetArray()[0].AsExt<BoxError>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->msg, "m");
  // Encoding the value writes the same extension again.
  std::string again;
  msgpack::Encoder enc2(again);
  // Re-encoding the decoded value reproduces the input bytes exactly.
  ASSERT_TRUE(enc2.WriteValue(*v).ok());
  EXPECT_EQ(again, buf);
}

TEST(BoxErrorTest, HostileStacksFailCleanly) {
  RegisterExtensions();
  // A stack of 5000 empty entries: refused, not a deep chain.
  std::string deep;
  msgpack::Encoder enc(deep);
  enc.WriteMapHeader(1);
  enc.WriteUint(0);
  // 5000 entries would become a prev chain 5000 long; decoding refuses it.
  enc.WriteArrayHeader(5000);
  for (int i = 0; i < 5000; ++i) enc.WriteMapHeader(0);
  BoxError e;
  EXPECT_FALSE(e.UnmarshalMsgpack(deep).ok());

  // Stacks nested inside the fields of stacks: a few levels decode, a
  // hostile depth is refused instead of recursing without bound.
  auto nest = [](int levels) {
    std::string nested("\x81\x00\x91\x80", 4);  // {0: [{}]}
    // Each level places the previous stack, as a type-3 extension, in field "f" of a new
    // single-entry stack.
    for (int i = 0; i < levels; ++i) {
      std::string outer;
      msgpack::Encoder o(outer);
      o.WriteMapHeader(1);
      o.WriteUint(0);
      o.WriteArrayHeader(1);
      o.WriteMapHeader(1);
      o.WriteUint(6);
      o.WriteMapHeader(1);
      o.WriteStr("f");
      o.WriteExt(3, nested);
      nested = outer;
    }
    return nested;
  };
  EXPECT_TRUE(e.UnmarshalMsgpack(nest(3)).ok());
  // Three levels decode; 200 are refused rather than followed level by level.
  EXPECT_FALSE(e.UnmarshalMsgpack(nest(200)).ok());
}

TEST(ClientErrorTest, TextAndTemporary) {
  gxr::Error e = ClientError::Make(kErrConnectionNotReady, "client connection is not ready");
  // Client errors print with their code in hex; kErrConnectionNotReady shows as 0x4000.
  EXPECT_EQ(e.ToString(), "client connection is not ready (0x4000)");
  // As finds the ClientError through the Wrap layer.
  const ClientError* ce = gxr::Error::Wrap("send", e).As<ClientError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_TRUE(ce->Temporary());
  // Not-ready, timeout and rate-limit count as temporary; closed and shutdown do not.
  for (uint32_t code : {kErrConnectionNotReady, kErrTimeouted, kErrRateLimited}) {
    EXPECT_TRUE(ClientError(code, "").Temporary()) << code;
  }
  for (uint32_t code : {kErrConnectionClosed, kErrConnectionShutdown}) {
    EXPECT_FALSE(ClientError(code, "").Temporary()) << code;
  }
  // A timeout maps onto the general deadline-exceeded code.
  EXPECT_EQ(ClientError::Make(kErrTimeouted, "t").code(), gxr::Code::kDeadlineExceeded);
  // A client error is not a server Error, so As<Error> finds nothing, even through Wrap.
  EXPECT_EQ(gxr::Error::Wrap("x", e).As<Error>(), nullptr);
}

}  // namespace
}  // namespace gxr::korvel
