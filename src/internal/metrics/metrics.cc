/*
 * Keeps a process-wide table from full metric name to kind, label names and prometheus family.
 * NewVec uses it to hand back the same family on a repeated registration, or to refuse a
 * conflicting one; new families are built in DefaultRegistry. Vec::WithLabelValues pairs
 * positional values with the stored label names and asks the family for that child. Render joins
 * the registry's collection with process metrics read from /proc, getrlimit and sysconf, sorts
 * them by name and serializes them as text, which Handler serves on each request.
 */
#include "src/internal/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <prometheus/check_names.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <typeinfo>

namespace gxr::metrics {

namespace {

// kind is compared on a repeated registration. family is cast back to Family<T>* only after kind
// matched typeid(T).
struct Registration {
  const std::type_info* kind;
  std::vector<std::string> label_names;
  void* family;
};

// Never destroyed, like Registrations, so it stays usable during process exit.
std::mutex& RegistrationsMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Full name → what was registered under it; guarded by RegistrationsMu().
std::map<std::string, Registration>& Registrations() {
  static auto* regs = new std::map<std::string, Registration>();
  return *regs;
}

// Example: ns "gxr_gateway" and name "send_errors_total" give "gxr_gateway_send_errors_total".
// When one part is empty, the other is used alone without an underscore.
std::string FullName(const Opts& opts) {
  if (opts.ns.empty()) return opts.name;
  if (opts.name.empty()) return opts.ns;
  return opts.ns + "_" + opts.name;
}

// Reports the counts on stderr and aborts, so callers never need to produce a T& on this path.
[[noreturn]] void LabelCountMismatch(const std::string& name, size_t want, size_t got) {
  std::fprintf(stderr, "metrics: %s: %zu label values given for %zu label names\n", name.c_str(),
               got, want);
  std::abort();
}

// Declared only, so a T other than the two specializations below fails to link.
template <class T>
prometheus::Family<T>& Build(prometheus::Registry& reg, const std::string& name,
                             const std::string& help);
template <>
prometheus::Family<prometheus::Counter>& Build(prometheus::Registry& reg, const std::string& name,
                                               const std::string& help) {
  // Register can throw. NewVec catches the exception and answers kInvalidArgument.
  return prometheus::BuildCounter().Name(name).Help(help).Register(reg);
}
template <>
prometheus::Family<prometheus::Gauge>& Build(prometheus::Registry& reg, const std::string& name,
                                             const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(reg);
}

// Reads a whole small file; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A family holding exactly one unlabelled sample. Any type other than Counter stores its value in
// the gauge field.
prometheus::MetricFamily Single(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

}  // namespace

// Names are validated before the lock is taken. A repeat registration matches only with the same
// typeid and the identical label list in the same order, so {"a","b"} conflicts with {"b","a"}.
template <class T>
Result<Vec<T>> NewVec(const Opts& opts, std::vector<std::string> label_names) {
  const std::string name = FullName(opts);
  if (!prometheus::CheckMetricName(name)) {
    return Error(Code::kInvalidArgument, "metrics: invalid metric name \"" + name + "\"");
  }
  for (const std::string& label : label_names) {
    if (!prometheus::CheckLabelName(label)) {
      return Error(Code::kInvalidArgument,
                   "metrics: " + name + ": invalid label name \"" + label + "\"");
    }
  }
  // The lookup, build and emplace happen under one lock, so concurrent registrations of one name
  // share a single family.
  std::lock_guard lock(RegistrationsMu());
  auto& regs = Registrations();
  if (auto it = regs.find(name); it != regs.end()) {
    if (*it->second.kind != typeid(T) || it->second.label_names != label_names) {
      return Error(Code::kAlreadyExists,
                   "metrics: " + name + " is already registered with another kind or labels");
    }
    return Vec<T>(static_cast<prometheus::Family<T>*>(it->second.family), std::move(label_names));
  }
  // The family is built before the name is recorded, so a failed build leaves no registration
  // behind.
  prometheus::Family<T>* family = nullptr;
  try {
    family = &Build<T>(DefaultRegistry(), name, opts.help);
  } catch (const std::exception& e) {
    return Error(Code::kInvalidArgument, "metrics: register " + name + ": " + e.what());
  }
  regs.emplace(name, Registration{&typeid(T), label_names, family});
  return Vec<T>(family, std::move(label_names));
}

template <class T>
T& Vec<T>::WithLabelValues(std::initializer_list<std::string_view> values) const {
  // This check keeps label_names_[i++] in range below.
  if (values.size() != label_names_.size()) {
    LabelCountMismatch(name(), label_names_.size(), values.size());
  }
  prometheus::Labels labels;
  size_t i = 0;
  // Example: label names {"replicaSetUUID"} and values {"u1"} give the labels replicaSetUUID="u1".
  // Passing the same values again returns the same child of the family.
  for (std::string_view v : values) labels.emplace(label_names_[i++], std::string(v));
  // Names were checked when the vector was made, so Add cannot throw.
  return family_->Add(labels);
}

template <class T>
T& Vec<T>::WithLabelValues(const std::vector<std::string>& values) const {
  if (values.size() != label_names_.size()) {
    LabelCountMismatch(name(), label_names_.size(), values.size());
  }
  prometheus::Labels labels;
  for (size_t i = 0; i < values.size(); ++i) labels.emplace(label_names_[i], values[i]);
  return family_->Add(labels);
}

// The member definitions live only in this file, so these two kinds are the only usable ones.
template class Vec<prometheus::Counter>;
template class Vec<prometheus::Gauge>;

Result<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> label_names) {
  return NewVec<prometheus::Counter>(opts, std::move(label_names));
}

Result<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> label_names) {
  return NewVec<prometheus::Gauge>(opts, std::move(label_names));
}

prometheus::Registry& DefaultRegistry() {
  // Never destroyed: metrics may be updated by threads that outlive main.
  static auto* registry = new prometheus::Registry();
  return *registry;
}

std::vector<prometheus::MetricFamily> CollectProcessMetrics() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // sysconf answers -1 on failure. The ticks > 0 check below keeps the tick-based metrics out in
  // that case.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

  if (auto stat = ReadFile("/proc/self/stat")) {
    // The command name (field 2) may hold spaces and parentheses: fields
    // are counted from the last ')'.
    size_t close = stat->rfind(')');
    if (close != std::string::npos && ticks > 0) {
      // close + 2 skips the ')' and the space after it, so the first token is field 3.
      std::istringstream in(stat->substr(close + 2));
      std::vector<std::string> f;  // f[0] is field 3 (state)
      for (std::string tok; in >> tok;) f.push_back(tok);
      // field(n) reads stat field n as f[n - 3]. Field 14 is utime and field 15 is stime, both in
      // ticks. Field 22 is the start time in ticks since boot, field 23 the virtual size in bytes,
      // and field 24 the resident size in pages. Field 24 is f[21], hence the size check of 22.
      auto field = [&](size_t n) { return std::strtod(f[n - 3].c_str(), nullptr); };
      if (f.size() >= 22) {
        out.push_back(Single("process_cpu_seconds_total",
                             "Total user and system CPU time spent in seconds.",
                             MetricType::Counter, (field(14) + field(15)) / ticks));
        out.push_back(Single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                             MetricType::Gauge, field(23)));
        out.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.",
                             MetricType::Gauge, field(24) * page));
        if (auto proc_stat = ReadFile("/proc/stat")) {
          // The offset of 7 skips "\nbtime ", leaving the boot time in seconds since the epoch.
          size_t at = proc_stat->find("\nbtime ");
          if (at != std::string::npos) {
            double boot = std::strtod(proc_stat->c_str() + at + 7, nullptr);
            out.push_back(Single("process_start_time_seconds",
                                 "Start time of the process since unix epoch in seconds.",
                                 MetricType::Gauge, boot + field(22) / ticks));
          }
        }
      }
    }
  }

  if (DIR* dir = ::opendir("/proc/self/fd")) {
    double open = 0;
    while (dirent* e = ::readdir(dir)) {
      // Skips "." and "..". The count includes the descriptor that opendir itself holds.
      if (e->d_name[0] != '.') ++open;
    }
    ::closedir(dir);
    out.push_back(Single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                         open));
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // The soft limit is reported, not the hard one.
    out.push_back(Single("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, static_cast<double>(lim.rlim_cur)));
  }
  return out;
}

std::string Render() {
  std::vector<prometheus::MetricFamily> families = DefaultRegistry().Collect();
  for (auto& f : CollectProcessMetrics()) families.push_back(std::move(f));
  // The process families join the registry's families in name order. stable_sort keeps any
  // families with the same name in their collected order.
  std::stable_sort(families.begin(), families.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  // A serialization failure becomes a one-line text comment as the body, instead of an exception
  // escaping the handler.
  try {
    return prometheus::TextSerializer().Serialize(families);
  } catch (const std::exception& e) {
    return std::string("# metrics serialization failed: ") + e.what() + "\n";
  }
}

api_server::Handler Handler() {
  // Each request renders the metrics afresh; the request itself is ignored.
  return [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Render(), kContentType);
  };
}

}  // namespace gxr::metrics
