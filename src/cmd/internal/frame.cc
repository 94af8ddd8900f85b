#include "src/cmd/internal/frame.h"

#include <chrono>
#include <cstdlib>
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

std::shared_ptr<const config::Config> LoadProgramConfig(
    const std::string& build_target,
    const std::function<FrameSettings(const config::Config&)>& settings, api_server::Handler api,
    const std::function<void()>& make_metrics) {
  log::L().Debug("LoadConfig start");
  config::LoadOptions load;
  load.build_target = build_target;
  if (Status st = config::Init(load); !st.ok()) log::Std().Fatalf("Config init: {}", st.error().ToString());
  std::shared_ptr<const config::Config> cfg = config::Current();
  if (Status st = config::Validate(*cfg); !st.ok()) {
    log::Std().Fatalf("Config validate: {}", st.error().ToString());
  }
  const FrameSettings s = settings(*cfg);
  SetMaxCPU(s.max_cpu);
  config::ConfigLogger(s.log_level, s.log_type, s.log_path);
  reporter::Init(std::chrono::seconds(s.report_interval_s));

  api_server::APIServer& http = api_server::S();
  http.Stop();
  http.ClearRoutes();
  http.AddRoute("/api/", std::move(api));
  if (s.metrics_enabled) {
    make_metrics();
    http.AddRoute("/metrics", metrics::Handler());
  }
  if (s.http_server && !s.http_server->Host.empty() && !s.http_server->Port.empty()) {
    http.Start(s.http_server->Host + ":" + s.http_server->Port);
  }
  log::L().Debug("LoadConfig done");
  return cfg;
}

}  // namespace gxr::cmd
