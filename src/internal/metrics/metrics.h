#pragma once
// The metrics registry of a program: labelled counter and gauge vectors in
// one process-wide registry, served at "/metrics" in the Prometheus text
// format together with the standard process_* metrics.
//
//   auto sent = metrics::NewCounterVec({"gxr_gateway", "send_errors_total", "..."},
//                                      {"replicaSetUUID"});
//   sent->WithLabelValues({uuid}).Increment();
//   api_server::S().AddRoute("/metrics", metrics::Handler());
//
// Vectors are made once at start-up. Making a vector whose full name
// (namespace + "_" + name) is already registered answers the same vector
// when kind and label names agree, and an error otherwise.
//
// Ownership: the registry and the metric families live for the whole
// process; a CounterVec / GaugeVec is a cheap handle to one of them, and the
// Counter& / Gauge& that WithLabelValues answers stays valid for ever.
// Thread-safety: everything here is thread-safe; counters and gauges are
// atomic.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/internal/api_server/mux.h"

namespace gxr::metrics {

// Content type of the text exposition format.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

struct Opts {
  std::string ns;  // namespace, e.g. "gxr_gateway"; may be empty
  std::string name;
  std::string help;
};

// A family of metrics of kind T (prometheus::Counter or prometheus::Gauge)
// told apart by the values of a fixed list of labels.
template <class T>
class Vec {
 public:
  // The metric for `values`, given in the order of the label names; made on
  // first use. A wrong number of values is a programming error and aborts.
  T& WithLabelValues(std::initializer_list<std::string_view> values) const;
  T& WithLabelValues(const std::vector<std::string>& values) const;

  const std::string& name() const { return family_->GetName(); }
  const std::vector<std::string>& label_names() const { return label_names_; }

 private:
  template <class U>
  friend Result<Vec<U>> NewVec(const Opts& opts, std::vector<std::string> label_names);
  Vec(prometheus::Family<T>* family, std::vector<std::string> label_names)
      : family_(family), label_names_(std::move(label_names)) {}

  prometheus::Family<T>* family_;  // owned by the registry, never removed
  std::vector<std::string> label_names_;
};

using CounterVec = Vec<prometheus::Counter>;
using GaugeVec = Vec<prometheus::Gauge>;

// Makes and registers a vector in the process-wide registry. Fails for an
// invalid metric or label name, or a conflicting registration.
Result<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> label_names);
Result<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> label_names);

// The process-wide registry (made on first use, never destroyed).
prometheus::Registry& DefaultRegistry();

// The standard process metrics read from /proc now: process_cpu_seconds_total,
// process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_resident_memory_bytes, process_start_time_seconds. A value that
// cannot be read is left out.
std::vector<prometheus::MetricFamily> CollectProcessMetrics();

// The text exposition of the default registry and the process metrics,
// families sorted by name.
std::string Render();

// The "/metrics" handler: Render() with kContentType.
api_server::Handler Handler();

}  // namespace gxr::metrics
