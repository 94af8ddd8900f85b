// The registered extension types: values of any type that hold them decode
// into the connector's types and encode back to the same bytes.
#include "connector/extensions.h"

#include <gtest/gtest.h>

#include "support/bytes.h"

#include <string>
#include <thread>
#include <vector>

#include "connector/datetime/datetime.h"
#include "connector/datetime/interval.h"
#include "connector/decimal/decimal.h"
#include "connector/errors.h"
#include "connector/uuid/uuid.h"
#include "msgpack/decoder.h"
#include "msgpack/encoder.h"

namespace gxr::korvel {
namespace {

constexpr auto& Hex = testsupport::SpacedHex;
using testsupport::Bytes;

TEST(ExtensionsTest, RegistrationIsIdempotentAndThreadSafe) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { RegisterExtensions(); });
  threads.clear();
  for (int8_t type : {1, 2, 3, 4, 6}) {
    EXPECT_NE(msgpack::FindExtension(type), nullptr) << int{type};
  }
  EXPECT_EQ(msgpack::FindExtension(5), nullptr);
}

TEST(ExtensionsTest, DecodeEncodeRoundTripTable) {
  RegisterExtensions();
  BoxError stack;
  stack.type = "ClientError";
  stack.msg = "boom";
  const std::string stack_payload = *stack.MarshalMsgpack();

  struct Case {
    std::string bytes;
    std::string text;  // default text form of the decoded value
    bool (*is_type)(const msgpack::Value&);
  };
  std::string stack_ext;
  msgpack::Encoder(stack_ext).WriteExt(3, stack_payload);
  const std::vector<Case> cases = {
      // decimal -1.5: scale 1, BCD 01 5d
      {Bytes({0xc7, 0x03, 0x01, 0x01, 0x01, 0x5d}), "-1.5",
       [](const msgpack::Value& v) { return v.AsExt<decimal::Decimal>() != nullptr; }},
      // decimal 0.05: scale 2, BCD 5c
      {Bytes({0xd5, 0x01, 0x02, 0x5c}), "0.05",
       [](const msgpack::Value& v) { return v.AsExt<decimal::Decimal>() != nullptr; }},
      // UUID
      {Bytes({0xd8, 0x02, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78,
              0x9a, 0xbc, 0xde, 0xf0}),
       "12345678-9abc-def0-1234-56789abcdef0",
       [](const msgpack::Value& v) { return v.AsExt<uuid::UUID>() != nullptr; }},
      // datetime: Unix time 0 in a zone without a name, offset 0
      {Bytes({0xd7, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}), "",
       [](const msgpack::Value& v) { return v.AsExt<datetime::Datetime>() != nullptr; }},
      // interval: -2 hours, overflow adjust (wire 0, not written)
      {Bytes({0xc7, 0x03, 0x06, 0x01, 0x04, 0xfe}), "",
       [](const msgpack::Value& v) { return v.AsExt<datetime::Interval>() != nullptr; }},
      // error stack
      {stack_ext, "boom (ClientError, code 0x0), see  line 0",
       [](const msgpack::Value& v) { return v.AsExt<BoxError>() != nullptr; }},
  };
  for (const Case& c : cases) {
    msgpack::Decoder dec(c.bytes);
    Result<msgpack::Value> v = dec.ReadValue();
    ASSERT_TRUE(v.ok()) << Hex(c.bytes) << ": " << v.error().ToString();
    EXPECT_TRUE(dec.AtEnd());
    EXPECT_TRUE(c.is_type(*v)) << Hex(c.bytes);
    if (!c.text.empty()) {
      EXPECT_EQ(v->ToString(), c.text);
    }
    std::string out;
    msgpack::Encoder enc(out);
    ASSERT_TRUE(enc.WriteValue(*v).ok()) << Hex(c.bytes);
    EXPECT_EQ(Hex(out), Hex(c.bytes));
  }
}

TEST(ExtensionsTest, BadPayloadFailsTheValue) {
  RegisterExtensions();
  // A datetime payload of 12 bytes and a UUID of 3 bytes inside an array.
  const std::vector<std::string> cases = {
      Bytes({0x91, 0xc7, 0x0c, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
      Bytes({0x91, 0xc7, 0x03, 0x02, 1, 2, 3}),
  };
  for (const std::string& bytes : cases) {
    msgpack::Decoder dec(bytes);
    EXPECT_FALSE(dec.ReadValue().ok()) << Hex(bytes);
  }
}

}  // namespace
}  // namespace gxr::korvel
