#pragma once
// ClosableQueue<T>: the one hand-off between threads.
//
// A queue of capacity N holds up to N items; capacity 0 is a hand-off: Push
// returns only once a receiver has taken the item. After Close, Push fails at
// once and Pop drains the items left, then reports kClosed. Every blocking
// call also ends when its Context ends; an item whose hand-off was not taken
// by then is withdrawn, so it is never delivered after Push failed.
//
// Thread-safety: all methods are thread-safe; any number of producers and
// consumers.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace gxr {

// The error of a Push to a closed queue: "queue closed".
const Error& QueueClosedError();

template <class T>
struct PopResult {
  enum class State { kItem, kClosed, kCancelled };
  State state;
  std::optional<T> item;  // set when state == kItem

  bool ok() const { return state == State::kItem; }
  bool closed() const { return state == State::kClosed; }
  bool cancelled() const { return state == State::kCancelled; }
};

template <class T>
class ClosableQueue {
 public:
  explicit ClosableQueue(std::size_t capacity) : capacity_(capacity) {}
  ClosableQueue(const ClosableQueue&) = delete;
  ClosableQueue& operator=(const ClosableQueue&) = delete;

  // Blocks while the queue is full (or, for capacity 0, until a receiver takes
  // the item). Fails with QueueClosedError() once closed, or with the
  // context's error when it ends first.
  Status Push(const Context& ctx, T item) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) return HandOff(ctx, lock, std::move(item));
    bool ready = ctx.Wait(cv_, lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return QueueClosedError();
    if (!ready) return ctx.Err().error();
    items_.push_back(std::move(item));
    available_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
    return OkStatus();
  }

  // Never blocks: false when full (no receiver waiting, for capacity 0) or
  // closed.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waiting_receivers_ <= items_.size()) return false;
      items_.push_back(std::move(item));
      ++pushed_;
    } else {
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    available_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
    return true;
  }

  // Blocks until an item arrives, the queue is closed and drained, or the
  // context ends.
  PopResult<T> Pop(const Context& ctx = Context()) {
    // Threads that hand items over in lockstep (capacity 0) meet within
    // microseconds; a short spin saves the sleep and wake-up that would cost
    // more than the item's own work. Buffered queues sleep at once, so an idle
    // consumer burns no CPU.
    if (capacity_ == 0) Spin([&] { return available_.load(std::memory_order_acquire) > 0; });
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    cv_.notify_all();  // a hand-off sender may wait for a receiver
    bool ready = ctx.Wait(cv_, lock, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    if (!items_.empty()) return TakeFront();
    if (closed_) return {PopResult<T>::State::kClosed, std::nullopt};
    (void)ready;
    return {PopResult<T>::State::kCancelled, std::nullopt};
  }

  // Never blocks: an item or nullopt.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return std::move(TakeFront().item);
  }

  // Refuses further pushes and wakes every waiter. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  PopResult<T> TakeFront() {
    PopResult<T> r{PopResult<T>::State::kItem, std::move(items_.front())};
    items_.pop_front();
    available_.fetch_sub(1, std::memory_order_relaxed);
    ++taken_;
    taken_atomic_.store(taken_, std::memory_order_release);
    cv_.notify_all();
    return r;
  }

  Status HandOff(const Context& ctx, std::unique_lock<std::mutex>& lock, T item) {
    // Only one item sits in a hand-off queue at a time.
    ctx.Wait(cv_, lock, [&] { return closed_ || items_.empty(); });
    if (closed_) return QueueClosedError();
    if (!items_.empty()) return ctx.Err().error();
    items_.push_back(std::move(item));
    available_.fetch_add(1, std::memory_order_release);
    const uint64_t ticket = ++pushed_;
    cv_.notify_all();
    lock.unlock();
    Spin([&] { return taken_atomic_.load(std::memory_order_acquire) >= ticket; });
    lock.lock();
    ctx.Wait(cv_, lock, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return OkStatus();
    // Not taken: withdraw the item so it is never delivered after a failure.
    items_.pop_back();
    available_.fetch_sub(1, std::memory_order_relaxed);
    --pushed_;
    cv_.notify_all();
    if (closed_) return QueueClosedError();
    return ctx.Err().error();
  }

  // Polls `done` for about the time of a few microseconds of work.
  template <class Pred>
  static void Spin(Pred done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;            // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  uint64_t pushed_ = 0;            // guarded by mu_; hand-off tickets issued
  uint64_t taken_ = 0;             // guarded by mu_; items popped
  std::size_t waiting_receivers_ = 0;  // guarded by mu_
  // Lock-free mirrors of items_.size() and taken_ for the spin phase only;
  // every decision is made again under mu_.
  std::atomic<std::size_t> available_{0};
  std::atomic<uint64_t> taken_atomic_{0};
};

}  // namespace gxr
