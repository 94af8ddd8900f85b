/*
 * Checks Num2uint32 and Num2int32 on every MessagePack integer width. Both keep the low 32 bits,
 * so one stored value gives an unsigned and a signed reading of the same bits. Strings, floats,
 * nil and bool are refused with an error that names the type.
 */
#include <gtest/gtest.h>

#include "src/internal/utils/num.h"

namespace gxr::utils {
namespace {

using msgpack::Value;

TEST(NumTest, Narrowing) {
  struct Case {
    Value v;
    uint32_t u;
    int32_t i;
  };
  const Case cases[] = {
      {Value::Int8(-1), 4294967295u, -1},
      {Value::Int16(-2), 4294967294u, -2},
      {Value::Int64(-1), 4294967295u, -1},
      {Value::Uint64(4294967295u), 4294967295u, -1},
      {Value::Uint64(4294967296u + 7), 7u, 7},
      {Value::Uint8(200), 200u, 200},
      {Value::Uint32(3000000000u), 3000000000u, -1294967296},
      {Value::Int32(12345), 12345u, 12345},
      {Value::Int(int64_t{-5}), 4294967291u, -5},
      {Value::Uint(uint64_t{9}), 9u, 9},
  };
  for (const auto& c : cases) {
    auto u = Num2uint32(c.v);
    auto i = Num2int32(c.v);
    ASSERT_TRUE(u.ok() && i.ok()) << c.v.ToString();
    EXPECT_EQ(*u, c.u) << c.v.ToString();
    EXPECT_EQ(*i, c.i) << c.v.ToString();
  }
}

TEST(NumTest, OtherTypesFail) {
  struct Case {
    Value v;
    std::string type;
  };
  const Case cases[] = {
      {Value("text"), "string"},
      {Value(1.5), "float64"},
      {Value(), "<nil>"},
      {Value(true), "bool"},
  };
  for (const auto& c : cases) {
    auto u = Num2uint32(c.v);
    ASSERT_FALSE(u.ok());
    // The text is a fixed prefix followed by the value's type name, such as float64 or <nil>.
    EXPECT_EQ(u.error().ToString(), "failed to convert num to uint32: Unknown id type: " + c.type);
    auto i = Num2int32(c.v);
    ASSERT_FALSE(i.ok());
    EXPECT_EQ(i.error().ToString(), "failed to convert num to int32: Unknown id type: " + c.type);
  }
}

}  // namespace
}  // namespace gxr::utils
