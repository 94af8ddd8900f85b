/*
 * Writes a gateway configuration whose gRPC port is the runner's held port and whose HTTP port is
 * chosen at start, listing each source instance with fixed credentials, then launches the program
 * with it. The file is written once, so each later Start reuses the same configuration and gRPC
 * address.
 */
#include "tests/e2e/gateway_runner.h"

#include <utility>

namespace gxr::testsupport {

GatewayRunner::GatewayRunner(const testsupport::TempDir& dir, std::vector<std::string> instances)
    : ProgramRunner(dir, "gateway", "GXR_GATEWAY_BIN"), instances_(std::move(instances)) {
  std::string y = "gateway:\n";
  y += "  grpc_server:\n    host: 127.0.0.1\n    port: " + std::to_string(GrpcPort()) + "\n";
  y += "  http_server:\n    host: 127.0.0.1\n    port: 0\n";
  y += "  metrics_enabled: false\n  log_level: info\n";
  y += "  retry_attempts: 20\n  start_retry_delay: 10\n  max_retry_delay: 100\n";
  y += "  stream_instances:\n";
  for (const std::string& uri : instances_) {
    y += "    - uri: \"" + uri + "\"\n      user: test\n      password: test-secret\n";
  }
  config_ = dir_.Write("gateway.yaml", y);
}

bool GatewayRunner::Start(std::string* why) {
  if (!Launch({"--config", config_}, "Korvel gRPC gateway listening at", why)) return false;
  // The HTTP server listens before the gRPC server starts.
  http_port_ = BoundPort("HTTP API server listening at ", why);
  // A zero port means none was read from the output, so the start fails.
  return http_port_ != 0;
}

}  // namespace gxr::testsupport
