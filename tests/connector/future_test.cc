// Future completion through the wake relay: a reader-side completion leaves
// sleeping waiters to be woken by others, and nobody may sleep through it.
#include "connector/future.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace gxr::korvel {
namespace {

using std::chrono::milliseconds;

// Waits on `f` on a thread of its own; records when Wait returned.
class Waiter {
 public:
  explicit Waiter(std::shared_ptr<Future> f)
      : thread_([this, f] {
          done_ = f->Wait();
          at_ = Clock::now();
        }) {}
  // Joins and returns when Wait returned.
  TimePoint Join() {
    thread_.join();
    EXPECT_TRUE(done_);
    return at_;
  }

 private:
  bool done_ = false;
  TimePoint at_;
  std::thread thread_;
};

TEST(FutureRelayTest, RelayedCompletionWakesSleeperThroughWakeRelayed) {
  auto f = std::make_shared<Future>(1);
  Waiter w(f);
  // Long enough for the waiter to sleep in its longest slice.
  std::this_thread::sleep_for(milliseconds(200));
  f->SetResponseRelayed(std::make_shared<Response>(1, kCodeOk));
  EXPECT_TRUE(f->IsDone());
  const TimePoint woken = Clock::now();
  Future::WakeRelayed(1);
  EXPECT_LT(w.Join() - woken, milliseconds(40));
  auto r = f->Get();
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ((*r)->request_id, 1u);
}

TEST(FutureRelayTest, SleeperWakesByItselfWhenNobodyPassesTheRelay) {
  // The race this covers: a relayed future whose wake-up nobody takes. Its
  // waiter re-checks after its sleeping slice and leaves.
  auto f = std::make_shared<Future>(2);
  Waiter w(f);
  std::this_thread::sleep_for(milliseconds(50));
  const TimePoint completed = Clock::now();
  f->SetResponseRelayed(std::make_shared<Response>(2, kCodeOk));
  EXPECT_LT(w.Join() - completed, milliseconds(500));
}

TEST(FutureRelayTest, LeavingWaiterPassesWakeUpsOn) {
  // Three sleepers completed through the relay; one WakeRelayed wakes the
  // oldest, whose waiter wakes the other two on its way out, long before
  // their own slices end.
  std::shared_ptr<Future> fs[3];
  for (uint32_t i = 0; i < 3; ++i) fs[i] = std::make_shared<Future>(10 + i);
  Waiter w0(fs[0]);
  Waiter w1(fs[1]);
  Waiter w2(fs[2]);
  std::this_thread::sleep_for(milliseconds(200));
  for (auto& f : fs) f->SetResponseRelayed(std::make_shared<Response>(f->RequestId(), kCodeOk));
  const TimePoint start = Clock::now();
  Future::WakeRelayed(1);
  EXPECT_LT(w0.Join() - start, milliseconds(40));
  EXPECT_LT(w1.Join() - start, milliseconds(40));
  EXPECT_LT(w2.Join() - start, milliseconds(40));
}

}  // namespace
}  // namespace gxr::korvel
