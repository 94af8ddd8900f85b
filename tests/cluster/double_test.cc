// Values crossing into the double's server-side code and back, byte for
// byte, and the dump of every space.
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/cluster/node.h"

namespace gxr::testsupport {
namespace {

// Reads the text two hex digits at a time, so "c0" gives the single byte 0xC0; a lone last digit
// is ignored because the loop needs both characters of a pair.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Writes each byte as two lowercase digits, matching the case table. The three-byte buffer holds
// two digits plus snprintf's terminator. Reading the bytes as unsigned char keeps bytes above 0x7f
// from being sign-extended into "ffffff..".
std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Eval takes its arguments as one array, so each input is wrapped in a one-element array (the "91"
// prefix), and the reply comes back the same way. Comparing hex means a change of type, such as a
// float turning into an integer, fails even when the value is equal.
TEST(ClusterDoubleTest, ArgumentsComeBackAsTheDatabaseEncodesThem) {
  struct Case {
    const char* name;
    const char* in;   // one msgpack value
    const char* out;  // what `return ...` answers with it
  };
  const Case cases[] = {
      {"uint64 max", "cfffffffffffffffff", "cfffffffffffffffff"},
      {"2^53 + 1 stays exact", "cf0020000000000001", "cf0020000000000001"},
      {"int64 min", "d38000000000000000", "d38000000000000000"},
      {"integral float64 becomes an integer", "cb4000000000000000", "02"},
      {"float64", "cb4004000000000000", "cb4004000000000000"},
      {"float32 becomes a number", "ca40200000", "cb4004000000000000"},
      {"decimal passes through", "c7030101015c", "c7030101015c"},
      {"uuid passes through", "d80211111111222233334444555555555555", "d80211111111222233334444555555555555"},
      {"nil", "c0", "c0"},
      {"binary becomes a string", "c403616263", "a3616263"},
      {"map with integer keys stays a map", "8101a161", "8101a161"},
      {"empty map", "80", "80"},
      {"empty array", "90", "90"},
  };
  Node node;
  for (const Case& c : cases) {
    Outcome out = node.Eval("return ...", Unhex(std::string("91") + c.in));
    ASSERT_TRUE(out.ok) << c.name << ": " << out.message;
    EXPECT_EQ(Hex(out.data), std::string("91") + c.out) << c.name;
  }
}

TEST(ClusterDoubleTest, MsgpackModuleRoundTrips) {
  Node node;
  Outcome out = node.Eval(
      "local msgpack = require('msgpack') "
      "local bytes = msgpack.encode({1, 'a', 18446744073709551615ULL, require('ffi').cast('double', 2)}) "
      "local v, pos = msgpack.decode(bytes) "
      "return bytes, pos == #bytes + 1, v[3] == 18446744073709551615ULL");
  ASSERT_TRUE(out.ok) << out.message;
  // The reply is one array of the three returned values: the encoded bytes as a string, then the
  // two comparisons, both true.
  EXPECT_EQ(Hex(out.data), "93b694" "01" "a161" "cfffffffffffffffff" "cb4000000000000000" "c3" "c3");
}

TEST(ClusterDoubleTest, DumpHoldsEveryUserSpaceInKeyOrder) {
  Node node;
  Outcome made = node.Eval(
      "for _, name in ipairs({'a', 'b'}) do "
      "  local s = box.schema.space.create(name) s:create_index('pk') "
      "  s:replace{2, name} s:replace{1, name} "
      "end");
  ASSERT_TRUE(made.ok) << made.message;
  std::string dump = node.Dump();
  ::msgpack::object_handle oh = ::msgpack::unpack(dump.data(), dump.size());
  // Each space name maps to its rows, and each row to its fields; convert throws if the dump is
  // not shaped that way.
  std::map<std::string, std::vector<std::vector<::msgpack::object>>> spaces;
  oh.get().convert(spaces);
  ASSERT_EQ(spaces.size(), 2u);
  ASSERT_EQ(spaces["a"].size(), 2u);
  // The rows were replaced with key 2 first and then key 1, but come back ordered by primary key,
  // so row 0 of "a" has key 1.
  EXPECT_EQ(spaces["a"][0][0].as<int>(), 1);
  EXPECT_EQ(spaces["b"][1][1].as<std::string>(), "b");
  EXPECT_EQ(node.DumpText("a"), R"([[1,"a"],[2,"a"]])");
  // A space that does not exist dumps as an empty string, which differs from an existing empty
  // space, which dumps as "[]".
  EXPECT_EQ(node.DumpText("missing"), "");
  // The system space every storage has is there, and stays out of dumps.
  Outcome truncate = node.Eval("return box.space._truncate.id, #box.space._truncate:format()");
  ASSERT_TRUE(truncate.ok) << truncate.message;
  EXPECT_EQ(Hex(truncate.data), "92" "cd014a" "02");
}

}  // namespace
}  // namespace gxr::testsupport
