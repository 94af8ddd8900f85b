#pragma once
// The pusher and writer metrics (namespace "klpusher"), one process-wide
// record made on first use and registered with the default metrics registry:
//
//   klpusher_vclock               gauge   source_replicaset_uuid, replica
//   klpusher_writer_status        gauge   source_replicaset_uuid
//   klpusher_writer_writes_total  counter source_replicaset_uuid
//   klpusher_pusher_writes_total  counter space_name
//
// Thread-safety: Get may be called from any thread; the vectors are safe
// for concurrent use. The record lives for the whole process.

#include "src/internal/metrics/metrics.h"

namespace gxr::klpusher::metrics {

struct Metrics {
  gxr::metrics::GaugeVec VClock;
  gxr::metrics::CounterVec WriterWritesTotal;
  gxr::metrics::CounterVec PusherWritesTotal;
  gxr::metrics::GaugeVec WriterStatus;
};

// The record, made (and its vectors registered) on the first call. A
// registration that fails (a conflicting metric of the same name) is a
// programming error and aborts.
const Metrics& Get();

}  // namespace gxr::klpusher::metrics
