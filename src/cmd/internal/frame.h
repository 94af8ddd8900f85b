#pragma once
// The start-up frame both programs share: configuration loading with its
// logger, reporter and HTTP routes, and the way the process ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/internal/api_server/mux.h"
#include "src/internal/config/config.h"

namespace gxr::cmd {

// Ends the process now with `status` (log::ExitProcess), after the log has
// reached its outputs.
// No destructor runs: other threads keep using process-wide objects.
[[noreturn]] void Exit(int status);

// Raises the process's soft limit on open descriptors (RLIMIT_NOFILE) to its
// hard limit and logs the old and the new value: a server's connections,
// sources and files share one budget, and the soft limit a service starts
// with (often 1024) is far below what the system allows it.
// LoadProgramConfig runs it once, at the first load. Errors are logged.
void RaiseDescriptorLimit();

// The settings of a program's configuration section that the frame applies.
struct FrameSettings {
  int64_t max_cpu = 0;
  std::string log_level, log_type, log_path;
  uint64_t report_interval_s = 0;
  bool metrics_enabled = false;
  std::optional<config::Endpoint> http_server;
};

// The frame's settings of a section (config::Gateway or config::Destination).
template <class Section>
FrameSettings FrameOf(const Section& s) {
  return FrameSettings{s.MaxCPU, s.LogLevel, s.LogType, s.LogPath, s.ReportInterval, s.MetricsEnabled, s.HTTPServer};
}

// Loads (or reloads) the configuration of the program `build_target`
// ("gateway" or "destination") and everything that hangs on it: the
// processor limit, the logger, the reporter's interval, and the HTTP server,
// stopped and started again with `api` at "/api/" and, with
// `metrics_enabled`, the metrics at "/metrics" (after `make_metrics` made the
// program's vectors). A configuration that cannot be read or is invalid,
// and an HTTP address that cannot be listened on (fatal "HTTP API server
// error", its `error` naming the address), end the process with status 1,
// at start and on a reload alike. The first load also raises the
// descriptor limit (RaiseDescriptorLimit). Runs on the main thread.
std::shared_ptr<const config::Config> LoadProgramConfig(
    const std::string& build_target,
    const std::function<FrameSettings(const config::Config&)>& settings, api_server::Handler api,
    const std::function<void()>& make_metrics);

}  // namespace gxr::cmd
