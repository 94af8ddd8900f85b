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
