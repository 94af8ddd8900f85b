#pragma once
// ChildProcess: a program under test run as a real process, and helpers to
// wait on what it writes, without sleeping.
//
//   ChildProcess p(bin, {"--config", path}, dir + "/out.log");   // port: 0
//   int port = ListenPort(dir + "/out.log", "listening at ", 20s);
//   p.Signal(SIGTERM);
//   EXPECT_EQ(p.Wait(20s), std::optional<int>(0));
//
// Standard output and standard error both go to the given file; standard
// input is the test's own, or with Input::kPipe a stream that the test
// writes to (WriteInput) and closes (CloseInput). Waiting for the exit uses a
// pidfd, waiting for text uses inotify on the file's folder.
//
// Ownership: the object owns the child: its destructor kills a child that
// is still running (SIGKILL) and reaps it. Thread-safety: one thread uses
// an object at a time.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gxr::testsupport {

class ChildProcess {
 public:
  enum class Input { kInherited, kPipe };

  // Starts `program` with `args` (after the program name); its output is
  // appended to `output_file`. `env` entries ("NAME=value") are added to
  // the test's own environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& output_file, const std::vector<std::string>& env = {},
               Input input = Input::kInherited);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // With Input::kPipe: writes `text` to the child's standard input (false
  // when not all of it was written), and closes it (the child reads its
  // end). Idempotent.
  bool WriteInput(std::string_view text);
  void CloseInput();
  // The exit status once the child has ended (128 + the signal number for
  // a child ended by a signal); nullopt when `timeout` passed first.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;  // the test's end of the input pipe
  std::optional<int> status_;
};

// Waits until the file contains `text` at least `count` times; false when
// `timeout` passes first.
bool WaitForText(const std::string& file, const std::string& text, std::chrono::milliseconds timeout,
                 size_t count = 1);
// The number of times `text` occurs in the file.
size_t CountText(const std::string& file, const std::string& text);

// The port a program reports it listens on: waits until the file holds
// `text` `nth` times, each followed by an address "HOST:PORT" written out
// whole, and returns the port of the `nth`; 0 when `timeout` passes first.
// Programs under test are given port 0 and read back this way, so no port
// is picked ahead and lost to a neighbour; a port that must survive the
// program's restart is a HeldPort (held_port.h).
int ListenPort(const std::string& file, const std::string& text, std::chrono::milliseconds timeout,
               size_t nth = 1);

// A new empty folder under the system's temporary folder; removed by the
// destructor with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` in the folder; returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace gxr::testsupport
