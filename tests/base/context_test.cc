/*
 * Tests Context and CancelSource. A default Context never ends, and cancellation and deadlines
 * flow from a parent to its descendants but never upward. A child inherits the earlier of its own
 * deadline and its parent's, and destroying a source cancels its context. An ended context wakes
 * pending waits and runs OnCancel callbacks. Notification's notify and its waits, including a wait
 * cut short by a context, are checked alongside.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace gxr {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelEndsChildrenNotParents) {
  CancelSource parent;
  CancelSource child(parent.ctx());
  CancelSource grandchild(child.ctx());
  child.Cancel();
  EXPECT_FALSE(parent.ctx().Done());
  EXPECT_TRUE(child.ctx().Done());
  EXPECT_TRUE(grandchild.ctx().Done());
  EXPECT_TRUE(grandchild.ctx().Err().error().Is(ContextCanceled()));
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  CancelSource parent;
  parent.Cancel();
  CancelSource child(parent.ctx());
  // A child made from an already cancelled parent is done as soon as it is constructed.
  EXPECT_TRUE(child.ctx().Done());
}

TEST(ContextTest, DestroyingTheSourceCancels) {
  Context ctx;
  {
    CancelSource src;
    // ctx keeps the context after src is destroyed at the end of the block.
    ctx = src.ctx();
  }
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, DeadlineEndsWaitsAndFiresCallbacks) {
  CancelSource src = CancelSource::WithTimeout(Context(), 30ms);
  Notification fired;
  auto reg = src.ctx().OnCancel([&] { fired.Notify(); });
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so Wait returns false only because the 30ms deadline ended it.
  EXPECT_FALSE(src.ctx().Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(src.ctx().Err().error().Is(ContextDeadlineExceeded()));
  EXPECT_TRUE(fired.WaitForNotificationWithTimeout(5s));
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  CancelSource parent = CancelSource::WithTimeout(Context(), 20ms);
  CancelSource child = CancelSource::WithTimeout(parent.ctx(), 1h);
  ASSERT_TRUE(child.ctx().Deadline().has_value());
  // The child's 1h timeout is cut to the parent's 20ms deadline, so SleepFor fails long before an
  // hour.
  EXPECT_EQ(*child.ctx().Deadline(), *parent.ctx().Deadline());
  EXPECT_FALSE(child.ctx().SleepFor(1h).ok());
  EXPECT_TRUE(child.ctx().Err().error().Is(ContextDeadlineExceeded()));
}

TEST(ContextTest, CancelWakesWaiterOnAnotherThread) {
  CancelSource src;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The thread leaves Wait only when the cancellation reaches it; otherwise the join below would
    // hang.
    src.ctx().Wait(cv, lock, [] { return false; });
    woke = true;
  });
  src.Cancel();
  t.join();
  EXPECT_TRUE(woke);
}

TEST(NotificationTest, WaitersSeeNotify) {
  Notification n;
  std::thread t([&] { n.Notify(); });
  EXPECT_TRUE(n.WaitForNotification());
  t.join();
  EXPECT_TRUE(n.HasBeenNotified());
  Notification never;
  CancelSource src;
  src.Cancel();
  // An ended context makes a wait for a notification that never comes return false.
  EXPECT_FALSE(never.WaitForNotification(src.ctx()));
}

}  // namespace
}  // namespace gxr

namespace gxr {
namespace {

TEST(ContextTest, EarlierDeadlineAddedLaterStillFiresOnTime) {
  using namespace std::chrono_literals;
  // A one-hour deadline is registered first; the 30ms deadline added after it must still fire on
  // time, not behind the later one.
  CancelSource late = CancelSource::WithTimeout(Context(), 1h);
  auto late_reg = late.ctx().OnCancel([] {});
  CancelSource soon = CancelSource::WithTimeout(Context(), 30ms);
  Notification fired;
  auto reg = soon.ctx().OnCancel([&] { fired.Notify(); });
  EXPECT_TRUE(fired.WaitForNotificationWithTimeout(5s));
}

}  // namespace
}  // namespace gxr
