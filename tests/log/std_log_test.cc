/*
 * Tests StdLogger, which hands each finished line to a callback. Each line starts with a local
 * "YYYY/MM/DD HH:MM:SS " prefix and ends with exactly one newline, and Fatalf prints and then
 * exits with status 1.
 */
#include "log/std_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace gxr::log {
namespace {

TEST(StdLogTest, LinesCarryLocalDateTimeAndOneLineEnd) {
  std::vector<std::string> lines;
  StdLogger std_log([&](std::string_view l) { lines.emplace_back(l); }, nullptr);
  std_log.Print("Initiating Korvel gRPC gateway");
  std_log.Printf("Config init: {}", "bad");
  // A message that already ends in a newline does not get a second one.
  std_log.Print("ends with newline\n");
  ASSERT_EQ(lines.size(), 3u);
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
  EXPECT_EQ(m[1], "Initiating Korvel gRPC gateway");
  ASSERT_TRUE(std::regex_match(lines[1], m, re));
  EXPECT_EQ(m[1], "Config init: bad");
  ASSERT_TRUE(std::regex_match(lines[2], m, re));
  EXPECT_EQ(m[1], "ends with newline");
}

TEST(StdLogTest, PrefixFormat) {
  // Setting TZ to UTC and calling tzset makes the local-time prefix the same on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // Second 1136214245 after the epoch, read in UTC, gives this prefix, trailing space included.
  EXPECT_EQ(StdLogger::Prefix(std::chrono::system_clock::time_point(std::chrono::seconds(1136214245))),
            "2006/01/02 15:04:05 ");
}

TEST(StdLogDeathTest, FatalPrintsAndExitsWith1) {
  // Std() returns a logger whose Fatalf output reaches stderr, where the death test matches it.
  EXPECT_EXIT(Std().Fatalf("Config validate: {}", "x"), ::testing::ExitedWithCode(1),
              "Config validate: x");
}

}  // namespace
}  // namespace gxr::log
