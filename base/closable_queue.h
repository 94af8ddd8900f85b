#pragma once
// ClosableQueue<T>: the one hand-off between threads.
//
// A queue of capacity N holds up to N items; capacity 0 is a hand-off: Push
// returns only once a receiver has taken the item. After Close, Push fails at
// once and Pop drains the items left, then reports kClosed. Every blocking
// call also ends when its Context ends; an item whose hand-off was not taken
// by then is withdrawn, so it is never delivered after Push failed.
//
// Batches: PushBatch and PopBatch move many items under one lock and wake a
// waiting thread once per batch instead of once per item, for streams where
// items come in bursts (rows read from one socket buffer).
//
// Low-water mark: a producer that found the queue full may be made to wait
// until the queue has drained to `resume_at` items instead of until one slot
// is free, so that it wakes once per stretch of pops rather than once per
// pop (a writer feeding a slow consumer one item at a time).
//
// Thread-safety: all methods are thread-safe; any number of producers and
// consumers.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/ring.h"
#include "base/spin.h"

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

namespace internal {

// How often a hand-off side polls before it sleeps: about the time of a few
// microseconds of the other side's work.
inline constexpr int kHandOffPolls = 2000;

// Sleeping for the hand-off below: waiters sleep on a condition variable
// only after counting themselves, and a state change wakes them only when
// some are counted, so a hand-off between two threads that meet within the
// spin never touches the lock.
class Sleepers {
 public:
  // Waits until `pred` (which reads atomics only) holds or `ctx` ends;
  // returns pred().
  template <class Pred>
  bool Await(const Context& ctx, Pred pred) {
    if (pred()) return true;
    std::unique_lock lock(mu_);
    count_.fetch_add(1);
    const bool ready = ctx.Wait(cv_, lock, pred);
    count_.fetch_sub(1);
    return ready;
  }
  // Wakes the sleepers after a state change (made with a sequentially
  // consistent store before this call). Taking the lock first means a waiter
  // that counted itself is asleep on cv_ already or will see the change.
  void Notify() {
    if (count_.load() == 0) return;
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<uint32_t> count_{0};
};

// The capacity-0 queue: one slot passed from a producer to a consumer under
// a small state machine on one atomic word, without a lock while both sides
// are awake, so a row-by-row stream between two threads pays about one round
// trip of that word's cache line per item. The word holds the phase and the
// ticket of the slot's current item:
//
//   (t, kEmpty) --a producer claims--> (t+1, kFilling) --item written--> (t+1, kFull)
//   (t+1, kFull) --a consumer claims--> (t+1, kTaking) --item moved out--> (t+1, kEmpty)
//   (t+1, kFull) --its producer withdraws--> (t+1, kFilling) --> (t+1, kEmpty)
//
// An item counts as taken once a consumer has claimed it: only its own
// producer can withdraw it, and only while the word still reads (t+1, kFull),
// so the ticket tells a producer its own item from a later one.
template <class T>
class Rendezvous {
 public:
  Status Push(const Context& ctx, T item) {
    GXR_ASSIGN_OR_RETURN(const uint64_t ticket, Claim(ctx));
    slot_.emplace(std::move(item));
    const uint64_t full = Word(ticket, kFull);
    Publish(full);
    auto taken = [&] { return state_.load() != full; };
    if (!SpinUntil(taken, kHandOffPolls)) sleepers_.Await(ctx, [&] { return taken() || closed_.load(); });
    uint64_t expected = full;
    if (state_.compare_exchange_strong(expected, Word(ticket, kFilling))) {
      // Not taken: withdraw it so it is never delivered after a failure.
      slot_.reset();
      state_.store(Word(ticket, kEmpty));
      sleepers_.Notify();
      if (closed_.load()) return QueueClosedError();
      return ctx.Err().error();
    }
    return OkStatus();
  }

  bool TryPush(T item) {
    if (closed_.load() || receivers_.load() == 0) return false;
    uint64_t cur = state_.load();
    if (Phase(cur) != kEmpty || !state_.compare_exchange_strong(cur, Word(Ticket(cur) + 1, kFilling))) return false;
    if (closed_.load()) {
      state_.store(Word(Ticket(cur) + 1, kEmpty));
      sleepers_.Notify();
      return false;
    }
    slot_.emplace(std::move(item));
    Publish(Word(Ticket(cur) + 1, kFull));
    return true;
  }

  PopResult<T> Pop(const Context& ctx) {
    receivers_.fetch_add(1);
    struct Leave {
      std::atomic<uint32_t>& n;
      ~Leave() { n.fetch_sub(1); }
    } leave{receivers_};
    auto full = [&] { return Phase(state_.load()) == kFull; };
    for (;;) {
      if (std::optional<T> item = TryTake()) return {PopResult<T>::State::kItem, std::move(item)};
      if (closed_.load() && !full()) return {PopResult<T>::State::kClosed, std::nullopt};
      if (ctx.Done()) return {PopResult<T>::State::kCancelled, std::nullopt};
      if (!SpinUntil(full, kHandOffPolls)) sleepers_.Await(ctx, [&] { return full() || closed_.load(); });
    }
  }

  std::optional<T> TryTake() {
    uint64_t cur = state_.load();
    if (Phase(cur) != kFull || !state_.compare_exchange_strong(cur, Word(Ticket(cur), kTaking))) {
      return std::nullopt;
    }
    std::optional<T> item = std::move(slot_);
    slot_.reset();
    state_.store(Word(Ticket(cur), kEmpty));
    sleepers_.Notify();
    return item;
  }

  void Close() {
    closed_.store(true);
    sleepers_.Notify();
  }
  bool IsClosed() const { return closed_.load(); }
  std::size_t Size() const { return Phase(state_.load()) == kFull ? 1 : 0; }

 private:
  enum : uint64_t { kEmpty, kFilling, kFull, kTaking };
  static uint64_t Word(uint64_t ticket, uint64_t phase) { return ticket << 2 | phase; }
  static uint64_t Ticket(uint64_t word) { return word >> 2; }
  static uint64_t Phase(uint64_t word) { return word & 3; }

  // Makes the calling producer the slot's owner; returns its item's ticket.
  Result<uint64_t> Claim(const Context& ctx) {
    for (;;) {
      if (closed_.load()) return QueueClosedError();
      uint64_t cur = state_.load();
      if (Phase(cur) == kEmpty && state_.compare_exchange_strong(cur, Word(Ticket(cur) + 1, kFilling))) {
        if (!closed_.load()) return Ticket(cur) + 1;
        state_.store(Word(Ticket(cur) + 1, kEmpty));
        sleepers_.Notify();
        return QueueClosedError();
      }
      if (ctx.Done()) return ctx.Err().error();
      // Another producer's item is in the slot.
      if (!SpinUntil([&] { return Phase(state_.load()) == kEmpty; }, kHandOffPolls)) {
        sleepers_.Await(ctx, [&] { return Phase(state_.load()) == kEmpty || closed_.load(); });
      }
    }
  }
  void Publish(uint64_t full) {
    state_.store(full);
    sleepers_.Notify();
  }

  // Each on a cache line of its own: the state word goes back and forth
  // between the two threads once per item, and nothing else should travel
  // with it.
  alignas(64) std::atomic<uint64_t> state_{Word(0, kEmpty)};
  alignas(64) std::atomic<uint32_t> receivers_{0};  // threads inside Pop
  // Written by the slot's owning producer before kFull, moved out by the
  // consumer that claimed it.
  alignas(64) std::optional<T> slot_;
  alignas(64) std::atomic<bool> closed_{false};
  Sleepers sleepers_;
};

}  // namespace internal

template <class T>
class ClosableQueue {
 public:
  explicit ClosableQueue(std::size_t capacity) : ClosableQueue(capacity, capacity == 0 ? 0 : capacity - 1) {}
  // A producer that finds the queue full waits until it holds at most
  // `resume_at` items (less than `capacity`; ignored for capacity 0).
  ClosableQueue(std::size_t capacity, std::size_t resume_at) : capacity_(capacity), resume_at_(resume_at) {}
  ClosableQueue(const ClosableQueue&) = delete;
  ClosableQueue& operator=(const ClosableQueue&) = delete;

  // Blocks while the queue is full, then until it has drained to the
  // low-water mark (or, for capacity 0, until a receiver takes the item).
  // Fails with QueueClosedError() once closed, or with the context's error
  // when it ends first.
  Status Push(const Context& ctx, T item) {
    if (capacity_ == 0) return handoff_.Push(ctx, std::move(item));
    std::unique_lock lock(mu_);
    const bool ready = WaitForRoom(ctx, lock);
    if (closed_) return QueueClosedError();
    if (!ready) return ctx.Err().error();
    items_.push_back(std::move(item));
    Notify();
    return OkStatus();
  }

  // Pushes the items of `items` in order, waiting for room as needed, and
  // clears `items` on success. Other producers' items may land between two
  // of them when the queue fills up on the way. On failure (closed, or the
  // context ended while the queue was full) `items` keeps the items that were
  // not queued, in order; the ones before them are queued.
  Status PushBatch(const Context& ctx, std::vector<T>& items) {
    std::size_t done = 0;
    Status st = OkStatus();
    if (capacity_ == 0) {
      for (; done < items.size(); ++done) {
        if (st = handoff_.Push(ctx, std::move(items[done])); !st.ok()) break;
      }
    } else {
      std::unique_lock lock(mu_);
      while (done < items.size()) {
        const bool ready = WaitForRoom(ctx, lock);
        if (closed_) {
          st = QueueClosedError();
          break;
        }
        if (!ready) {
          st = ctx.Err().error();
          break;
        }
        while (done < items.size() && items_.size() < capacity_) items_.push_back(std::move(items[done++]));
        Notify();
      }
    }
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(done));
    return st;
  }

  // Never blocks: false when full (no receiver waiting, for capacity 0) or
  // closed.
  bool TryPush(T item) {
    if (capacity_ == 0) return handoff_.TryPush(std::move(item));
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    Notify();
    return true;
  }

  // Blocks until an item arrives, the queue is closed and drained, or the
  // context ends.
  PopResult<T> Pop(const Context& ctx = Context()) {
    if (capacity_ == 0) return handoff_.Pop(ctx);
    std::unique_lock lock(mu_);
    WaitFor(ctx, lock, [&] { return closed_ || !items_.empty(); });
    if (!items_.empty()) return TakeFront();
    if (closed_) return {PopResult<T>::State::kClosed, std::nullopt};
    return {PopResult<T>::State::kCancelled, std::nullopt};
  }

  // Blocks like Pop until at least one item is there, then appends up to
  // `max` (at least 1) items to `out` in queue order, without waiting for
  // more. kItem when it appended any; otherwise kClosed (closed and drained)
  // or kCancelled.
  typename PopResult<T>::State PopBatch(const Context& ctx, std::vector<T>& out, std::size_t max) {
    using State = typename PopResult<T>::State;
    if (capacity_ == 0) {
      PopResult<T> first = handoff_.Pop(ctx);
      if (!first.ok()) return first.state;
      out.push_back(std::move(*first.item));
      for (std::size_t n = 1; n < max; ++n) {
        std::optional<T> next = handoff_.TryTake();
        if (!next) break;
        out.push_back(std::move(*next));
      }
      return State::kItem;
    }
    std::unique_lock lock(mu_);
    WaitFor(ctx, lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return closed_ ? State::kClosed : State::kCancelled;
    for (std::size_t n = 0; n < max && !items_.empty(); ++n) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    NotifyRoom();
    return State::kItem;
  }

  // Never blocks: an item or nullopt.
  std::optional<T> TryPop() {
    if (capacity_ == 0) return handoff_.TryTake();
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return std::move(TakeFront().item);
  }

  // Refuses further pushes and wakes every waiter. Idempotent.
  void Close() {
    if (capacity_ == 0) return handoff_.Close();
    std::lock_guard lock(mu_);
    closed_ = true;
    Notify();
  }

  bool IsClosed() const {
    if (capacity_ == 0) return handoff_.IsClosed();
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    if (capacity_ == 0) return handoff_.Size();
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // Threads asleep in Push, PushBatch, Pop or PopBatch (capacity 1 and more).
  std::size_t WaitersForTest() const {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

 private:
  PopResult<T> TakeFront() {
    PopResult<T> r{PopResult<T>::State::kItem, std::move(items_.front())};
    items_.pop_front();
    NotifyRoom();
    return r;
  }

  // Waits until a push may go on: at once while the queue is not full;
  // once full, until it has drained to resume_at_. True when it may (or the
  // queue is closed), false when `ctx` ended first.
  bool WaitForRoom(const Context& ctx, std::unique_lock<std::mutex>& lock) {
    if (closed_ || items_.size() < capacity_) return true;
    return WaitFor(ctx, lock, [&] { return closed_ || items_.size() <= resume_at_; });
  }

  // Waits on cv_ until `pred` holds or `ctx` ends (returns pred()). A
  // predicate that holds already costs no wait at all.
  template <class Pred>
  bool WaitFor(const Context& ctx, std::unique_lock<std::mutex>& lock, Pred pred) {
    if (pred()) return true;
    ++sleepers_;
    const bool ready = ctx.Wait(cv_, lock, pred);
    --sleepers_;
    return ready;
  }

  // Wakes the threads asleep on cv_; called under mu_ after a change that
  // any waiter's predicate may depend on. Nobody asleep, nothing to do.
  void Notify() {
    if (sleepers_ > 0) cv_.notify_all();
  }
  // After a pop: only a producer waits for what a pop changes, and it waits
  // for the low-water mark.
  void NotifyRoom() {
    if (items_.size() <= resume_at_) Notify();
  }

  const std::size_t capacity_;
  const std::size_t resume_at_;
  // Capacity 0.
  internal::Rendezvous<T> handoff_;
  // Capacity 1 and more.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Ring<T> items_;             // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  std::size_t sleepers_ = 0;  // guarded by mu_: threads waiting on cv_
};

}  // namespace gxr
