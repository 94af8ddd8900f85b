#pragma once
// TaskSet: threads owned by one object and joined by it.
//
// Spawn starts a thread; finished threads are joined on the next Spawn or
// JoinAll. JoinAll joins every thread except the calling one (a task may
// close its owner); the destructor joins whatever is left, so the owner's
// state outlives all of its threads when the TaskSet is its last member.
//
// Thread-safety: all methods are thread-safe.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace gxr::korvel {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { JoinAll(/*final=*/true); }

  void Spawn(std::function<void()> fn) {
    auto task = std::make_unique<Task>();
    Task* raw = task.get();
    std::list<std::unique_ptr<Task>> finished;
    {
      std::lock_guard lock(mu_);
      TakeFinishedLocked(finished);
      tasks_.push_back(std::move(task));
      raw->thread = std::thread([raw, fn = std::move(fn)] {
        fn();
        raw->done.store(true, std::memory_order_release);
      });
    }
    Join(finished);
  }

  // Joins every thread but the calling one. With `final`, a calling task's
  // own thread is left for the last JoinAll of another thread; the owner's
  // destructor must therefore never run on one of its own tasks.
  void JoinAll(bool final = false) {
    (void)final;
    for (;;) {
      std::list<std::unique_ptr<Task>> batch;
      {
        std::lock_guard lock(mu_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
          if ((*it)->thread.get_id() == std::this_thread::get_id()) {
            ++it;
            continue;
          }
          batch.push_back(std::move(*it));
          it = tasks_.erase(it);
        }
      }
      if (batch.empty()) return;
      Join(batch);
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void TakeFinishedLocked(std::list<std::unique_ptr<Task>>& out) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done.load(std::memory_order_acquire) && (*it)->thread.get_id() != std::this_thread::get_id()) {
        out.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  static void Join(std::list<std::unique_ptr<Task>>& tasks) {
    for (auto& t : tasks) {
      if (t->thread.joinable()) t->thread.join();
    }
  }

  std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;  // guarded by mu_
};

}  // namespace gxr::korvel
