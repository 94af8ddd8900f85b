/*
 * Tests the metrics registry: counter and gauge families with labels, named from a namespace and a
 * name, and the rules for repeated or invalid registrations. It also covers the abort on a wrong
 * number of label values, the process metrics, and the text format served through an HTTP route.
 * Render() reads one process-wide registry, so families registered in one test stay visible in the
 * next. Each test here uses its own names, except for the deliberate repeat.
 */
#include "src/internal/metrics/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "src/internal/api_server/api_server.h"

namespace gxr::metrics {
namespace {

// The value of the first sample line that starts with `prefix` (name and
// labels), or -1.
double Sample(const std::string& text, const std::string& prefix) {
  // Matches count only at the start of a line, so a prefix found inside a HELP line or inside a
  // longer sample name is skipped. strtod then parses the number that follows the prefix; the
  // prefix ends with the space before the value.
  size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      return std::strtod(text.c_str() + at + prefix.size(), nullptr);
    }
    // The search moves past this match so the loop always advances and ends.
    at += prefix.size();
  }
  return -1;
}

TEST(Metrics, LabelledCounterFamilyIsListed) {
  // The full name joins namespace and name with an underscore: gxr_test plus send_errors_total
  // gives gxr_test_send_errors_total.
  auto vec = NewCounterVec({"gxr_test", "send_errors_total", "Send errors."},
                           {"replicaSetUUID", "spaceName"});
  ASSERT_TRUE(vec.ok()) << vec.error().ToString();
  EXPECT_EQ(vec->name(), "gxr_test_send_errors_total");

  // Counted from many threads.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&vec] {
      for (int i = 0; i < 1000; ++i) vec->WithLabelValues({"rs1", "users"}).Increment();
    });
  }
  // Clearing the jthreads joins them, so all 4 × 1000 increments land before Render, which is why
  // the sample reads 4000.
  threads.clear();
  vec->WithLabelValues(std::vector<std::string>{"rs2", "orders"}).Increment(2);

  std::string text = Render();
  EXPECT_NE(text.find("# HELP gxr_test_send_errors_total Send errors.\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE gxr_test_send_errors_total counter\n"), std::string::npos);
  EXPECT_EQ(Sample(text, "gxr_test_send_errors_total{replicaSetUUID=\"rs1\",spaceName=\"users\"} "),
            4000);
  EXPECT_EQ(Sample(text, "gxr_test_send_errors_total{replicaSetUUID=\"rs2\",spaceName=\"orders\"} "),
            2);
}

TEST(Metrics, GaugeVecAndNoNamespace) {
  // An empty namespace gives the bare name, with no leading underscore.
  auto g = NewGaugeVec({"", "klpusher_queue_length", "Queue length."}, {"replicaSetUUID"});
  ASSERT_TRUE(g.ok());
  g->WithLabelValues({"a"}).Set(7);
  std::string text = Render();
  EXPECT_NE(text.find("# TYPE klpusher_queue_length gauge\n"), std::string::npos);
  EXPECT_EQ(Sample(text, "klpusher_queue_length{replicaSetUUID=\"a\"} "), 7);
}

// Registering the same name, help and labels again returns the existing family, so an increment
// made through a is read through b. The same name with a different label set, or as a different
// kind, gives kAlreadyExists. A name with a space, a label starting with a digit and a label with
// the reserved "__" prefix are all refused.
TEST(Metrics, RegistrationRules) {
  auto a = NewCounterVec({"gxr_test", "twice_total", "h"}, {"x"});
  auto b = NewCounterVec({"gxr_test", "twice_total", "h"}, {"x"});
  ASSERT_TRUE(a.ok() && b.ok());
  a->WithLabelValues({"1"}).Increment();
  EXPECT_EQ(b->WithLabelValues({"1"}).Value(), 1);  // the same family

  EXPECT_EQ(NewCounterVec({"gxr_test", "twice_total", "h"}, {"y"}).error().code(),
            Code::kAlreadyExists);
  EXPECT_EQ(NewGaugeVec({"gxr_test", "twice_total", "h"}, {"x"}).error().code(),
            Code::kAlreadyExists);
  EXPECT_FALSE(NewCounterVec({"gxr test", "bad", "h"}, {}).ok());
  EXPECT_FALSE(NewCounterVec({"gxr_test", "bad_label_total", "h"}, {"1abc"}).ok());
  EXPECT_FALSE(NewCounterVec({"gxr_test", "reserved_label_total", "h"}, {"__x"}).ok());
}

TEST(Metrics, WrongLabelCountAborts) {
  auto v = NewCounterVec({"gxr_test", "labels_total", "h"}, {"a", "b"});
  ASSERT_TRUE(v.ok());
  // The threadsafe style re-executes the test binary for the dying child, which gtest advises once
  // the process may have threads, as earlier tests here start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two labels are declared but one value is given, so the call aborts with a message containing
  // "label values given".
  EXPECT_DEATH(v->WithLabelValues({"only one"}), "label values given");
}

TEST(Metrics, ProcessMetricsAreServed) {
  // One more descriptor must show in the count.
  std::string before = Render();
  // The descriptor is opened between the two renders and closed only after the second, so
  // process_open_fds must read exactly one more.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string text = Render();
  ::close(fd);

  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_start_time_seconds", "process_max_fds",
                           "process_virtual_memory_bytes"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
  }
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_GT(Sample(text, "process_resident_memory_bytes "), 1e6);
  EXPECT_EQ(Sample(text, "process_open_fds "), Sample(before, "process_open_fds ") + 1);
  double start = Sample(text, "process_start_time_seconds ");
  double now = static_cast<double>(std::time(nullptr));
  // The start time must lie within the past hour and no more than a second ahead, which shows it
  // is wall-clock seconds since the epoch.
  EXPECT_GT(start, now - 3600);
  EXPECT_LE(start, now + 1);
  EXPECT_GE(Sample(text, "process_cpu_seconds_total "), 0);
}

TEST(Metrics, HandlerServesTextFormatOverHttp) {
  auto vec = NewCounterVec({"gxr_test", "http_total", "h"}, {"k"});
  ASSERT_TRUE(vec.ok());
  vec->WithLabelValues({"v"}).Increment();
  api_server::APIServer s;
  s.AddRoute("/metrics", Handler());
  // Port 0 lets the system pick a free port, read back through s.port(). The body served on the
  // route holds both the user family and the process metrics.
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  httplib::Client cli("127.0.0.1", s.port());
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), kContentType);
  EXPECT_EQ(Sample(res->body, "gxr_test_http_total{k=\"v\"} "), 1);
  EXPECT_NE(res->body.find("process_open_fds "), std::string::npos);
  s.Stop();
}

}  // namespace
}  // namespace gxr::metrics
