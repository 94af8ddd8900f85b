#include "base/gate.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace gxr {
namespace {

TEST(GateTest, ClosedGateRefusesAndEachHolderLeavesOnce) {
  Gate gate;
  Gate::Holder a = gate.TryHold();
  ASSERT_TRUE(a);
  ASSERT_TRUE(gate.TryEnter());
  EXPECT_EQ(gate.Count(), 2u);
  Gate::Holder moved = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from holds nothing
  EXPECT_EQ(gate.Count(), 2u);
  moved.Release();
  moved.Release();
  gate.Leave();
  EXPECT_EQ(gate.Count(), 0u);

  gate.Close();  // no holder: returns at once
  EXPECT_TRUE(gate.IsClosed());
  EXPECT_FALSE(gate.TryEnter());
  EXPECT_FALSE(gate.TryHold());
  EXPECT_EQ(gate.Count(), 0u);
  gate.Close();  // again
}

TEST(GateTest, FullGateRefusesUntilAHolderLeaves) {
  Gate gate(2);
  Gate::Holder a = gate.TryHold();
  Gate::Holder b = gate.TryHold();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate.TryHold());
  EXPECT_FALSE(gate.IsClosed());
  a.Release();
  EXPECT_TRUE(gate.TryHold());  // entered and left again
  EXPECT_EQ(gate.Count(), 1u);
}

// Entries that weigh more than one: each counts its whole weight against the
// capacity, is refused when it does not fit (while a lighter one still may),
// and gives its whole weight back when it leaves.
TEST(GateTest, WeightedEntriesCountTheirWeight) {
  Gate gate(5);
  EXPECT_EQ(gate.capacity(), 5u);
  Gate::Holder a = gate.TryHold(3);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.weight(), 3u);
  EXPECT_EQ(gate.Count(), 3u);
  EXPECT_FALSE(gate.TryHold(3));
  EXPECT_FALSE(gate.TryHold(SIZE_MAX));  // no overflow past the capacity
  Gate::Holder b = gate.TryHold(2);
  ASSERT_TRUE(b);
  EXPECT_FALSE(gate.TryHold());
  Gate::Holder moved = std::move(a);
  EXPECT_EQ(a.weight(), 0u);
  EXPECT_EQ(gate.Count(), 5u);
  moved.Release();
  EXPECT_EQ(gate.Count(), 2u);
  b = gate.TryHold(3);  // the old holder leaves as the new one is assigned
  ASSERT_TRUE(b);
  EXPECT_EQ(gate.Count(), 3u);
  b.Release();
  gate.Close();  // returns: nothing left inside
}

TEST(GateTest, CloseWithAnEndedContextGivesUpButRefusesNewEntries) {
  Gate gate;
  Gate::Holder h = gate.TryHold();
  CancelSource cancel;
  cancel.Cancel();
  EXPECT_TRUE(gate.Close(cancel.ctx()).error().Is(ContextCanceled()));
  EXPECT_TRUE(gate.IsClosed());
  EXPECT_FALSE(gate.TryHold());
  EXPECT_EQ(gate.Count(), 1u);
}

// The owner frees the gate as soon as Close returns: Close must return only
// after the last holder has left, and the leaving holder must not touch the
// gate afterwards (ASan and TSan watch the freed gate).
TEST(GateTest, CloseWaitsForTheHoldersBeforeTheOwnerFreesTheGate) {
  for (int round = 0; round < 50; ++round) {
    auto gate = std::make_unique<Gate>();
    Gate::Holder h = gate->TryHold();
    ASSERT_TRUE(h);
    std::atomic<bool> released{false};
    std::atomic<bool> released_before_close_returned{false};
    std::thread owner([&] {
      gate->Close();
      released_before_close_returned = released.load();
      gate.reset();
    });
    released = true;
    h.Release();
    owner.join();
    EXPECT_TRUE(released_before_close_returned) << "round " << round;
  }
}

}  // namespace
}  // namespace gxr
