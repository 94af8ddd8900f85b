/*
 * Makes the gateway's four counter vectors once per process, in a function-local static that M()
 * hands out by reference; Make gives each one the gxr_gateway namespace and the labels spaceName
 * and replicaSetUUID.
 */
#include "src/internal/gateway/metrics/metrics.h"

#include <cstdio>
#include <cstdlib>

namespace gxr::gateway::metrics {
namespace {

gxr::metrics::CounterVec Make(const char* name, const char* help) {
  auto vec = gxr::metrics::NewCounterVec({"gxr_gateway", name, help}, {"spaceName", "replicaSetUUID"});
  if (!vec.ok()) {
    // The error goes to stderr before the abort, since no logger is used here.
    std::fprintf(stderr, "gateway metrics: %s\n", vec.error().ToString().c_str());
    std::abort();
  }
  return std::move(vec).value();
}

}  // namespace

const Metrics& M() {
  static const Metrics metrics{
      Make("send_total", "Total send rows to destination"),
      Make("read_total", "Total rows read from source"),
      Make("send_errors_total", "Total destination errors"),
      Make("read_errors_total", "Total reading errors"),
  };
  return metrics;
}

}  // namespace gxr::gateway::metrics
