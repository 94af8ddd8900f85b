#pragma once
// ProgramRunner: a program under test run as a child process, started again
// after a kill, with one output file per start; the base of the gateway and
// destination runners.
//
// Ports: a program is given port 0 wherever nobody needs the address to
// outlive one start, and each start's bound port is read from its output.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace gxr::testsupport {

// A program under test as a process that is killed and started again, with
// one output file per start.
class ProgramRunner {
 public:
  // SIGKILL, and the exit reaped.
  void Kill();
  // The exit status once the process ended, nullopt while it runs.
  std::optional<int> Exited(std::chrono::milliseconds wait);
  // Waits until this start's output holds `text` `count` times.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds timeout, size_t count = 1) const;
  // The end of this start's output, for failure messages.
  std::string Output() const;

 protected:
  // `name` names the output files; the program's path is in the
  // environment variable `bin_env`.
  ProgramRunner(const testsupport::TempDir& dir, std::string name, std::string bin_env);
  // Starts the program with `args` and waits until its output holds
  // `ready`; false (with the output in `why`) when it does not.
  bool Launch(const std::vector<std::string>& args, const std::string& ready, std::string* why);
  // The port this start reports after `text` ("... listening at HOST:PORT");
  // 0 (with the output in `why`) when it reports none.
  int BoundPort(const std::string& text, std::string* why) const;

  const testsupport::TempDir& dir_;

 private:
  const std::string name_;
  const std::string bin_env_;
  std::string log_;
  int starts_ = 0;
  std::unique_ptr<testsupport::ChildProcess> proc_;
};

}  // namespace gxr::testsupport
