#pragma once
// SignalQueue: delivery of chosen process signals to one waiting thread.
//
// The constructor blocks the signals in the calling thread, so it must run
// on the main thread before any other thread starts: threads inherit the
// mask, and the signals then wait, pending, for Next instead of running
// their default action on some thread. Signals not named keep their default
// action. A signal that arrives again before Next takes it is delivered
// once (pending signals do not queue up), like a queue of capacity 1.
//
// Ownership: owns a signalfd and an eventfd, closed by the destructor (the
// signals stay blocked). Thread-safety: Next runs on one thread at a time;
// the context passed to it may be cancelled from any thread.

#include <csignal>
#include <initializer_list>
#include <optional>

#include "base/context.h"
#include "base/result.h"

namespace gxr::cmd {

class SignalQueue {
 public:
  // Blocks `signals` in the calling thread and subscribes to them. A failure
  // of the system calls is a broken environment; it is returned by Next.
  explicit SignalQueue(std::initializer_list<int> signals);
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Waits for the next signal; nullopt once `ctx` has ended. Errors of the
  // system calls are returned.
  Result<std::optional<int>> Next(const Context& ctx);

 private:
  sigset_t set_{};
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // written when the context of a Next ends
  Status init_;
};

}  // namespace gxr::cmd
