#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace gxr {
namespace {

TEST(Base64Test, StandardAlphabetWithPadding) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xfb\xff\x00", 3), "+/8A"},  // the last two letters, a NUL byte
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.out;
}

// Long inputs are encoded in pieces: no padding may appear between them.
TEST(Base64Test, LongInputIsOneText) {
  const std::string in(3 * (1 << 20) + 2, '\xff');
  const std::string out = Base64Encode(in);
  ASSERT_EQ(out.size(), (in.size() + 2) / 3 * 4);
  EXPECT_EQ(out.find('='), out.size() - 1);
  EXPECT_EQ(out.substr(0, 8), "////////");
}

}  // namespace
}  // namespace gxr
