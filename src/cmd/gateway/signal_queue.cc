/*
 * Turns blocked process signals into reads from a signalfd, waited on with poll beside an eventfd
 * that the caller's context writes when it ends. The constructor stores its first failing system
 * call in init_, and Next returns that error on every call instead of waiting.
 */
#include "src/cmd/gateway/signal_queue.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace gxr::cmd {

SignalQueue::SignalQueue(std::initializer_list<int> signals) {
  sigemptyset(&set_);
  for (int s : signals) sigaddset(&set_, s);
  // pthread_sigmask returns its error number instead of setting errno, so err is passed on as it
  // is.
  if (int err = pthread_sigmask(SIG_BLOCK, &set_, nullptr); err != 0) {
    init_ = ErrnoError("pthread_sigmask", err);
    return;
  }
  signal_fd_ = signalfd(-1, &set_, SFD_CLOEXEC);
  if (signal_fd_ < 0) {
    init_ = ErrnoError("signalfd", errno);
    return;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) init_ = ErrnoError("eventfd", errno);
}

SignalQueue::~SignalQueue() {
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

Result<std::optional<int>> SignalQueue::Next(const Context& ctx) {
  if (!init_.ok()) return init_.error();
  // The end of the context wakes the poll below through the eventfd.
  std::stop_callback wake(ctx.StopToken(), [this] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  });
  for (;;) {
    // Checked before every poll, so a context that had already ended when the callback was
    // registered, or that ended during the poll, returns nullopt without blocking again.
    if (ctx.Done()) return std::optional<int>();
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      const ssize_t n = read(signal_fd_, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) return std::optional<int>(static_cast<int>(info.ssi_signo));
      // A short read, EINTR or EAGAIN goes back to poll instead of failing.
      if (n < 0 && errno != EINTR && errno != EAGAIN) return ErrnoError("read signalfd", errno);
    }
  }
}

}  // namespace gxr::cmd
