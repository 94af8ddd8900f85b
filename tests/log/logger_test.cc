/*
 * Tests the structured Logger by building it over a MemorySink, whose lines are parsed as JSON, or
 * split on tabs for console encoding. The tests cover level filtering, the order of keys, how each
 * field type is encoded, stack traces, formatted messages and sampling by message and level within
 * one-second periods. Build is used with real file paths, including paths that cannot be opened.
 * Fatal, Panic and DPanic run in death tests. ReplaceGlobals swaps the global logger under
 * concurrent use.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace gxr::log {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Keeps the sink next to the logger so a test can read back what the logger wrote.
struct Captured {
  Logger logger;
  std::shared_ptr<MemorySink> sink;
};

Captured Make(Settings s) {
  auto sink = std::make_shared<MemorySink>();
  auto r = BuildWithSinks(s, {sink});
  EXPECT_TRUE(r.ok());
  return {*r, sink};
}

// Each line must be one complete JSON object, otherwise json::parse throws and the test fails.
std::vector<json> Entries(const MemorySink& sink) {
  std::vector<json> out;
  for (const auto& line : sink.Lines()) out.push_back(json::parse(line));
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates a fresh directory from the XXXXXX template and removes it with all its contents on
// destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gxr_log_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer that tmpl.data()
    // gives.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(LoggerTest, LevelsFilterEntries) {
  struct Case {
    Level min;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {Level::kDebug, {"debug", "info", "warn", "error"}},
      {Level::kInfo, {"info", "warn", "error"}},
      {Level::kWarn, {"warn", "error"}},
      {Level::kError, {"error"}},
  };
  for (const auto& c : cases) {
    Settings s;
    s.level = c.min;
    auto [logger, sink] = Make(s);
    logger.Debug("m");
    logger.Info("m");
    logger.Warn("m");
    logger.Error("m");
    std::vector<std::string> got;
    // Entries carry the level as a lowercase name.
    for (const auto& e : Entries(*sink)) got.push_back(e["level"]);
    EXPECT_EQ(got, c.written) << LevelName(c.min);
  }
}

TEST(LoggerTest, JsonEntryKeysAndOrder) {
  Settings s;
  // A fixed clock of 1700000000123 ms makes the millisecond part of ts exactly .123.
  s.clock = [] { return std::chrono::system_clock::time_point(1700000000123ms); };
  auto [logger, sink] = Make(s);
  logger.Named("gw").Named("stream").With({String("uuid", "u1")}).Info("Started", Int("n", 7));
  // The caller field must name the line of the Info call just above, not a line inside the logger.
  int line = __LINE__ - 1;
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Keys in the written order.
  EXPECT_EQ(lines[0].find("{\"level\":\"info\",\"ts\":\""), 0u) << lines[0];
  auto e = json::parse(lines[0]);
  // Nested Named calls are joined with a dot.
  EXPECT_EQ(e["logger"], "gw.stream");
  EXPECT_EQ(e["caller"], "log/logger_test.cc:" + std::to_string(line));
  EXPECT_EQ(e["msg"], "Started");
  EXPECT_EQ(e["uuid"], "u1");
  EXPECT_EQ(e["n"], 7);
  EXPECT_FALSE(e.contains("stacktrace"));
  std::string ts = e["ts"];
  // ISO 8601 with milliseconds and a zone.
  EXPECT_EQ(ts.size() >= 24u, true) << ts;
  // Characters 0 to 18 hold the date and time to the second, so the fraction starts at index 19.
  EXPECT_EQ(ts.substr(19, 4), ".123") << ts;
  // The message comes before the bound fields, and the bound fields come before the call's own
  // fields.
  EXPECT_LT(lines[0].find("\"msg\""), lines[0].find("\"uuid\""));
  EXPECT_LT(lines[0].find("\"uuid\""), lines[0].find("\"n\""));
}

TEST(LoggerTest, FieldTypes) {
  struct Case {
    Field field;
    std::string encoded;
  };
  // NaN is written as a string, a Duration as seconds (1500 ms gives 1.5), Binary as base64, and
  // keys of an Any object in sorted order. Err always uses the key "error".
  const Case cases[] = {
      {String("k", "a\"b"), R"("a\"b")"},
      {Int("k", int8_t{-5}), "-5"},
      {Uint("k", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Bool("k", true), "true"},
      {Float("k", 1.5), "1.5"},
      {Float("k", std::numeric_limits<double>::quiet_NaN()), R"("NaN")"},
      {Duration("k", 1500ms), "1.5"},
      {Binary("k", std::string("\x00\xff", 2)), R"("AP8=")"},
      {Any("k", json{{"b", 1}, {"a", json::array({1, 2})}}), R"({"a":[1,2],"b":1})"},
      {Any("k", nullptr), "null"},
      {Err(Error(Code::kInternal, "boom")), R"("boom")"},
  };
  for (const auto& c : cases) {
    auto [logger, sink] = Make(Settings{});
    logger.Info("m", c.field);
    auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string key = c.field.key == "error" ? "\"error\":" : "\"k\":";
    EXPECT_NE(lines[0].find(key + c.encoded), std::string::npos) << lines[0];
  }
}

// A console line is tab-separated into six parts: time, level, logger name, caller, message, and
// the fields as one JSON object.
TEST(LoggerTest, ConsoleEncoding) {
  Settings s;
  s.encoding = Encoding::kConsole;
  auto [logger, sink] = Make(s);
  logger.Named("x").Info("hello", String("a", "b"));
  logger.Warn("plain");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> parts;
  std::stringstream ss(lines[0]);
  for (std::string p; std::getline(ss, p, '\t');) parts.push_back(p);
  ASSERT_EQ(parts.size(), 6u) << lines[0];
  EXPECT_EQ(parts[1], "info");
  EXPECT_EQ(parts[2], "x");
  EXPECT_EQ(parts[3].rfind("log/logger_test.cc:", 0), 0u);
  EXPECT_EQ(parts[4], "hello");
  EXPECT_EQ(parts[5], R"({"a":"b"})");
  EXPECT_NE(lines[1].find("\twarn\t"), std::string::npos);
  // A line with no fields ends at the message, with no trailing JSON part.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 6), "\tplain");
}

// Error entries always carry a stack trace. Warn entries carry one only when development is set.
TEST(LoggerTest, StackTracesFromErrorOrFromWarnInDevelopment) {
  for (bool dev : {false, true}) {
    Settings s;
    s.development = dev;
    auto [logger, sink] = Make(s);
    logger.Warn("w");
    logger.Error("e");
    auto es = Entries(*sink);
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[0].contains("stacktrace"), dev);
    EXPECT_TRUE(es[1].contains("stacktrace"));
  }
}

// Default settings drop Debugf, and the formatted call still reports the test file as its caller.
TEST(LoggerTest, FormattedMessages) {
  auto [logger, sink] = Make(Settings{});
  logger.Infof("got {} rows from {}", 3, "s1");
  logger.Debugf("dropped {}", 1);
  auto es = Entries(*sink);
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0]["msg"], "got 3 rows from s1");
  EXPECT_EQ(std::string(es[0]["caller"]).rfind("log/logger_test.cc:", 0), 0u);
}

// Sampling counts each message and level pair within one clock second. Of 150 identical calls, the
// first 100 are written.
TEST(LoggerTest, SamplingKeepsFirst100ThenEvery100th) {
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::seconds(1000));
  Settings s;
  s.clock = [now] { return *now; };
  auto [logger, sink] = Make(s);
  for (int i = 0; i < 150; ++i) logger.Info("same");
  EXPECT_EQ(sink->Lines().size(), 100u);
  // 50 more calls bring the count to 200, and only the 200th of those later calls is written,
  // giving 101 lines.
  for (int i = 0; i < 50; ++i) logger.Info("same");  // the 200th is written
  EXPECT_EQ(sink->Lines().size(), 101u);
  logger.Warn("same");  // another level counts apart
  logger.Info("other");
  // The Warn and the "other" message each start their own count, so each is written: 101 + 2 =
  // 103.
  EXPECT_EQ(sink->Lines().size(), 103u);
  *now += std::chrono::seconds(1);  // a new period starts afresh
  sink->Clear();
  for (int i = 0; i < 150; ++i) logger.Info("same");
  EXPECT_EQ(sink->Lines().size(), 100u);

  // With sampling off, every one of the 150 calls is written.
  s.sampling = false;
  auto [unsampled, all] = Make(s);
  for (int i = 0; i < 150; ++i) unsampled.Info("same");
  EXPECT_EQ(all->Lines().size(), 150u);
}

TEST(LoggerTest, TwoFileOutputsAndAppend) {
  TempDir dir;
  auto a = dir.path() / "a.log";
  auto b = dir.path() / "b.log";
  {
    std::ofstream(b) << "old\n";
  }
  Settings s;
  s.output_paths = {a.string(), b.string()};
  auto r = Build(s);
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  r->Info("one");
  r->Warn("two");
  auto text_a = ReadFile(a);
  auto text_b = ReadFile(b);
  EXPECT_NE(text_a.find("\"msg\":\"one\""), std::string::npos);
  EXPECT_NE(text_a.find("\"msg\":\"two\""), std::string::npos);
  EXPECT_EQ(text_b.rfind("old\n", 0), 0u);
  // Both files get the same entries. Skipping the 4 bytes of "old\n" shows that b.log was appended
  // to, not truncated.
  EXPECT_EQ(text_b.substr(4), text_a);
}

// Build fails when any output path cannot be opened, even when a valid stderr output comes first.
// The error names the path twice, followed by the system's error text.
TEST(LoggerTest, OutputsThatCannotBeOpened) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {(dir.path() / "missing" / "x.log").string(),
       "open sink \"" + (dir.path() / "missing" / "x.log").string() + "\": open " +
           (dir.path() / "missing" / "x.log").string()},
      {"", "open sink \"\": open : "},
  };
  for (const auto& c : cases) {
    Settings s;
    s.output_paths = {"stderr", c.path};
    auto r = Build(s);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().ToString().rfind(c.text, 0), 0u) << r.error().ToString();
  }
}

TEST(LoggerTest, NullLoggerWritesNothing) {
  Logger none;
  EXPECT_FALSE(none.Enabled(Level::kError));
  none.Error("x");
  none.Named("a").With({Int("k", 1)}).Info("y");
  EXPECT_EQ(none.Named("a").Name(), "");
}

// Fatal and Fatalf write the entry to stderr and then exit with status 1. A null Logger writes
// nothing but still exits with status 1. Panic ends the process with a "panic" level entry.
TEST(LoggerDeathTest, FatalEndsWithStatus1) {
  Settings s;
  s.output_paths = {"stderr"};
  auto r = Build(s);
  ASSERT_TRUE(r.ok());
  Logger logger = *r;
  EXPECT_EXIT(logger.Fatal("bye", Int("n", 1)), ::testing::ExitedWithCode(1), "\"msg\":\"bye\"");
  EXPECT_EXIT(logger.Fatalf("bye {}", 2), ::testing::ExitedWithCode(1), "bye 2");
  EXPECT_EXIT(Logger().Fatal("silent"), ::testing::ExitedWithCode(1), "");
  EXPECT_DEATH(logger.Panic("oops"), "\"level\":\"panic\"");
}

// In production DPanic only writes a "dpanic" entry and returns. In development it ends the
// process.
TEST(LoggerDeathTest, DPanicAbortsOnlyInDevelopment) {
  auto [prod, sink] = Make(Settings{});
  prod.DPanic("d");
  EXPECT_EQ(Entries(*sink).at(0)["level"], "dpanic");
  Settings dev;
  dev.development = true;
  dev.output_paths = {"stderr"};
  auto r = Build(dev);
  ASSERT_TRUE(r.ok());
  Logger logger = *r;
  EXPECT_DEATH(logger.DPanic("d"), "dpanic");
}

// A sink that tells when it is destroyed (its file would be closed then).
class TrackedSink : public MemorySink {
 public:
  explicit TrackedSink(std::atomic<bool>* closed) : closed_(closed) {}
  // Setting the flag here shows when the last shared owner of the sink released it.
  ~TrackedSink() override { closed_->store(true); }

 private:
  std::atomic<bool>* closed_;
};

TEST(LoggerTest, ReplaceGlobalsWhileLoggingAndReleaseOldOutputs) {
  EXPECT_FALSE(L().Enabled(Level::kError)) << "writes nothing before the first replacement";
  std::atomic<bool> old_closed{false};
  auto old_sink = std::make_shared<TrackedSink>(&old_closed);
  auto new_sink = std::make_shared<MemorySink>();
  Settings s;
  s.sampling = false;
  Logger first = *BuildWithSinks(s, {old_sink});
  Logger second = *BuildWithSinks(s, {new_sink});
  std::weak_ptr<TrackedSink> weak_old = old_sink;
  // From here on, only the logger named first owns the old sink, and the weak pointer observes it
  // without keeping it alive.
  old_sink.reset();

  // After first is cleared, the global slot is the only owner of that logger and so of its sink.
  Logger before = ReplaceGlobals(first);
  first = Logger();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) L().Info("tick", Int("t", 1));
    });
  }
  // Let every thread log through the first logger at least once.
  while (true) {
    auto sp = weak_old.lock();
    // Spins until the old sink has received at least four lines.
    if (sp && sp->Lines().size() >= 4) break;
  }
  // Threads that are already logging keep running across the swap, and the loop below waits until
  // the new logger has received lines.
  ReplaceGlobals(second);
  while (new_sink->Lines().size() < 4) {
  }
  stop = true;
  for (auto& t : threads) t.join();
  second = Logger();
  // Once the threads have stopped, nothing holds the replaced logger, so its sink must have been
  // destroyed.
  EXPECT_TRUE(old_closed.load()) << "outputs of a replaced logger are released with its last user";
  // Each line must be one complete JSON object, which shows that concurrent writes did not
  // interleave.
  for (const auto& line : new_sink->Lines()) EXPECT_TRUE(json::accept(line)) << line;
  ReplaceGlobals(before);
}

}  // namespace
}  // namespace gxr::log
