// Vclock comparison and the reading of stored vclock components.
#include "src/internal/utils/vclock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgpack/value.h"

namespace gxr::utils {
namespace {

// CompareVClocks pads the shorter clock with zeros. It returns true when a is at least b in every
// component, false when a is at most b everywhere and below it somewhere, and an error when the
// two differ in both directions. Equal clocks give true.
TEST(CompareVClocksTest, Table) {
  struct Case {
    std::vector<uint64_t> a, b;
    bool comparable;
    bool want;  // when comparable
  };
  const std::vector<Case> cases = {
      {{5, 3}, {5, 3, 0}, true, true},  // shorter one extended with zeros
      {{5, 3, 0}, {5, 3}, true, true},
      {{5, 2}, {5, 3}, true, false},
      {{6, 3}, {5, 3}, true, true},
      {{}, {}, true, true},
      {{}, {0, 1}, true, false},
      {{0, 1}, {}, true, true},
      {{6, 2}, {5, 3}, false, false},
      {{1, 0, 9}, {1, 5, 0}, false, false},  // decided only at the last index
      // Components compare as unsigned numbers.
      {{UINT64_MAX}, {1}, true, true},
  };
  for (const Case& c : cases) {
    Result<bool> r = CompareVClocks(c.a, c.b);
    ASSERT_EQ(r.ok(), c.comparable) << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
    if (c.comparable) {
      EXPECT_EQ(*r, c.want) << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
    } else {
      const std::string text = r.error().message();
      EXPECT_EQ(text, "v\xd1\x81locks are not comparable");
      // Both the exact bytes of the message and its length in bytes are pinned.
      EXPECT_EQ(text.size(), 27u);
    }
  }
}

// Signed inputs are read as their two's complement bits. So -1 gives UINT64_MAX, -2 gives
// UINT64_MAX - 1 and INT64_MIN gives 2^63. Every width of integer is accepted.
TEST(Num2uint64Test, Table) {
  struct Case {
    msgpack::Value v;
    bool ok;
    uint64_t want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {msgpack::Value::Int8(-1), true, UINT64_MAX, ""},
      {msgpack::Value::Uint8(255), true, 255, ""},
      {msgpack::Value::Int16(-2), true, UINT64_MAX - 1, ""},
      {msgpack::Value::Int32(70000), true, 70000, ""},
      {msgpack::Value::Int64(INT64_MIN), true, uint64_t{1} << 63, ""},
      {msgpack::Value::Uint64(UINT64_MAX), true, UINT64_MAX, ""},
      {msgpack::Value::Int(7), true, 7, ""},
      {msgpack::Value::Uint(8), true, 8, ""},
      {msgpack::Value("7"), false, 0, "failed to convert num to uint64: Unknown id type: string"},
      {msgpack::Value(), false, 0, "failed to convert num to uint64: Unknown id type: <nil>"},
      {msgpack::Value(1.0), false, 0, "failed to convert num to uint64: Unknown id type: float64"},
  };
  for (const Case& c : cases) {
    Result<uint64_t> r = Num2uint64(c.v);
    ASSERT_EQ(r.ok(), c.ok) << c.v.ToString();
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.v.ToString();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace gxr::utils
