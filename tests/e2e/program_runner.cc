/*
 * Runs a program under test as a child process whose binary path comes from an environment
 * variable, and watches its log for readiness, bound ports and exit. Each Launch opens a fresh log
 * numbered by the start count, and every later read through BoundPort, WaitOutput or Output looks
 * only at the current start's log.
 */
#include "tests/e2e/program_runner.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace gxr::testsupport {
namespace {

using namespace std::chrono_literals;

// Bounds a program's start (sanitized, on a loaded machine) and each wait for
// its output.
constexpr auto kCallWait = 180s;

}  // namespace

ProgramRunner::ProgramRunner(const testsupport::TempDir& dir, std::string name, std::string bin_env)
    : dir_(dir), name_(std::move(name)), bin_env_(std::move(bin_env)) {}

// Fails without starting anything when the variable is unset; the previous process object is
// released first.
bool ProgramRunner::Launch(const std::vector<std::string>& args, const std::string& ready, std::string* why) {
  const char* bin = std::getenv(bin_env_.c_str());
  if (bin == nullptr) {
    *why = bin_env_ + " is not set";
    return false;
  }
  proc_.reset();
  log_ = dir_.path() + "/" + name_ + "-" + std::to_string(++starts_) + ".log";
  proc_ = std::make_unique<testsupport::ChildProcess>(bin, args, log_);
  if (!testsupport::WaitForText(log_, ready, kCallWait)) {
    *why = "the " + name_ + " does not start\n" + Output();
    return false;
  }
  return true;
}

int ProgramRunner::BoundPort(const std::string& text, std::string* why) const {
  const int port = testsupport::ListenPort(log_, text, kCallWait);
  if (port == 0) *why = "the " + name_ + " reports no \"" + text + "\"\n" + Output();
  return port;
}

// Does nothing before the first Launch; otherwise sends SIGKILL and waits for the exit for up to
// kCallWait.
void ProgramRunner::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait(kCallWait);
}

std::optional<int> ProgramRunner::Exited(std::chrono::milliseconds wait) {
  if (!proc_) return std::nullopt;
  return proc_->Wait(wait);
}

bool ProgramRunner::WaitOutput(const std::string& text, std::chrono::milliseconds timeout, size_t count) const {
  return testsupport::WaitForText(log_, text, timeout, count);
}

std::string ProgramRunner::Output() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  // A log longer than 20000 bytes keeps only its first and last 10000, so a 30000-byte log drops
  // its middle 10000.
  if (all.size() > 20000) all = all.substr(0, 10000) + "\n...\n" + all.substr(all.size() - 10000);
  return name_ + " output (start " + std::to_string(starts_) + "):\n" + all;
}

}  // namespace gxr::testsupport
