#pragma once
// The process-wide counters reporter.
//
// Any thread raises a named counter (`R().Inc("SendError")`) or stores a
// named value; every report interval the reporting thread writes one info
// entry "Report" to the process logger with the field "values": a JSON
// object of every counter (as name + "_count") and every value (a value
// named like a counter's "<name>_count" replaces that counter's entry).
//
//   reporter::Init(std::chrono::seconds(cfg.ReportInterval));   // start-up, reload
//   reporter::R().Start(root_ctx);                               // gateway serving task
//   reporter::R().Inc("EventsSent");
//
// An interval of 0 turns the periodic report off (the thread waits for a
// new interval or its end) instead of spinning.
//
// Thread-safety: every method is thread-safe. Inc and Add on an existing
// counter are one lock-free map look-up and one atomic addition. Start/Stop/
// SetReportInterval may be called from any thread; Stop blocks until the
// reporting thread has ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/context.h"

namespace gxr::reporter {

class Reporter {
 public:
  virtual ~Reporter() = default;

  // The counter's value; 0 when there is none.
  virtual uint64_t Get(std::string_view name) const = 0;
  // Adds 1 to the counter, creating it at 0 first.
  virtual void Inc(std::string_view name) = 0;
  // Adds `n` to the counter, creating it at 0 first (a count taken over a
  // batch in one look-up).
  virtual void Add(std::string_view name, uint64_t n) = 0;
  // Writes one "Report" entry now.
  virtual void Report() = 0;
  // Removes the counter and the value of that name.
  virtual void Reset(std::string_view name) = 0;
  // Removes every counter and value.
  virtual void ResetAll() = 0;
  // Stores a value of any kind under `name` (replacing an earlier one).
  virtual void Set(std::string_view name, nlohmann::json value) = 0;
  // The new period; a running reporting thread restarts its timer with it
  // (the next report comes one new period after this call). 0 = no reports.
  virtual void SetReportInterval(std::chrono::nanoseconds interval) = 0;
  // Starts the reporting thread unless it runs. It ends when `ctx` ends or
  // on Stop; no report is written on the way out.
  virtual void Start(const Context& ctx) = 0;
  // Ends the reporting thread and waits for it; returns at once when it
  // does not run.
  virtual void Stop() = 0;
};

// A new, not started reporter (tests; the programs use R()). Destroying it
// stops its thread.
std::unique_ptr<Reporter> NewReporter(std::chrono::nanoseconds interval);

// The process-wide reporter. The first call creates it with `interval`;
// later calls are SetReportInterval(interval).
void Init(std::chrono::nanoseconds interval);

// The process-wide reporter; never null. Before Init it logs the error
// "Reporter is not initialized" (once) and creates the instance with a
// 60-second period, so early callers still count.
Reporter& R();

// Called after each periodic report of `r` (tests); null clears it.
void SetReportHookForTest(Reporter& r, std::function<void()> hook);

}  // namespace gxr::reporter
