#pragma once
// GatewayRunner: the gateway program as a process. Its gRPC port is a
// HeldPort of the runner, so that the destination's configuration and the
// readers keep one address across the gateway's restarts.

#include <string>
#include <vector>

#include "tests/e2e/program_runner.h"
#include "tests/support/held_port.h"

namespace gxr::testsupport {

// The gateway program (path in GXR_GATEWAY_BIN) serving `instances`.
class GatewayRunner : public ProgramRunner {
 public:
  GatewayRunner(const testsupport::TempDir& dir, std::vector<std::string> instances);
  // Starts the process and waits until it listens.
  bool Start(std::string* why);
  // The same for every start.
  std::string GrpcAddress() const { return "127.0.0.1:" + std::to_string(GrpcPort()); }
  int GrpcPort() const { return grpc_.port(); }
  // The control API's port of the current start.
  int HttpPort() const { return http_port_; }

 private:
  const std::vector<std::string> instances_;
  const testsupport::HeldPort grpc_;
  int http_port_ = 0;
  std::string config_;
};

}  // namespace gxr::testsupport
