/*
 * Runs a program under test as a child process and waits on its output without sleeping. The
 * constructor builds argv and an environment that extends the test's own, sends standard output
 * and error to one appended file, optionally wires standard input to a socket pair, and keeps a
 * pidfd for timed waits. Wait caches the exit status, and Signal and the destructor check it so a
 * reaped pid is never signalled. WaitForText and ListenPort re-read the output file each time
 * inotify reports a change in its folder. TempDir gives each test a scratch folder that is removed
 * with it.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace gxr::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

int PollMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0, so a passed deadline makes poll return at once.
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string ReadAll(const std::string& file) {
  // A file that does not exist yet reads as empty text.
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until `done` holds for the file's whole content, reading it again
// whenever its folder changes; false when `timeout` passes first.
bool WaitForContent(const std::string& file, std::chrono::milliseconds timeout,
                    const std::function<bool(const std::string&)>& done) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const std::string dir = std::filesystem::path(file).parent_path().string();
  // The folder is watched instead of the file, so the file's creation is seen too; without inotify
  // the content is checked once.
  if (fd >= 0) inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  bool found = false;
  for (;;) {
    // Checked after the watch exists, so no write between them is missed.
    if (done(ReadAll(file))) {
      found = true;
      break;
    }
    if (fd < 0 || Clock::now() >= deadline) break;
    pollfd p{fd, POLLIN, 0};
    // On a timeout, poll returns 0 and the loop checks the content one last time before the
    // deadline check ends it.
    if (::poll(&p, 1, PollMillis(deadline)) <= 0) continue;
    char buf[4096];
    // Drains all queued events (the descriptor is non-blocking), since any change only means the
    // file is read again.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  if (fd >= 0) ::close(fd);
  return found;
}

size_t Count(const std::string& all, const std::string& text) {
  size_t n = 0;
  // Counts non-overlapping matches: "aa" occurs twice in "aaaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

// The port of the address "HOST:PORT" that starts at `at`; 0 while the
// address is not written out whole (nothing follows its last digit yet).
int PortAt(const std::string& all, size_t at) {
  size_t end = at;
  auto address_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':' || c == '[' || c == ']' ||
           c == '-';
  };
  while (end < all.size() && address_char(all[end])) ++end;
  if (end == all.size()) return 0;
  // The last colon is taken, so "[::1]:3301" yields 3301.
  const size_t colon = all.rfind(':', end);
  if (colon == std::string::npos || colon < at || colon + 1 == end) return 0;
  int port = 0;
  for (size_t i = colon + 1; i < end; ++i) {
    // Stops before `port` can overflow on a long run of digits.
    if (!std::isdigit(static_cast<unsigned char>(all[i])) || port > 65535) return 0;
    port = port * 10 + (all[i] - '0');
  }
  return port <= 65535 ? port : 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& output_file, const std::vector<std::string>& env, Input input) {
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into `argv_s` and `env_s`, which live until posix_spawn has copied them.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the output of earlier runs written to the same file.
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Standard error becomes a copy of the new standard output, so both streams share one file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The "pipe" is a socket pair, so that a write after the child's end
  // fails instead of raising SIGPIPE in the test.
  int pipe_fds[2] = {-1, -1};
  if (input == Input::kPipe && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe_fds) == 0) {
    // dup2 clears close-on-exec on the child's copy only.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  }
  // The child starts with no signal blocked, whatever the test thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data()) == 0) {
    pid_ = pid;
    // When the pidfd can't be opened, Wait waits in waitpid without a timeout.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the child's end is closed, so the child sees end of input once CloseInput
  // closes the test's end.
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  input_ = pipe_fds[1];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  CloseInput();
}

void ChildProcess::Signal(int sig) {
  // Only before the exit is reaped, since after that the pid may belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool ChildProcess::WriteInput(std::string_view text) {
  while (!text.empty() && input_ >= 0) {
    // MSG_NOSIGNAL makes a write to an ended child fail with an error instead of a signal.
    const ssize_t n = ::send(input_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Returns false on a closed peer or another error; partial sends loop until all is written.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return text.empty();
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    // The pidfd turns readable when the child exits, so the waitpid below returns without
    // blocking.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  }
  int st = 0;
  if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
  // A child killed by SIGKILL (9) reports 137; later calls return this cached value.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

size_t CountText(const std::string& file, const std::string& text) { return Count(ReadAll(file), text); }

bool WaitForText(const std::string& file, const std::string& text, std::chrono::milliseconds timeout,
                 size_t count) {
  return WaitForContent(file, timeout, [&](const std::string& all) { return Count(all, text) >= count; });
}

int ListenPort(const std::string& file, const std::string& text, std::chrono::milliseconds timeout, size_t nth) {
  int port = 0;
  WaitForContent(file, timeout, [&](const std::string& all) {
    size_t at = std::string::npos;
    for (size_t n = 0; n < nth; ++n) {
      // Each search starts after the previous match, so `nth` 2 finds the second occurrence.
      at = all.find(text, at == std::string::npos ? 0 : at + text.size());
      if (at == std::string::npos) return false;
    }
    port = PortAt(all, at + text.size());
    // A zero port keeps waiting, so a partly written address is read again after the next change.
    return port != 0;
  });
  return port;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gxr-test-XXXXXX").string();
  // mkdtemp fills in the X's in place; on failure `path_` stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = path_ + "/" + name;
  // Truncates, so writing the same name again replaces its content.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

}  // namespace gxr::testsupport
