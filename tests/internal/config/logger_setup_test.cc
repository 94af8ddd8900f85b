/*
 * Checks how LoggerSettings turns level, type and path strings into log settings, and how
 * ConfigLogger installs a global logger that writes to every listed output. SetUp gives each test
 * a fresh temporary directory for its log files. TearDown installs a default Logger and then
 * deletes that directory, so no test's logger outlives it. BuildLogger returns a failure to open a
 * sink as a status, while ConfigLogger exits the process with code 1 on the same input.
 */
#include "src/internal/config/logger_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace gxr::config {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "gxr_logset_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it writes into the string's own buffer, and that
    // buffer becomes the directory name.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    // The global logger is swapped out before the directory is removed, so later tests never write
    // into this test's files.
    log::ReplaceGlobals(log::Logger());
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LoggerSetupTest, SettingsTable) {
  struct Case {
    std::string level, type, path;
    log::Level want_level;
    bool dev;
    log::Encoding enc;
    std::vector<std::string> outputs;
  };
  using E = log::Encoding;
  using L = log::Level;
  // The path is split on commas, each piece is trimmed, and empty pieces are kept: " a ,, b "
  // gives {"a", "", "b"} and "x," gives {"x", ""}. An empty level gives kWarn, "trace" gives
  // kDebug with development on, and "text" selects JSON just as "json" does. Sampling is on in
  // every row.
  const Case cases[] = {
      {"", "", "", L::kWarn, false, E::kConsole, {"stderr"}},
      {"trace", "plain", "", L::kDebug, true, E::kConsole, {"stderr"}},
      {"debug", "json", "", L::kDebug, false, E::kJson, {"stderr"}},
      {"info", "text", "", L::kInfo, false, E::kJson, {"stderr"}},
      {"warn", "", "stdout", L::kWarn, false, E::kConsole, {"stdout"}},
      {"error", "", "stdout, /a/b.log", L::kError, false, E::kConsole, {"stdout", "/a/b.log"}},
      {"INFO", "", "x,", L::kInfo, false, E::kConsole, {"x", ""}},
      {"Debug", "", " a ,, b ", L::kInfo, false, E::kConsole, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    log::Settings s = LoggerSettings(c.level, c.type, c.path);
    EXPECT_EQ(s.level, c.want_level) << c.level;
    EXPECT_EQ(s.development, c.dev) << c.level;
    EXPECT_EQ(s.encoding, c.enc) << c.type;
    EXPECT_EQ(s.output_paths, c.outputs) << c.path;
    EXPECT_TRUE(s.sampling);
  }
}

// Both outputs must receive identical bytes, and ConfigLogger's own "Logger initialized" entry
// must come before the test's entry.
TEST_F(LoggerSetupTest, StdoutAndFileAtOnce) {
  auto file = dir_ / "gw.log";
  ::testing::internal::CaptureStdout();
  ConfigLogger("info", "json", "stdout, " + file.string());
  log::L().Warn("both");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string in_file = ReadFile(file);
  EXPECT_EQ(out, in_file);
  EXPECT_NE(in_file.find("\"msg\":\"Logger initialized\""), std::string::npos);
  EXPECT_NE(in_file.find("\"msg\":\"both\""), std::string::npos);
  EXPECT_LT(in_file.find("Logger initialized"), in_file.find("both"));
}

TEST_F(LoggerSetupTest, InitializedEntryFollowsTheLevel) {
  // The "Logger initialized" entry is written at info, so with plain encoding "\tinfo\t" appears
  // only when the level is "info". Warn, error and the empty level (kWarn) all drop it.
  for (const std::string level : {"info", "warn", "error", ""}) {
    auto file = dir_ / ("l" + level + ".log");
    ConfigLogger(level, "plain", file.string());
    bool written = ReadFile(file).find("\tinfo\t") != std::string::npos;
    EXPECT_EQ(written, level == "info") << level;
  }
}

// Configuring a second time replaces the outputs, so "after" reaches only the second file.
TEST_F(LoggerSetupTest, ReloadMovesEntriesToTheNewOutputs) {
  auto first = dir_ / "first.log";
  auto second = dir_ / "second.log";
  ConfigLogger("info", "json", first.string());
  log::L().Info("before");
  ConfigLogger("info", "json", second.string());
  log::L().Info("after");
  std::string a = ReadFile(first);
  std::string b = ReadFile(second);
  EXPECT_NE(a.find("before"), std::string::npos);
  EXPECT_EQ(a.find("after"), std::string::npos);
  EXPECT_NE(b.find("after"), std::string::npos);
}

TEST_F(LoggerSetupTest, TraceAddsStackTracesFromWarn) {
  auto file = dir_ / "trace.log";
  ConfigLogger("trace", "json", file.string());
  log::L().Debug("dbg");
  log::L().Warn("w");
  std::string text = ReadFile(file);
  EXPECT_NE(text.find("\"msg\":\"dbg\""), std::string::npos);
  auto w = text.find("\"msg\":\"w\"");
  ASSERT_NE(w, std::string::npos);
  // The search starts at the warn entry, so the stacktrace that is found belongs to that entry and
  // not to an earlier one.
  EXPECT_NE(text.find("\"stacktrace\"", w), std::string::npos);
}

TEST_F(LoggerSetupTest, BuildFailuresAreFatal) {
  // "stdout," splits into "stdout" and an empty path, and opening the empty sink is the failure
  // that ends the process.
  EXPECT_EXIT(ConfigLogger("info", "json", "stdout,"), ::testing::ExitedWithCode(1),
              "Build logger: open sink \"\"");
  std::string missing = (dir_ / "no" / "such" / "x.log").string();
  EXPECT_EXIT(ConfigLogger("info", "json", missing), ::testing::ExitedWithCode(1), "Build logger: open sink");
  auto r = BuildLogger("info", "json", missing);
  ASSERT_FALSE(r.ok());
  // An rfind at position 0 equal to 0 is a prefix test; only the part of the message that this
  // code writes is compared, not the system's reason after it.
  EXPECT_EQ(r.error().ToString().rfind("open sink \"" + missing + "\": open " + missing + ": ", 0), 0u)
      << r.error().ToString();
}

}  // namespace
}  // namespace gxr::config
