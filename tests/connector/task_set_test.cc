// TaskSet: the owner destroyed by one of its own tasks.
#include "connector/internal/task_set.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace gxr::korvel {
namespace {

TEST(TaskSetTest, OwnerDestroyedOnItsOwnTask) {
  // The destructor runs on a thread of the set: it joins the other task and
  // must neither end the process (a joinable thread destroyed) nor let the
  // running task touch freed memory.
  auto* set = new TaskSet();
  Notification spawned, other_may_end, destroyed;
  set->Spawn([&] { other_may_end.WaitForNotification(); });
  set->Spawn([&] {
    spawned.WaitForNotification();
    other_may_end.Notify();
    delete set;
    destroyed.Notify();
  });
  spawned.Notify();
  EXPECT_TRUE(destroyed.WaitForNotification());
  TaskSet::JoinOrphansForTest();
}

}  // namespace
}  // namespace gxr::korvel
