/*
 * Creates the pusher's metric vectors as one process-wide record on first use. Double-checked
 * locking ensures only one caller creates and registers them.
 */
#include "src/pkg/klpusher/metrics/metrics.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace gxr::klpusher::metrics {
namespace {

// Any error from creating or registering a vector is printed to stderr and aborts the process, so
// callers never see a partial record.
template <class T>
T Must(Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "klpusher metrics: %s\n", r.error().ToString().c_str());
    std::abort();
  }
  return std::move(r).value();
}

Metrics* initMetrics() {
  using gxr::metrics::NewCounterVec;
  using gxr::metrics::NewGaugeVec;
  // Made and registered in this order: vclock, writer status, writer
  // writes, pusher writes.
  auto vclock = Must(NewGaugeVec({"klpusher", "vclock", "Current Source Replicaset VClock"},
                                 {"source_replicaset_uuid", "replica"}));
  auto status = Must(NewGaugeVec({"klpusher", "writer_status", "Writer status"}, {"source_replicaset_uuid"}));
  auto writer_writes = Must(NewCounterVec(
      {"klpusher", "writer_writes_total", "Total writes of the replicaset writer"}, {"source_replicaset_uuid"}));
  auto pusher_writes = Must(
      NewCounterVec({"klpusher", "pusher_writes_total", "Total writes of the pusher instance"}, {"space_name"}));
  // Aggregate initialisation follows the struct's field order (VClock, WriterWritesTotal,
  // PusherWritesTotal, WriterStatus), not the creation order above.
  return new Metrics{vclock, writer_writes, pusher_writes, status};
}

// Once set, the pointer is read without the mutex. The release store pairs with the acquire load,
// so a reader sees a fully built record.
std::atomic<Metrics*> instance{nullptr};
std::mutex instance_mu;

}  // namespace

const Metrics& Get() {
  if (Metrics* m = instance.load(std::memory_order_acquire)) return *m;
  std::lock_guard lock(instance_mu);
  // A thread that waited on the mutex finds the record made by the winner here and does not create
  // or register the vectors a second time.
  if (Metrics* m = instance.load(std::memory_order_relaxed)) return *m;
  // Never freed: the vectors live in the process-wide registry anyway.
  Metrics* m = initMetrics();
  instance.store(m, std::memory_order_release);
  return *m;
}

}  // namespace gxr::klpusher::metrics
