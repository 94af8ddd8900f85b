/*
 * Builds the destination's four counter vectors once, registering each as it is made, and returns
 * a reference to the record on every later call. A registration that fails stops the process.
 */
#include "src/internal/destination/metrics/metrics.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace gxr::destination::metrics {

namespace {

// Makes and registers one counter vector under kNamespace. On failure it prints the error to
// stderr and aborts, so callers only ever receive a usable vector.
gxr::metrics::CounterVec Counter(std::string name, std::string help,
                                 std::vector<std::string> labels) {
  auto vec = gxr::metrics::NewCounterVec({kNamespace, std::move(name), std::move(help)},
                                         std::move(labels));
  if (!vec.ok()) {
    std::fprintf(stderr, "destination metrics: %s\n", vec.error().ToString().c_str());
    std::abort();
  }
  return std::move(vec).value();
}

Metrics* initMetric() {
  // Made in the order recv_total, recv_errors_total, push_total,
  // push_errors_total, each registered as it is made.
  auto recv = Counter("recv_total", "Total events received from gateway",
                      {"spaceName", "replicaSetUUID"});
  auto recv_errors = Counter("recv_errors_total", "Total receiving errors", {"reason"});
  auto push = Counter("push_total", "Total events pushed to destination",
                      {"spaceName", "replicaSetUUID"});
  auto push_errors = Counter("push_errors_total", "Total pushing errors",
                             {"spaceName", "replicaSetUUID"});
  // The braces follow the struct's field order (RecvTotal, PushTotal, RecvErrorsTotal,
  // PushErrorsTotal), not the order the vectors were made in.
  return new Metrics{std::move(recv), std::move(push), std::move(recv_errors),
                     std::move(push_errors)};
}

}  // namespace

const Metrics& M() {
  // Never destroyed: threads that outlive main may still count.
  static const Metrics* m = initMetric();
  return *m;
}

}  // namespace gxr::destination::metrics
