/*
 * Implements contexts over a shared ContextState holding a stop_source, a reason set once, and an
 * effective deadline; the background context has no state. A CancelSource child copies its
 * parent's deadline and ends through a stop_callback on the parent's token, with the parent
 * pointer keeping the parent alive. One process-wide timer thread fires deadlines through weak
 * pointers, so a pending deadline keeps no state alive, and Done and Err also check the clock
 * themselves. Notification is a flag under a mutex with a condition variable.
 */
#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>

namespace gxr {

const Error& ContextCanceled() {
  static const Error kErr(Code::kCancelled, "context canceled");
  return kErr;
}

const Error& ContextDeadlineExceeded() {
  static const Error kErr(Code::kDeadlineExceeded, "context deadline exceeded");
  return kErr;
}

namespace internal {

// The reason a state ended; kNone until the first Finish.
enum Reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };

struct ContextState {
  std::stop_source source;
  std::atomic<int> reason{kNone};
  std::optional<TimePoint> deadline;  // effective: min(own, parent's)
  // Keeps the parent alive while the child listens to it; the parent never
  // refers back to its children, so there is no cycle.
  std::shared_ptr<ContextState> parent;
  std::optional<std::stop_callback<std::function<void()>>> parent_cb;

  // The first reason wins: a cancel after the deadline fired still reports kDeadline. request_stop
  // then runs the registered stop callbacks, including those of children.
  void Finish(int why) {
    int expected = kNone;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }
  int EffectiveReason() const {
    int r = reason.load();
    if (r != kNone) return r;
    if (deadline && Clock::now() >= *deadline) return kDeadline;
    return kNone;
  }
};

namespace {

// Fires the deadlines of contexts: one process-wide thread, started on the
// first deadline and joined at process exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  // The thread starts lazily under mu_. It sleeps until the front entry, so it is woken only when
  // the new entry becomes the earliest.
  void Add(TimePoint at, const std::shared_ptr<ContextState>& s) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    bool earliest = pending_.empty() || at < pending_.begin()->first;
    pending_.emplace(at, s);
    if (earliest) cv_.notify_all();
  }
  ~DeadlineTimer() {
    thread_.request_stop();
    cv_.notify_all();
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(lock, st, [&] { return !pending_.empty(); });
        continue;
      }
      auto at = pending_.begin()->first;
      if (Clock::now() < at) {
        // Wake early when an earlier deadline is added.
        cv_.wait_until(lock, st, at, [&] { return pending_.begin()->first < at; });
        continue;
      }
      auto weak = pending_.begin()->second;
      pending_.erase(pending_.begin());
      // Released before Finish, since request_stop runs callbacks that may create contexts with
      // deadlines and so call Add, which takes mu_.
      lock.unlock();
      // A state already destroyed has nothing left to end.
      if (auto s = weak.lock()) s->Finish(kDeadline);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<TimePoint, std::weak_ptr<ContextState>> pending_;  // guarded by mu_
  std::jthread thread_;                                             // last: joined first
};

}  // namespace
}  // namespace internal

using internal::ContextState;

Context::Context() = default;

bool Context::Done() const { return state_ && state_->EffectiveReason() != internal::kNone; }

Status Context::Err() const {
  if (!state_) return OkStatus();
  switch (state_->EffectiveReason()) {
    case internal::kCanceled: return ContextCanceled();
    case internal::kDeadline: return ContextDeadlineExceeded();
    default: return OkStatus();
  }
}

std::optional<TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

// Clamped: a deadline passed 2 s ago gives zero, not minus 2 s.
std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

std::stop_token Context::StopToken() const {
  if (!state_) return std::stop_token();
  return state_->source.get_token();
}

// The background token has no stop state, so fn never runs for it.
std::unique_ptr<Context::CancelCallback> Context::OnCancel(std::function<void()> fn) const {
  return std::make_unique<CancelCallback>(StopToken(), std::move(fn));
}

// Nothing notifies the local cv and the predicate is always false, so the wait ends only at now+d,
// the deadline or the stop; Err then tells which.
Status Context::SleepFor(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitUntil(cv, lock, Clock::now() + d, [] { return false; });
  return Err();
}

void Context::WaitDone() const {
  if (!state_) {
    // The background context never ends; waiting on it is a bug.
    std::abort();
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!Done()) Wait(cv, lock, [] { return false; });
}

CancelSource::CancelSource(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  if (parent.state_) {
    s->deadline = parent.state_->deadline;
    s->parent = parent.state_;
    ContextState* raw = s.get();
    ContextState* p = parent.state_.get();
    // raw stays valid because the callback lives in that state, and p is kept alive by s->parent.
    // If the parent has already ended, this runs during emplace and the child starts ended.
    s->parent_cb.emplace(p->source.get_token(), std::function<void()>([raw, p] {
                           int r = p->reason.load();
                           raw->Finish(r == internal::kNone ? internal::kCanceled : r);
                         }));
  }
  ctx_ = Context(std::move(s));
}

CancelSource::CancelSource(const Context& parent, TimePoint deadline) : CancelSource(parent) {
  auto& s = ctx_.state_;
  // The earlier deadline wins: with a parent deadline 10 s away, a request of 5 s gives 5 s, and
  // one of 20 s keeps 10 s.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  // A child that has already ended is not registered.
  if (s->reason.load() == internal::kNone) internal::DeadlineTimer::Get().Add(*s->deadline, s);
}

// The context held before is cancelled first. other is left with the background context, so its
// destructor cancels nothing.
CancelSource& CancelSource::operator=(CancelSource&& other) noexcept {
  if (this != &other) {
    Cancel();
    ctx_ = std::move(other.ctx_);
    other.ctx_ = Context();
  }
  return *this;
}

// A moved-from source holds a null state, so this does nothing for it.
CancelSource::~CancelSource() { Cancel(); }

void CancelSource::Cancel() const {
  if (ctx_.state_) ctx_.state_->Finish(internal::kCanceled);
}

void Notification::Notify() {
  std::lock_guard lock(mu_);
  notified_ = true;
  cv_.notify_all();
}

bool Notification::HasBeenNotified() const {
  std::lock_guard lock(mu_);
  return notified_;
}

bool Notification::WaitForNotification(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return ctx.Wait(cv_, lock, [&] { return notified_; });
}

bool Notification::WaitForNotificationWithTimeout(Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return notified_; });
}

}  // namespace gxr
