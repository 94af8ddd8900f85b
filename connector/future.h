#pragma once
// Future: the result of one request sent through a Connection.
//
// The connection hands a Future out at once (Connection::Do) and completes it
// later from its reader thread (the answer), its timeouts thread, a context
// watchdog, or the close of the stream. Intermediate answers (pushes) are
// collected in order and can be walked with an iterator while the request
// runs. A future completes at most once: the first response or error wins.
//
// The body of the final answer is decoded on the caller's thread, when it
// asks. Get and the iterators decode each answer once, under the future's
// own lock, and hand it out only then: a Response handed out is never
// changed again, so any number of threads may read it while others call
// Get, GetTyped or walk iterators. GetTyped decodes into the caller's target
// and an output of its own, outside the lock.
//
// Waiting: a waiter sleeps on the future's condition variable until the
// completion wakes it (or its Context ends); it never polls. A completion
// notifies only when some thread waits, after releasing the lock.
//
// Ownership: shared between the caller and the connection's request lists
// (std::shared_ptr<Future>), because either may drop it first. Thread-safety:
// every method is thread-safe. Get, GetTyped, Err and Wait block until the
// future completes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "connector/response.h"
#include "msgpack/decoder.h"

namespace gxr::korvel {

class Connection;

// Decodes the data (body key 0x30) of an answer into the caller's typed result.
using DataDecoder = Response::DataDecoder;

class TimeoutResponseIterator;

class Future : public std::enable_shared_from_this<Future> {
 public:
  explicit Future(uint32_t request_id) : request_id_(request_id) {}
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  // A future that failed at birth: complete, with `err`, never queued.
  static std::shared_ptr<Future> Failed(gxr::Error err);

  uint32_t RequestId() const { return request_id_; }

  // Waits for completion; then the stored error, or the final answer with
  // its body decoded (a server error answer gives its korvel::Error). The
  // answer is shared by every caller and immutable.
  Result<std::shared_ptr<const Response>> Get();
  // Waits for completion; then the stored error, or decodes the answer's data
  // into the caller's result through `decode` (and the server's error).
  Status GetTyped(const DataDecoder& decode);
  // As GetTyped; also copies the answer's SQL information and column
  // metadata (as far as they were decoded) into `info` and `meta`, which stay
  // untouched when the request failed without an answer. Neither may be null.
  Status GetTyped(const DataDecoder& decode, SQLInfo* info, std::vector<ColumnMetaData>* meta);
  // Waits for completion and returns the stored error (Ok on an answer).
  Status Err();
  // Waits until the future completes or `ctx` ends; true when complete.
  bool Wait(const Context& ctx = Context()) const;
  bool IsDone() const;
  // A one-shot signal notified when the future completes (at once for a
  // future that already has): for waiting with a Context
  // (WaitForNotification) or in code that waits on Notifications. Made on
  // the first call; lives as long as the future. A completion wakes its
  // waiters directly, also on the reader's thread.
  const Notification& WaitChan();

  // An iterator over the pushes and the final answer, without timeout.
  TimeoutResponseIterator GetIterator();

  // Completion, used by the connection. Each is ignored once complete.
  void AppendPush(std::shared_ptr<Response> push);
  void SetResponse(std::shared_ptr<Response> resp);
  void SetError(gxr::Error err);
  // Threads counted as asleep (or about to sleep) in Wait.
  uint32_t WaitersForTest() const;

 private:
  friend class Connection;
  friend class TimeoutResponseIterator;

  // Wakes the threads asleep on cv_, if any; called after releasing mu_.
  void WakeWaiters(uint32_t waiters) const {
    if (waiters > 0) cv_.notify_all();
  }
  // Marks the future complete under mu_; false when it already was. Sets
  // `waiters` to the number of threads that may be asleep on cv_.
  bool Complete(std::shared_ptr<Response> resp, std::optional<gxr::Error> err, uint32_t& waiters);
  // The final answer with its body decoded (once); mu_ held, no error
  // stored.
  Result<std::shared_ptr<const Response>> DecodedLocked();

  const uint32_t request_id_;
  // Request list link and deadline: guarded by the owning shard's rmut.
  std::shared_ptr<Future> next_;
  int64_t deadline_ns_ = 0;  // since the process-wide start instant; 0 = none
  // Set by the connection while the future holds a rate-limit token.
  bool has_token_ = false;   // guarded by the connection's rate-limit lock

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;  // done_ and pushes_ changes
  // Threads waiting (or about to wait) on cv_: a completion notifies only
  // when some are. Guarded by mu_.
  mutable uint32_t waiters_ = 0;
  bool done_ = false;                        // guarded by mu_
  // Mirrors done_ (set under mu_ with it) for polling without the lock.
  std::atomic<bool> done_flag_{false};
  // Decoded (decodeBodyOnce) under mu_ before any is handed out.
  std::vector<std::shared_ptr<Response>> pushes_;  // guarded by mu_
  std::shared_ptr<Response> resp_;           // guarded by mu_
  std::optional<gxr::Error> err_;            // guarded by mu_
  // WaitChan's signal: made once, never replaced.
  std::unique_ptr<Notification> done_note_;  // guarded by mu_
};

// Walks the pushes of a future and then its final answer, decoding each.
// Without a timeout Next never waits: it returns false when nothing new has
// arrived yet. With WithTimeout(d) it waits up to d for each element.
// Not thread-safe (one iterator per thread); the future may be shared.
class TimeoutResponseIterator {
 public:
  explicit TimeoutResponseIterator(std::shared_ptr<Future> fut) : fut_(std::move(fut)) {}

  Status Err() const { return err_ ? Status(*err_) : OkStatus(); }
  bool Next();
  // The current element (decoded, immutable), or null.
  std::shared_ptr<const Response> Value() const { return resp_; }
  TimeoutResponseIterator& WithTimeout(Duration timeout) {
    timeout_ = timeout;
    return *this;
  }

 private:
  std::shared_ptr<Future> fut_;
  Duration timeout_ = Duration::zero();
  std::shared_ptr<const Response> resp_;
  std::optional<gxr::Error> err_;
  size_t cur_pos_ = 0;
  bool done_ = false;
};

}  // namespace gxr::korvel
