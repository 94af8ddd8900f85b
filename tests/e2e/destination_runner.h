#pragma once
// DestinationRunner: the destination program as a process, and requests to
// its control API.

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/program_runner.h"

namespace gxr::testsupport {

// The destination program (path in GXR_DESTINATION_BIN) between the gateway
// at `gateway_port` and the router of the destination cluster.
class DestinationRunner : public ProgramRunner {
 public:
  DestinationRunner(const testsupport::TempDir& dir, int gateway_port, const std::string& router);
  // Starts the process with `args` after the configuration and waits until
  // its HTTP server answers.
  bool Start(std::string* why, const std::vector<std::string>& args = {});
  // POST to the control API; the HTTP status, -1 without an answer.
  int Post(const std::string& path) const;
  // GET from the control API: the body of a 200 answer, nullopt otherwise.
  std::optional<std::string> Get(const std::string& path) const;
  // The control API's port of the current start.
  int HttpPort() const { return http_port_; }

 private:
  int http_port_ = 0;  // the current start's
  std::string config_;
};

}  // namespace gxr::testsupport
