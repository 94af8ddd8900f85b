#pragma once
// The destination's gateway-side counters: events received from the gateway
// and pushed to the destination cluster, and the failures of both.
//
//   metrics::M().RecvTotal.WithLabelValues({space_name, replicaset_uuid}).Increment();
//
// One process-wide record made on first use (the program makes it at
// configuration loading when metrics are enabled, else it comes with the
// first count). Its four counter vectors live in the process-wide registry
// under the namespace "gxr_destination" and are served at "/metrics" beside
// the pusher's metrics.
//
// Thread-safety: M() is thread-safe; the counters are atomic.

#include "src/internal/metrics/metrics.h"

namespace gxr::destination::metrics {

inline constexpr char kNamespace[] = "gxr_destination";

struct Metrics {
  // Labels spaceName, replicaSetUUID: every event but NOPs that the event
  // loop takes from a stream.
  gxr::metrics::CounterVec RecvTotal;
  // Labels spaceName, replicaSetUUID: every event the pusher accepted.
  gxr::metrics::CounterVec PushTotal;
  // Label reason: ends of a stream ("StreamClosed").
  gxr::metrics::CounterVec RecvErrorsTotal;
  // Labels spaceName, replicaSetUUID: every failed push try.
  gxr::metrics::CounterVec PushErrorsTotal;
};

// The process-wide record, made and registered once. A registration that
// fails (a conflicting metric of the same name) is a programming error and
// aborts.
const Metrics& M();

}  // namespace gxr::destination::metrics
