#pragma once
// TaskSet: threads owned by one object and joined by it.
//
// Spawn starts a thread; finished threads are joined on the next Spawn or
// JoinAll. JoinAll joins every thread except the calling one (a task may
// close its owner); the destructor joins whatever is left, so the owner's
// state outlives all of its threads when the TaskSet is its last member.
//
// The owner may be destroyed by one of its own tasks (say, the task drops
// the last reference to it). That thread cannot join itself and is never
// detached: the destructor hands it to a process-wide list that joins it
// once it has finished (on a later Spawn or destruction of any TaskSet).
// Such a task must not touch its owner after the destructor returned.
//
// Thread-safety: all methods are thread-safe.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace gxr::korvel {
namespace internal {

// Threads left by TaskSets destroyed on one of their own threads.
// Never destroyed: an orphan may still run while the process exits.
class OrphanThreads {
 public:
  static OrphanThreads& Get() {
    static OrphanThreads* const orphans = new OrphanThreads();
    return *orphans;
  }

  // Takes over `thread`, which sets `done` as its last step.
  void Adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> done) {
    JoinFinished();
    std::lock_guard lock(mu_);
    threads_.push_back({std::move(thread), std::move(done)});
  }

  // Joins the orphans that have finished (never the calling thread).
  void JoinFinished() { Join(/*all=*/false); }
  // Joins every orphan but the calling thread, waiting for them to finish.
  void JoinAll() { Join(/*all=*/true); }

 private:
  struct Orphan {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> done;
  };

  void Join(bool all) {
    std::list<Orphan> batch;
    {
      std::lock_guard lock(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        const bool ready = all || it->done->load(std::memory_order_acquire);
        if (ready && it->thread.get_id() != std::this_thread::get_id()) {
          batch.splice(batch.end(), threads_, it++);
        } else {
          ++it;
        }
      }
    }
    // Joined without mu_: a finished thread's join returns at once, but an
    // unfinished one (JoinAll) may take a while.
    for (Orphan& o : batch) o.thread.join();
  }

  std::mutex mu_;
  std::list<Orphan> threads_;  // guarded by mu_
};

}  // namespace internal

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    JoinAll();
    // Left over: the calling thread's own task, when a task destroys the
    // owner. It goes on running after this returns, so it is handed over.
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) internal::OrphanThreads::Get().Adopt(std::move(t->thread), std::move(t->done));
  }

  void Spawn(std::function<void()> fn) {
    internal::OrphanThreads::Get().JoinFinished();
    auto task = std::make_unique<Task>();
    std::list<std::unique_ptr<Task>> finished;
    {
      std::lock_guard lock(mu_);
      TakeFinishedLocked(finished);
      // The thread holds only its flag, never the Task: a task that outlives
      // its TaskSet must not reach freed memory.
      task->thread = std::thread([done = task->done, fn = std::move(fn)] {
        fn();
        done->store(true, std::memory_order_release);
      });
      tasks_.push_back(std::move(task));
    }
    Join(finished);
  }

  // Joins every thread but the calling one.
  void JoinAll() {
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

  // Joins every thread handed over by a TaskSet destroyed on its own thread.
  static void JoinOrphansForTest() { internal::OrphanThreads::Get().JoinAll(); }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  void TakeFinishedLocked(std::list<std::unique_ptr<Task>>& out) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done->load(std::memory_order_acquire) && (*it)->thread.get_id() != std::this_thread::get_id()) {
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
