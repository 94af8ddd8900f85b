#include "connector/future.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/ring.h"
#include "base/spin.h"

namespace gxr::korvel {
namespace {

// How long a waiter polls before it sleeps: first with the CPU's pause hint,
// then yielding its time slice to other runnable threads (such as the
// connection's reader) between polls.
constexpr auto kSpinPause = std::chrono::microseconds(2);
constexpr auto kSpinTotal = std::chrono::microseconds(10);
// After kMissesBeforeBrief waits in a row that the full poll did not catch,
// a thread polls for kSpinBrief only (retrying the full poll now and then).
constexpr auto kSpinBrief = std::chrono::microseconds(1);
constexpr uint32_t kMissesBeforeBrief = 4;
constexpr uint32_t kRetryEvery = 16;

// A sleeping waiter re-checks its future after each slice, the first
// kFirstSlice long, each next one twice as long up to kMaxSlice. This only
// bounds the delay of a relayed wake-up that lost a race; completions wake
// sleepers directly or through the relay.
constexpr auto kFirstSlice = std::chrono::milliseconds(2);
constexpr auto kMaxSlice = std::chrono::milliseconds(64);
Duration NextSlice(Duration slice) { return std::min<Duration>(2 * slice, kMaxSlice); }

// Set by tests: waiters sleep until woken, without slices.
std::atomic<bool> g_self_wake_disabled{false};

// Futures completed with their waiters asleep, waiting to be woken (see
// Future::SetResponseRelayed). Process-wide, because the woken threads of any
// connection help: a waiter may outlive its connection.
class WakeRelay {
 public:
  void Push(std::shared_ptr<Future> f) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(f));
    size_.store(items_.size(), std::memory_order_relaxed);
  }
  // Moves up to `n` (at most kMaxTake) oldest futures into `out`; returns
  // how many.
  size_t Take(size_t n, std::shared_ptr<Future>* out) {
    if (size_.load(std::memory_order_relaxed) == 0) return 0;
    std::lock_guard lock(mu_);
    size_t k = 0;
    while (k < n && !items_.empty()) {
      out[k++] = std::move(items_.front());
      items_.pop_front();
    }
    size_.store(items_.size(), std::memory_order_relaxed);
    return k;
  }
  static constexpr size_t kMaxTake = 4;

 private:
  std::mutex mu_;
  Ring<std::shared_ptr<Future>> items_;  // guarded by mu_
  std::atomic<size_t> size_{0};                // mirrors items_.size()
};

WakeRelay& Relay() {
  static WakeRelay relay;
  return relay;
}

}  // namespace

std::shared_ptr<Future> Future::Failed(gxr::Error err) {
  auto f = std::make_shared<Future>(0);
  f->done_ = true;
  f->done_flag_.store(true, std::memory_order_release);
  f->err_ = std::move(err);
  return f;
}

bool Future::SpinUntilDone() const {
  // A thread whose recent waits all ended asleep (many callers sharing few
  // processors, or a slow server) polls only briefly, and only every
  // kRetryEvery-th wait at full length, so that it does not take processor
  // time from the threads that produce its answer.
  thread_local uint32_t misses = 0;
  thread_local uint32_t waits = 0;
  const bool brief = misses >= kMissesBeforeBrief && ++waits % kRetryEvery != 0;
  const Duration total = brief ? Duration(kSpinBrief) : Duration(kSpinTotal);
  const bool done = SpinFor(total);
  misses = done ? 0 : std::min(misses + 1, kMissesBeforeBrief);
  return done;
}

bool Future::SpinFor(Duration total) const {
  const TimePoint start = Clock::now();
  for (;;) {
    if (SpinUntil([&] { return done_flag_.load(std::memory_order_acquire); }, 32)) return true;
    const Duration spent = Clock::now() - start;
    if (spent >= total) return done_flag_.load(std::memory_order_acquire);
    if (spent >= kSpinPause) std::this_thread::yield();
  }
}

bool Future::Wait(const Context& ctx) const {
  if (done_flag_.load(std::memory_order_acquire)) return true;
  bool done = !ctx.Done() && SpinUntilDone();
  if (!done) {
    std::unique_lock lock(mu_);
    ++waiters_;
    const auto is_done = [&] { return done_; };
    for (Duration slice = kFirstSlice;; slice = NextSlice(slice)) {
      if (g_self_wake_disabled.load(std::memory_order_relaxed)) {
        done = ctx.Wait(cv_, lock, is_done);
      } else {
        done = ctx.WaitUntil(cv_, lock, Clock::now() + slice, is_done);
      }
      if (done || ctx.Done()) break;
    }
    --waiters_;
  }
  // On its way out every waiter passes two relayed wake-ups on.
  WakeRelayed(2);
  return done;
}

void Future::WakeRelayed(size_t n) {
  std::shared_ptr<Future> taken[WakeRelay::kMaxTake];
  const size_t k = Relay().Take(std::min(n, WakeRelay::kMaxTake), taken);
  // done_ was set under mu_ before the future was relayed, so a waiter either
  // saw it or sleeps on cv_ already: a notify without the lock reaches it.
  for (size_t i = 0; i < k; ++i) taken[i]->cv_.notify_all();
}

bool Future::IsDone() const {
  // done_flag_ is set under mu_ together with done_ and never cleared.
  return done_flag_.load(std::memory_order_acquire);
}

void Future::DisableSelfWakeForTest(bool disabled) { g_self_wake_disabled.store(disabled); }

uint32_t Future::WaitersForTest() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

Result<std::shared_ptr<const Response>> Future::DecodedLocked() {
  // Decoded once, under the lock, before anyone gets the answer: whoever
  // holds it may read it while others call Get or walk iterators.
  GXR_RETURN_IF_ERROR(resp_->decodeBodyOnce());
  return std::shared_ptr<const Response>(resp_);
}

Result<std::shared_ptr<const Response>> Future::Get() {
  Wait();
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  return DecodedLocked();
}

Status Future::GetTyped(const DataDecoder& decode) {
  Wait();
  std::shared_ptr<const Response> resp;
  {
    std::lock_guard lock(mu_);
    if (err_) return *err_;
    resp = resp_;
  }
  // A typed decoding only reads the frame, so it needs no lock.
  return resp->decodeBodyTyped(decode);
}

Status Future::GetTyped(const DataDecoder& decode, SQLInfo* info, std::vector<ColumnMetaData>* meta) {
  Wait();
  std::shared_ptr<const Response> resp;
  {
    std::lock_guard lock(mu_);
    if (err_) return *err_;
    resp = resp_;
  }
  TypedBody typed;
  Status st = resp->decodeBodyTyped(decode, &typed);
  *info = std::move(typed.sql_info);
  *meta = std::move(typed.meta_data);
  return st;
}

const Notification& Future::WaitChan() {
  std::lock_guard lock(mu_);
  if (!done_note_) {
    done_note_ = std::make_unique<Notification>();
    if (done_) done_note_->Notify();
  }
  return *done_note_;
}

Status Future::Err() {
  Wait();
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  return OkStatus();
}

TimeoutResponseIterator Future::GetIterator() {
  // The iterator keeps the future alive; the caller holds it by shared_ptr.
  return TimeoutResponseIterator(shared_from_this());
}

// Completions notify after releasing mu_, so that a woken waiter does not at
// once block on the lock still held by the completing thread. A waiter counts
// itself in waiters_ under mu_ before it sleeps, so a completion that finds
// no waiter there cannot miss one: a later waiter sees done_ under mu_.

void Future::AppendPush(std::shared_ptr<Response> push) {
  uint32_t waiters = 0;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    push->code = kCodePush;
    pushes_.push_back(std::move(push));
    waiters = waiters_;
  }
  WakeWaiters(waiters);
}

bool Future::Complete(std::shared_ptr<Response> resp, std::optional<gxr::Error> err, uint32_t& waiters) {
  std::lock_guard lock(mu_);
  if (done_) return false;
  resp_ = std::move(resp);
  err_ = std::move(err);
  done_ = true;
  done_flag_.store(true, std::memory_order_release);
  waiters = waiters_;
  // Under mu_, so that WaitChan cannot make the signal in between; its
  // waiters never take mu_.
  if (done_note_) done_note_->Notify();
  return true;
}

void Future::SetResponse(std::shared_ptr<Response> resp) {
  uint32_t waiters = 0;
  if (Complete(std::move(resp), std::nullopt, waiters)) WakeWaiters(waiters);
}

void Future::SetError(gxr::Error err) {
  uint32_t waiters = 0;
  if (Complete(nullptr, std::move(err), waiters)) WakeWaiters(waiters);
}

void Future::SetResponseRelayed(std::shared_ptr<Response> resp) {
  uint32_t waiters = 0;
  if (Complete(std::move(resp), std::nullopt, waiters) && waiters > 0) Relay().Push(shared_from_this());
}

bool TimeoutResponseIterator::Next() {
  if (done_ || err_ || !fut_) {
    resp_ = nullptr;
    return false;
  }
  std::shared_ptr<Response> taken;
  bool is_final = false;
  {
    std::unique_lock lock(fut_->mu_);
    const TimePoint until = Clock::now() + timeout_;
    for (;;) {
      if (cur_pos_ < fut_->pushes_.size()) {
        taken = fut_->pushes_[cur_pos_];
      } else if (fut_->done_ && fut_->resp_) {
        taken = fut_->resp_;
        is_final = true;
      }
      if (fut_->err_) err_ = fut_->err_;
      if (timeout_ == Duration::zero() || taken || err_) break;
      const size_t seen = fut_->pushes_.size();
      ++fut_->waiters_;
      bool more = false;
      for (Duration slice = kFirstSlice;; slice = NextSlice(slice)) {
        more = fut_->cv_.wait_until(lock, std::min(until, Clock::now() + slice),
                                    [&] { return fut_->done_ || fut_->pushes_.size() > seen; });
        if (more || Clock::now() >= until) break;
      }
      --fut_->waiters_;
      Future::WakeRelayed(2);
      if (!more) break;
    }
    if (!taken) {
      resp_ = nullptr;
      return false;
    }
    // Decoded once, under the future's lock, like Get: an element handed
    // out is never decoded again, so its holders may read it freely.
    Status st = taken->decodeBodyOnce();
    if (!st.ok()) {
      err_ = st.error();
      resp_ = nullptr;
      return false;
    }
  }
  resp_ = std::move(taken);
  if (is_final) {
    done_ = true;
  } else {
    ++cur_pos_;
  }
  return true;
}

}  // namespace gxr::korvel
