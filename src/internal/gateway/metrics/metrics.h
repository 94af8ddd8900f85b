#pragma once
// The gateway's metric vectors, served at "/metrics" when metrics are on.
//
// Four counters, each labelled with the event's space name and replicaset
// UUID ("spaceName", "replicaSetUUID"; empty for events without them):
//   gxr_gateway_send_total          events other than NOP sent to a destination
//   gxr_gateway_read_total          rows read from a source
//   gxr_gateway_send_errors_total   failed sends
//   gxr_gateway_read_errors_total   empty or unconvertible rows
//
// Thread-safety: M() makes and registers the vectors once, whichever thread
// calls it first; the vectors are safe for use from every thread.

#include <functional>
#include <map>
#include <string>

#include "src/internal/metrics/metrics.h"

namespace gxr::gateway::metrics {

struct Metrics {
  gxr::metrics::CounterVec SendTotal;
  gxr::metrics::CounterVec ReadTotal;
  gxr::metrics::CounterVec SendErrorsTotal;
  gxr::metrics::CounterVec ReadErrorsTotal;
};

// The counters of one vector by (space name, replicaset UUID), looked up
// once per label pair: a hot loop (one stream, one output loop) keeps one
// so that a row costs no label map. Not thread-safe: one owner thread.
class CounterCache {
 public:
  explicit CounterCache(const gxr::metrics::CounterVec& vec) : vec_(&vec) {}
  prometheus::Counter& Get(const std::string& space_name, const std::string& replicaset_uuid) {
    auto& by_space = counters_[replicaset_uuid];
    auto it = by_space.find(space_name);
    if (it == by_space.end()) {
      it = by_space.emplace(space_name, &vec_->WithLabelValues({space_name, replicaset_uuid})).first;
    }
    return *it->second;
  }

 private:
  const gxr::metrics::CounterVec* vec_;
  std::map<std::string, std::map<std::string, prometheus::Counter*, std::less<>>, std::less<>> counters_;
};

// The process's vectors, made and registered in the process-wide registry on
// the first call. A failed registration (a conflicting metric of the same
// name) is a bug and aborts.
const Metrics& M();

}  // namespace gxr::gateway::metrics
