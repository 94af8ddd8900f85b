/*
 * Builds a YAML configuration that points the destination program at the gateway port and one
 * router, writes it to the temporary directory, and launches the process with it. Start must
 * succeed before Post or Get, because both reach the HTTP control API on the port that Start reads
 * from the process output.
 */
#include "tests/e2e/destination_runner.h"

#include <httplib.h>

#include "tests/e2e/destination_side.h"

namespace gxr::testsupport {

DestinationRunner::DestinationRunner(const testsupport::TempDir& dir, int gateway_port, const std::string& router)
    : ProgramRunner(dir, "destination", "GXR_DESTINATION_BIN") {
  std::string y = "destination:\n";
  y += "  gateway:\n    host: \"127.0.0.1\"\n    port: \"" + std::to_string(gateway_port) + "\"\n";
  // Port 0 leaves the choice of port to the program, so each start may listen on a different port;
  // Start reads it back from the output.
  y += "  http_server:\n    host: \"127.0.0.1\"\n    port: \"0\"\n";
  y += "  metrics_enabled: false\n";
  y += "  skein_routers:\n    hosts:\n      - \"" + router + "\"\n";
  y += "    user: \"" + std::string(DestinationSide::kUser) + "\"\n";
  y += "    password: \"" + std::string(DestinationSide::kPassword) + "\"\n";
  // Enough retries to outlast a gateway restart under the sanitizers on a
  // loaded machine (about 45 s of back-off).
  y += "  buffer_size: 1024\n  retry_attempts: 50\n  start_retry_delay: 10\n  max_retry_delay: 1000\n";
  y += "  log_type: \"console\"\n  log_level: \"info\"\n";
  config_ = dir_.Write("destination.yaml", y);
}

bool DestinationRunner::Start(std::string* why, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"--config", config_};
  argv.insert(argv.end(), args.begin(), args.end());
  // The HTTP server listens before this line is written.
  if (!Launch(argv, "Started Korvel gRPC destination", why)) return false;
  http_port_ = BoundPort("HTTP API server listening at ", why);
  // A zero port means no port was read, so the start fails.
  if (http_port_ == 0) return false;
  httplib::Client c("127.0.0.1", http_port_);
  // Any HTTP status counts as an answer; only a request that gets no response at all fails the
  // start.
  if (!c.Get("/api/v1/status")) {
    *why = "the destination's HTTP server does not answer\n" + Output();
    return false;
  }
  return true;
}

int DestinationRunner::Post(const std::string& path) const {
  httplib::Client c("127.0.0.1", http_port_);
  auto r = c.Post(path);
  // -1 stands for no response at all, which is distinct from every HTTP status.
  return r ? r->status : -1;
}

std::optional<std::string> DestinationRunner::Get(const std::string& path) const {
  httplib::Client c("127.0.0.1", http_port_);
  auto r = c.Get(path);
  if (!r || r->status != 200) return std::nullopt;
  return r->body;
}

}  // namespace gxr::testsupport
