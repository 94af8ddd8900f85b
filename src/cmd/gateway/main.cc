// The gateway program: loads its configuration, serves gxr.Gateway over
// gRPC and the control API over HTTP, and lives in the signal loop.
//
// Threads: the main thread loads the configuration and then waits for
// signals (every reload runs on it); the serving thread (run) owns the
// Gateway and the gRPC server. SIGTERM ends the process at once with status
// 0, nothing drained; SIGHUP reloads the configuration.

#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "connector/extensions.h"
#include "log/logger.h"
#include "log/std_log.h"
#include "src/cmd/internal/frame.h"
#include "src/cmd/internal/signal_queue.h"
#include "src/internal/api_server/api_server.h"
#include "src/internal/config/config.h"
#include "src/internal/config/logger_setup.h"
#include "src/internal/gateway/gateway.h"
#include "src/internal/gateway/http_api.h"
#include "src/internal/gateway/listener.h"
#include "src/internal/gateway/metrics/metrics.h"
#include "src/internal/metrics/metrics.h"
#include "src/internal/reporter/reporter.h"

#ifndef GXR_VERSION
#define GXR_VERSION "dev"
#endif

namespace gxr::cmd {
namespace {

constexpr char kVersion[] = GXR_VERSION;

// Loads (or reloads) the configuration and everything that hangs on it;
// ends the process on a configuration error.
void LoadConfig() {
  LoadProgramConfig(
      "gateway", [](const config::Config& c) { return FrameOf(*c.Gateway); }, gateway::API().Handler(),
      [] { gateway::metrics::M(); });
}

// The serving thread: the Gateway and its gRPC server, until `root` ends.
void run(const Context& root) {
  log::L().Debug("run start");
  reporter::R().Start(root);

  const config::Endpoint endpoint = config::Current()->Gateway->GrpcServer.value_or(config::Endpoint{});
  auto listener = gateway::Listener::Listen(endpoint.Host, endpoint.Port);
  if (!listener.ok()) log::L().Fatal("Listen", log::Err(listener.error()));
  // The listener outlives every call: the server has ended them before run
  // returns.
  gateway::Listener* const connections = listener->get();
  gateway::GatewayDeps deps;
  deps.peer_address = [connections](const std::string& peer) { return connections->PeerAddress(peer); };
  deps.close_connection = [connections](const std::string& peer) { return connections->CloseConnection(peer); };

  // Shared with the control API, which may still be answering a request
  // when run clears it.
  auto gw = std::make_shared<gateway::Gateway>(root, std::move(deps));
  gateway::API().SetGateway(gw);

  grpc::ServerBuilder builder;
  gateway::SetMessageLimits(builder);
  gateway::Listener::BoundConnections(builder);
  builder.RegisterService(gw.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) log::L().Fatal("Server", log::String("error", "the gRPC server did not start"));
  (*listener)->Serve(*server);
  log::L().Info("Korvel gRPC gateway listening at " + endpoint.Host + ":" + std::to_string((*listener)->port()));

  root.WaitDone();
  // The documented order: end the calls, stop gRPC, then drop the Gateway.
  gateway::API().SetGateway(nullptr);
  gw->Shutdown();
  (*listener)->Stop();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->Wait();
  server.reset();
  reporter::R().Stop();
  log::L().Debug("run done");
}

// The signal loop of the main thread; returns only when `root` ends.
void signalProcess(const Context& root, const CancelSource& cancel, SignalQueue& signals) {
  for (;;) {
    Result<std::optional<int>> sig = signals.Next(root);
    if (!sig.ok()) log::Std().Fatalf("signals: {}", sig.error().ToString());
    if (!sig->has_value()) return;
    log::L().Debug("signalProcess started");
    switch (**sig) {
      case SIGTERM:
        log::L().Warn("Got SIGTERM, exiting.");
        cancel.Cancel();
        Exit(0);
      case SIGHUP:
        LoadConfig();
        log::L().Warn("Got SIGHUP, config reloaded.");
        break;
      default:
        break;
    }
    log::L().Debug("signalProcess done");
  }
}

}  // namespace
}  // namespace gxr::cmd

int main() {
  using namespace gxr;
  // Before any thread exists, so that every thread inherits the mask.
  cmd::SignalQueue signals({SIGTERM, SIGHUP});
  log::Std().Print("Initiating Korvel gRPC gateway");
  korvel::RegisterExtensions();
  cmd::LoadConfig();
  log::L().Infof("Started Korvel gRPC gateway version {}", cmd::kVersion);

  CancelSource root;
  std::jthread serving([&root] { cmd::run(root.ctx()); });
  cmd::signalProcess(root.ctx(), root, signals);
  cmd::Exit(1);
}
