// The destination counters: one record, four labelled counters in the
// registry that "/metrics" serves.
#include "src/internal/destination/metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace gxr::destination::metrics {
namespace {

// Matching with the trailing newline keeps an expected count of 1 from matching a rendered 12.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(DestinationMetrics, OneRecordServedWithNamesHelpAndLabels) {
  // Made concurrently on first use: every caller sees the same record.
  std::vector<const Metrics*> seen(4);
  {
    // The jthreads join when the vector leaves this block, so every slot is filled before it is
    // checked.
    std::vector<std::jthread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = &M(); });
  }
  for (const Metrics* m : seen) EXPECT_EQ(m, &M());

  // Labels go in as space name then replica set, yet the expected lines below render
  // replicaSetUUID before spaceName.
  M().RecvTotal.WithLabelValues({"users", "rs-1"}).Increment();
  // A step of 2 makes this counter's rendered value differ from the single increments around it.
  M().PushTotal.WithLabelValues({"users", "rs-1"}).Increment(2);
  // Receive errors carry one label, the reason, not the space and replica set.
  M().RecvErrorsTotal.WithLabelValues({"StreamClosed"}).Increment();
  M().PushErrorsTotal.WithLabelValues({"orders", "rs-2"}).Increment();

  // The registry is shared across the process, so exact values hold only if nothing else here
  // touched these label sets.
  const std::string text = gxr::metrics::Render();
  EXPECT_TRUE(Has(text, "# HELP gxr_destination_recv_total Total events received from gateway"));
  EXPECT_TRUE(Has(text, "# HELP gxr_destination_recv_errors_total Total receiving errors"));
  EXPECT_TRUE(Has(text, "# HELP gxr_destination_push_total Total events pushed to destination"));
  EXPECT_TRUE(Has(text, "# HELP gxr_destination_push_errors_total Total pushing errors"));
  EXPECT_TRUE(Has(text, "gxr_destination_recv_total{replicaSetUUID=\"rs-1\",spaceName=\"users\"} 1"));
  EXPECT_TRUE(Has(text, "gxr_destination_push_total{replicaSetUUID=\"rs-1\",spaceName=\"users\"} 2"));
  EXPECT_TRUE(Has(text, "gxr_destination_recv_errors_total{reason=\"StreamClosed\"} 1"));
  EXPECT_TRUE(
      Has(text, "gxr_destination_push_errors_total{replicaSetUUID=\"rs-2\",spaceName=\"orders\"} 1"));
  // Beside the standard process metrics.
  EXPECT_NE(text.find("process_open_fds"), std::string::npos);
}

}  // namespace
}  // namespace gxr::destination::metrics
