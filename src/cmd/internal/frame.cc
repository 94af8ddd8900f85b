/*
 * Implements the shared frame: LoadProgramConfig reads and validates the configuration and then
 * applies the program's FrameSettings in order (processor limit, logger, reporter interval,
 * descriptor limit once), and rebuilds the HTTP routes before it starts the server again.
 * Configuration and listening errors end the process; RaiseDescriptorLimit only logs its failures.
 */
#include "src/cmd/internal/frame.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "log/exit.h"
#include "log/logger.h"
#include "log/std_log.h"
#include "src/cmd/internal/cpus.h"
#include "src/internal/api_server/api_server.h"
#include "src/internal/config/logger_setup.h"
#include "src/internal/metrics/metrics.h"
#include "src/internal/reporter/reporter.h"

namespace gxr::cmd {

void Exit(int status) { log::ExitProcess(status); }

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::L().Warn("descriptor limit unknown", log::String("error", std::strerror(errno)));
    return;
  }
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  const rlim_t old = lim.rlim_cur;
  // Already at the hard limit, both unlimited included: there is nothing to raise, so the values
  // are only logged.
  if (old == lim.rlim_max) {
    log::L().Info("descriptor limit", log::String("soft", text(old)), log::String("hard", text(lim.rlim_max)));
    return;
  }
  // Only the soft limit moves; a process may raise it up to the hard limit without privilege.
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::L().Warn("descriptor limit not raised", log::String("soft", text(old)), log::String("hard", text(lim.rlim_max)),
                  log::String("error", std::strerror(errno)));
    return;
  }
  log::L().Info("descriptor limit raised", log::String("old", text(old)), log::String("new", text(lim.rlim_cur)));
}

std::shared_ptr<const config::Config> LoadProgramConfig(
    const std::string& build_target,
    const std::function<FrameSettings(const config::Config&)>& settings, api_server::Handler api,
    const std::function<void()>& make_metrics) {
  log::L().Debug("LoadConfig start");
  config::LoadOptions load;
  load.build_target = build_target;
  // Fatalf ends the process, so an unreadable or invalid reload never reaches the settings applied
  // below.
  if (Status st = config::Init(load); !st.ok()) log::Std().Fatalf("Config init: {}", st.error().ToString());
  std::shared_ptr<const config::Config> cfg = config::Current();
  if (Status st = config::Validate(*cfg); !st.ok()) {
    log::Std().Fatalf("Config validate: {}", st.error().ToString());
  }
  const FrameSettings s = settings(*cfg);
  SetMaxCPU(s.max_cpu);
  config::ConfigLogger(s.log_level, s.log_type, s.log_path);
  reporter::Init(std::chrono::seconds(s.report_interval_s));
  // A function-local once_flag: reloads skip the call, so the limit is raised once per process.
  static std::once_flag raised;
  std::call_once(raised, RaiseDescriptorLimit);

  api_server::APIServer& http = api_server::S();
  // Stopped first because Start does nothing on a started server; without this a reload could not
  // move it to a new address or limits.
  http.Stop();
  http.ClearRoutes();
  http.AddRoute("/api/", std::move(api));
  if (s.metrics_enabled) {
    make_metrics();
    http.AddRoute("/metrics", metrics::Handler());
  }
  // Without both a host and a port the server stays stopped after the Stop above, its routes kept
  // in place.
  if (s.http_server && !s.http_server->Host.empty() && !s.http_server->Port.empty()) {
    // A program whose control API cannot listen ends, as it does when its
    // gRPC listener cannot: running on without it would leave the operator
    // without the means to stop or restart it.
    if (Status st = http.Start(s.http_server->Host + ":" + s.http_server->Port); !st.ok()) {
      log::L().Fatal("HTTP API server error", log::Err(st.error()));
    }
  }
  log::L().Debug("LoadConfig done");
  return cfg;
}

}  // namespace gxr::cmd
