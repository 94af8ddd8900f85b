// The destination program: loads its configuration, connects its gateway
// client to the gateway and the destination cluster, starts it, and serves
// the control API and metrics over HTTP.
//
// Threads: the main thread loads the configuration, asks for confirmation of
// a rebootstrap, connects the client and then waits for the end; a signal
// thread, started before the client connects, ends the process at once on
// SIGINT or SIGTERM (status 0, nothing drained), also while the client still
// dials the gateway. SIGHUP keeps its default action.

#include <pthread.h>
#include <sched.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "connector/extensions.h"
#include "log/logger.h"
#include "log/std_log.h"
#include "src/cmd/internal/frame.h"
#include "src/cmd/internal/signal_queue.h"
#include "src/internal/api_server/api_server.h"
#include "src/internal/config/config.h"
#include "src/internal/config/logger_setup.h"
#include "src/internal/destination/client.h"
#include "src/internal/destination/http_api.h"
#include "src/internal/destination/metrics/metrics.h"
#include "src/internal/destination/pusher_factory.h"
#include "src/internal/metrics/metrics.h"
#include "src/internal/reporter/reporter.h"

#ifndef GXR_VERSION
#define GXR_VERSION "dev"
#endif

namespace gxr::cmd {
namespace {

constexpr char kVersion[] = GXR_VERSION;

std::shared_ptr<const config::Config> LoadConfig() {
  return LoadProgramConfig(
      "destination", [](const config::Config& c) { return FrameOf(*c.Destination); },
      destination::API().Handler(), [] { destination::metrics::M(); });
}

// Reads one line holding one word from standard input; the errors are those
// of a one-word scan.
Result<std::string> ReadWord() {
  std::string line;
  if (!std::getline(std::cin, line)) return Error(Code::kInvalidArgument, "EOF");
  std::istringstream in(line);
  std::string word, extra;
  if (!(in >> word)) return Error(Code::kInvalidArgument, "unexpected newline");
  if (in >> extra) return Error(Code::kInvalidArgument, "expected newline");
  return word;
}

// The rebootstrap flag after confirmation: only "Yes" lets it stand, unless
// `force` skips the question.
bool processFlags(const config::Config& cfg) {
  log::L().Debug("processFlags start");
  bool rebootstrap = cfg.rebootstrap;
  if (rebootstrap && !cfg.force) {
    log::Std().Print(
        "Rebootstraping destination cluster. This will wipe all old data from it. Type \"Yes\" to continue: ");
    Result<std::string> answer = ReadWord();
    if (!answer.ok()) {
      log::Std().Print(answer.error().ToString());
      Exit(1);
    }
    rebootstrap = *answer == "Yes";
  }
  log::L().Debug("processFlags done");
  return rebootstrap;
}

// Waits for SIGINT or SIGTERM and ends the process with status 0.
void signalProcess(SignalQueue& signals) {
  for (;;) {
    Result<std::optional<int>> sig = signals.Next(Context());
    if (!sig.ok()) {
      log::L().Log(log::Level::kFatal, "signalProcess", {log::Err(sig.error())});
      Exit(1);
    }
    if (!*sig) continue;
    log::L().Debug("signalProcess started");
    if (**sig == SIGINT || **sig == SIGTERM) {
      log::L().Warn("Got SIGTERM, exiting.");
      Exit(0);
    }
    log::L().Debug("signalProcess done");
  }
}

}  // namespace
}  // namespace gxr::cmd

int main() {
  using namespace gxr;
  // Before any thread exists, so that every thread inherits the mask and the
  // signal thread alone takes these signals.
  cmd::SignalQueue signals({SIGINT, SIGTERM});

  log::Std().Print("Initiating Korvel gRPC destination");
  korvel::RegisterExtensions();
  std::shared_ptr<const config::Config> cfg = cmd::LoadConfig();
  log::L().Info(fmt::format("Started Korvel gRPC destination version {}", cmd::kVersion));
  // From here on SIGINT and SIGTERM end the process, also during the
  // confirmation and while the client dials the gateway. The thread is never
  // joined: the process ends through Exit.
  std::thread signal_thread(cmd::signalProcess, std::ref(signals));
  const bool rebootstrap = cmd::processFlags(*cfg);

  CancelSource root;

  log::L().Debug("run start");
  reporter::R().Start(root.ctx());
  const config::Destination& section = *cfg->Destination;
  destination::ClientOptions options;
  options.pusher_factory = destination::ClusterPusherFactory(section);
  // Lives until the process ends (through Exit, which runs no destructor):
  // the control API may use it at any time.
  auto client = std::make_unique<destination::Client>(root.ctx(), section, std::move(options));
  if (Status s = client->Connect(); !s.ok()) {
    log::L().Log(log::Level::kFatal, "Client.Connect", {log::Err(s.error())});
    cmd::Exit(1);
  }
  // The first start is launched before the control API can send another.
  if (Status s = client->StartAsync(rebootstrap); !s.ok()) {
    log::L().Log(log::Level::kFatal, "Client.start", {log::Err(s.error())});
    cmd::Exit(1);
  }
  destination::API().SetClient(client.get());
  log::L().Debug("run done");

  root.ctx().WaitDone();
  cmd::Exit(1);
}
