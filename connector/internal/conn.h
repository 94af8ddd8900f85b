#pragma once
// Internal records of a Connection, shared by its source files
// (connection.cc, conn_watch.cc, conn_schema.cc). Not part of the interface.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/closable_queue.h"
#include "base/context.h"
#include "connector/internal/conn_buf.h"
#include "connector/connection.h"

namespace gxr::korvel {

inline constexpr size_t kListsPerShard = 128;

struct FutureList {
  std::shared_ptr<Future> first;
  Future* last = nullptr;
};

struct alignas(64) Connection::Shard {
  std::mutex rmut;
  FutureList requests[kListsPerShard];          // guarded by rmut
  FutureList requests_with_ctx[kListsPerShard]; // guarded by rmut
  std::mutex bufmut;
  SmallWBuf buf;                                // guarded by bufmut
  // The schema requests of this shard are encoded against.
  std::shared_ptr<const Schema> schema;         // guarded by bufmut
};

struct Connection::StreamState {
  // Shared by the connection and the stream's writer and reader threads,
  // any of which may be the last to let go of it.
  std::shared_ptr<Conn> conn;
  CancelSource cancel;  // ends when the stream is closed; child of control_
  uint64_t gen = 0;     // the connection's stream generation of this stream
  ClosableQueue<WatchEvent> events{1024};
};

struct Connection::RateLimiter {
  std::mutex mu;
  std::condition_variable_any cv;
  uint64_t count = 0;  // guarded by mu
  uint64_t cap = 0;

  bool TryTake(Future& f) {
    std::lock_guard lock(mu);
    if (count >= cap) return false;
    ++count;
    f.has_token_ = true;
    return true;
  }
  // Puts a token in, waiting while full, unless `f` completes first (then
  // it holds no token).
  void WaitPut(Future& f) {
    std::unique_lock lock(mu);
    if (count >= cap) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
    cv.wait(lock, [&] { return count < cap || f.IsDone(); });
    if (count < cap && !f.IsDone()) {
      ++count;
      f.has_token_ = true;
    }
  }
  void GiveBack(Future& f) {
    std::lock_guard lock(mu);
    if (f.has_token_) {
      f.has_token_ = false;
      --count;
    }
    cv.notify_all();
  }
};

struct Connection::WatchSlot {
  std::string key;
  std::mutex mu;  // the state's lock
  msgpack::Value value;                    // guarded by mu
  uint64_t version = 0;                    // guarded by mu; 0 = nothing yet
  bool ack = false;                        // guarded by mu
  int64_t cnt = 0;                         // guarded by mu
  std::shared_ptr<Notification> changed;   // guarded by mu
  std::shared_ptr<Notification> unready;   // guarded by mu
};

class Connection::ConnWatcher final : public Watcher {
 public:
  void Unregister() override {
    done.Cancel();
    // From inside the callback the watcher's own thread cannot wait for
    // itself: it ends once the callback returns.
    if (thread_id.load() == std::this_thread::get_id()) return;
    finished.WaitForNotification();
  }

  CancelSource done;
  Notification finished;
  std::atomic<std::thread::id> thread_id{};
  WatchCallback callback;
};

}  // namespace gxr::korvel
