#pragma once
// Context: cancellation and deadlines, passed by const reference to every call
// that can block.
//
// A Context is a cheap, copyable view of shared state. The background context
// never ends. A CancelSource owns a child context: the child ends when the
// source is cancelled or destroyed, when its deadline passes, or when its
// parent ends, whichever comes first. Operations take Contexts; owners hold
// CancelSources.
//
//   CancelSource src = CancelSource::WithTimeout(parent, 5s);
//   auto r = conn.Read(src.ctx(), buf);   // gives up when src.ctx() ends
//
// Waiting: Context::Wait waits on a std::condition_variable_any until a
// predicate holds or the context ends (cancel or deadline), so any component
// can wait for its own event and for "done" together. OnCancel registers a
// callback that runs once when the context ends (also on its deadline), e.g.
// to shutdown() a socket that another thread is blocked on; destroying the
// returned registration waits for a running callback.
//
// Thread-safety: all methods are thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/result.h"

namespace gxr {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The error of a context that was cancelled: "context canceled". Returned by
// copy, so callers may test it with Error::Is.
const Error& ContextCanceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& ContextDeadlineExceeded();

namespace internal {
struct ContextState;
}

class Context {
 public:
  using CancelCallback = std::stop_callback<std::function<void()>>;

  // The background context: never ends, has no deadline.
  Context();
  static Context Background() { return Context(); }

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Ok while not done; afterwards ContextCanceled() or ContextDeadlineExceeded().
  Status Err() const;
  // The effective deadline (the earliest of this context's and its parents').
  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline, or nullopt without one (never negative).
  std::optional<Duration> Remaining() const;
  // Requested when the context ends (cancel, parent end or deadline).
  std::stop_token StopToken() const;

  // Registers `fn` to run once when the context ends (at once, on this
  // thread, if it already has). The callback is unregistered when the
  // returned object is destroyed; destruction waits for a running callback.
  [[nodiscard]] std::unique_ptr<CancelCallback> OnCancel(std::function<void()> fn) const;

  // Waits on `cv` (with `lock` held) until `pred()` is true or the context
  // ends. Returns pred(). Notifiers of `cv` must notify under the same mutex
  // or after changing the predicate's state under it.
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    auto token = StopToken();
    if (auto d = Deadline()) return cv.wait_until(lock, token, *d, std::move(pred));
    return cv.wait(lock, token, std::move(pred));
  }

  // As Wait, but also gives up at `until` (whichever comes first).
  template <class Lock, class Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lock, TimePoint until, Pred pred) const {
    auto token = StopToken();
    if (auto d = Deadline(); d && *d < until) until = *d;
    return cv.wait_until(lock, token, until, std::move(pred));
  }

  // Blocks for `d` or until the context ends. Returns Ok after the full
  // sleep, the context's error when it ended first.
  Status SleepFor(Duration d) const;

  // Blocks until the context ends.
  void WaitDone() const;

 private:
  friend class CancelSource;
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;  // null for background
};

// Owner of a cancellable child context. Destroying the source cancels it.
// Movable, not copyable.
class CancelSource {
 public:
  explicit CancelSource(const Context& parent = Context());
  CancelSource(const Context& parent, TimePoint deadline);
  static CancelSource WithTimeout(const Context& parent, Duration timeout) {
    return CancelSource(parent, Clock::now() + timeout);
  }
  CancelSource(CancelSource&&) noexcept = default;
  CancelSource& operator=(CancelSource&& other) noexcept;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;
  ~CancelSource();

  const Context& ctx() const { return ctx_; }
  // Ends the context with ContextCanceled() (no effect once ended).
  void Cancel() const;

 private:
  Context ctx_;
};

// A one-shot event. Notify once; any number of waiters.
class Notification {
 public:
  void Notify();
  bool HasBeenNotified() const;
  // Waits for the notification or the context's end; true when notified.
  bool WaitForNotification(const Context& ctx = Context()) const;
  // Waits at most `timeout`; true when notified.
  bool WaitForNotificationWithTimeout(Duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool notified_ = false;  // guarded by mu_
};

}  // namespace gxr
