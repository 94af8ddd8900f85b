/*
 * Tests a context merged from two parents. It ends as soon as either parent ends and keeps that
 * first error, while a later end of the other parent changes nothing. Its deadline is the earlier
 * of the two, and destroying it ends only its own child context. Parents are ended from another
 * thread, by a timeout or before the merge is built, and WaitDone blocks until the merged context
 * is done.
 */
#include "src/internal/mergedcontext/merged_context.h"

#include <gtest/gtest.h>

#include <thread>

namespace gxr::mergedcontext {
namespace {

using std::chrono::hours;

// The loop runs once per parent so both paths are covered: which 0 cancels a, which 1 cancels b.
TEST(MergedContext, EndsWithTheParentThatEndsFirst) {
  for (int which : {0, 1}) {
    CancelSource a, b;
    MergedContext m(a.ctx(), b.ctx());
    EXPECT_FALSE(m.Done());
    EXPECT_TRUE(m.Err().ok());
    // Ended from another thread, as gRPC's OnCancel or a shutdown does.
    std::thread([&] { (which == 0 ? a : b).Cancel(); }).join();
    m.ctx().WaitDone();
    ASSERT_FALSE(m.Err().ok()) << which;
    EXPECT_TRUE(m.Err().error().Is(ContextCanceled())) << which;
    // The other parent ending later changes nothing.
    (which == 0 ? b : a).Cancel();
    EXPECT_TRUE(m.Err().error().Is(ContextCanceled()));
  }
}

TEST(MergedContext, KeepsTheErrorOfADeadline) {
  CancelSource a;
  // A 1 ms timeout on b ends the merge with a deadline error rather than a cancel, and Err keeps
  // that kind.
  CancelSource b = CancelSource::WithTimeout(Context(), std::chrono::milliseconds(1));
  MergedContext m(a.ctx(), b.ctx());
  m.ctx().WaitDone();
  ASSERT_FALSE(m.Err().ok());
  EXPECT_TRUE(m.Err().error().Is(ContextDeadlineExceeded()));
}

// A parent that has already ended when the merge is built makes the merged context done at once,
// with no wait.
TEST(MergedContext, ParentEndedBeforehand) {
  CancelSource a, b;
  b.Cancel();
  MergedContext m(a.ctx(), b.ctx());
  EXPECT_TRUE(m.Done());
  EXPECT_TRUE(m.Err().error().Is(ContextCanceled()));
}

// Deadline is the earlier of the parents' deadlines, or none when neither parent has one. For
// example, (late, early) gives early, whichever side it is on.
TEST(MergedContext, Deadline) {
  const TimePoint early = Clock::now() + hours(1);
  const TimePoint late = Clock::now() + hours(2);
  struct Case {
    std::optional<TimePoint> a, b, want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {early, std::nullopt, early},
      {std::nullopt, late, late},
      {late, early, early},
      {early, late, early},
  };
  for (const auto& c : cases) {
    CancelSource a = c.a ? CancelSource(Context(), *c.a) : CancelSource();
    CancelSource b = c.b ? CancelSource(Context(), *c.b) : CancelSource();
    MergedContext m(a.ctx(), b.ctx());
    EXPECT_EQ(m.Deadline(), c.want);
  }
}

// The merged context's child ends when the merge is destroyed, but the parents stay live.
// Cancelling a parent afterwards must not reach the destroyed merge.
TEST(MergedContext, DestroyingItEndsTheChildOnly) {
  CancelSource a, b;
  Context child;
  {
    MergedContext m(a.ctx(), b.ctx());
    child = m.ctx();
  }
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(a.ctx().Done());
  EXPECT_FALSE(b.ctx().Done());
  // A parent ending after the merged context is gone reaches nothing.
  b.Cancel();
}

}  // namespace
}  // namespace gxr::mergedcontext
