/*
 * Tests the reporter of named counters and values: concurrent Inc and Add, the Report log entry
 * built from counters and set values, the resets, Start and Stop of its reporting thread, and the
 * process-wide instance. Each test swaps in a debug-level, unsampled logger with a memory sink, so
 * every entry is kept and can be parsed back as JSON. TearDown restores the previous logger.
 */
#include "src/internal/reporter/reporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/logger.h"

namespace gxr::reporter {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Installs a debug-level, unsampled process logger that keeps entries.
class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::MemorySink>();
    log::Settings s;
    s.level = log::Level::kDebug;
    s.sampling = false;
    // ReplaceGlobals returns the logger it replaced. It is kept in previous_ so that TearDown can
    // put it back.
    previous_ = log::ReplaceGlobals(*log::BuildWithSinks(s, {sink_}));
  }
  void TearDown() override { log::ReplaceGlobals(previous_); }

  // Parses every kept line and returns the entries whose msg equals the text, in logging order, so
  // .at(1) is the second such entry.
  std::vector<json> Entries(std::string_view msg) const {
    std::vector<json> out;
    for (const auto& line : sink_->Lines()) {
      auto e = json::parse(line);
      if (e["msg"] == msg) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<log::MemorySink> sink_;
  log::Logger previous_;
};

// 8 threads × 5000 gives 40000 EventsSent. Add(100) runs on every hundredth i, 50 times per
// thread, so 8 × 50 × 100 = 40000. A counter never touched reads 0.
TEST_F(ReporterTest, ConcurrentIncrements) {
  auto r = NewReporter(1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      r->Inc("shared");
      for (int i = 0; i < 5000; ++i) {
        r->Inc("EventsSent");
        r->Inc("own" + std::to_string(t));
        if (i % 100 == 0) r->Add("batched", 100);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r->Get("shared"), 8u);
  EXPECT_EQ(r->Get("EventsSent"), 40000u);
  EXPECT_EQ(r->Get("batched"), 40000u);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(r->Get("own" + std::to_string(t)), 5000u);
  EXPECT_EQ(r->Get("never"), 0u);
}

TEST_F(ReporterTest, ReportEntry) {
  auto r = NewReporter(1h);
  r->Inc("X");
  r->Inc("X");
  r->Inc("Y");
  r->Set("X_count", "overridden");
  r->Set("lag", json::array({1, 2}));
  r->Report();
  auto reports = Entries("Report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["level"], "info");
  // Counters are reported under their name plus "_count", so X counted twice would give X_count 2.
  // A value set under the same key wins, so X_count shows "overridden".
  EXPECT_EQ(reports[0]["values"], (json{{"X_count", "overridden"}, {"Y_count", 1}, {"lag", {1, 2}}}));

  // After resetting both the counter X and the set value X_count, X_count is gone from the next
  // report.
  r->Reset("X");
  r->Reset("X_count");
  EXPECT_EQ(r->Get("X"), 0u);
  r->Report();
  EXPECT_EQ(Entries("Report").at(1)["values"], (json{{"Y_count", 1}, {"lag", {1, 2}}}));
  // ResetAll drops counters and set values alike, so after the second ResetAll the report is an
  // empty object.
  r->ResetAll();
  EXPECT_EQ(r->Get("Y"), 0u);
  r->Inc("Y");
  EXPECT_EQ(r->Get("Y"), 1u) << "a counter made again after a reset starts at 0";
  r->ResetAll();
  r->Report();
  EXPECT_EQ(Entries("Report").at(2)["values"], json::object());
}

// Stop before any Start returns at once, and a second Start while running logs no second start.
// Stop makes no final report, and a stopped reporter can start again.
TEST_F(ReporterTest, StartTwiceStopWithoutStartAndRestart) {
  auto r = NewReporter(1h);
  r->Stop();  // returns at once
  r->Start(Context());
  r->Start(Context());
  r->Stop();
  EXPECT_EQ(Entries("Reporter started").size(), 1u);
  EXPECT_EQ(Entries("Reporter done").size(), 1u);
  EXPECT_TRUE(Entries("Report").empty()) << "no report on the way out";
  r->Start(Context());
  r->Stop();
  EXPECT_EQ(Entries("Reporter started").size(), 2u);
  EXPECT_EQ(Entries("Reporter done").size(), 2u);
}

TEST_F(ReporterTest, EndsWithItsContextAndStartsAgain) {
  auto r = NewReporter(1h);
  {
    CancelSource parent;
    r->Start(parent.ctx());
  }  // the parent ends: the thread ends by itself
  // The first thread ended with its parent context. Start joins it before launching the next, so
  // both starts and both done entries are logged.
  r->Start(Context());  // joins the ended thread, starts a new one
  r->Stop();
  EXPECT_EQ(Entries("Reporter started").size(), 2u);
  EXPECT_EQ(Entries("Reporter done").size(), 2u);
}

TEST_F(ReporterTest, ChangedIntervalAppliesToTheRunningThread) {
  auto r = NewReporter(1h);
  Notification reported;
  // The hook runs on every report. The check keeps Notify to a single call even when reports
  // repeat.
  SetReportHookForTest(*r, [&] {
    if (!reported.HasBeenNotified()) reported.Notify();
  });
  r->Inc("X");
  r->Start(Context());
  // The interval is changed after Start, so the thread already waiting with the 1 h interval must
  // pick up 5 ms.
  r->SetReportInterval(5ms);
  ASSERT_TRUE(reported.WaitForNotificationWithTimeout(30s));
  r->Stop();
  ASSERT_GE(Entries("Report").size(), 1u);
  EXPECT_EQ(Entries("Report")[0]["values"], (json{{"X_count", 1}}));
}

TEST_F(ReporterTest, ZeroIntervalDoesNotReportUntilChanged) {
  // A zero interval gives no reports: none in 50 ms, and reports begin only once the interval is
  // set to 1 ms.
  auto r = NewReporter(0ns);
  Notification reported;
  SetReportHookForTest(*r, [&] {
    if (!reported.HasBeenNotified()) reported.Notify();
  });
  r->Start(Context());
  EXPECT_FALSE(reported.WaitForNotificationWithTimeout(50ms));
  r->SetReportInterval(1ms);
  EXPECT_TRUE(reported.WaitForNotificationWithTimeout(30s));
  r->SetReportInterval(0ns);
  r->Stop();
}

TEST_F(ReporterTest, ProcessWideInstance) {
  // Before Init: an error entry, and still a working instance.
  R().Inc("early");
  R().Inc("early");
  EXPECT_EQ(Entries("Reporter is not initialized").size(), 1u);
  EXPECT_EQ(Entries("Reporter is not initialized")[0]["level"], "error");
  // Init after use keeps the counts already made.
  Init(1h);  // only changes the interval now
  EXPECT_EQ(R().Get("early"), 2u);
  EXPECT_EQ(&R(), &R());
}

}  // namespace
}  // namespace gxr::reporter
