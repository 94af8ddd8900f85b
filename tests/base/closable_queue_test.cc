/*
 * Tests ClosableQueue. They cover FIFO buffering up to a capacity, Close letting buffered items
 * drain before Pop reports closed, and Push and Pop bounded by a context. Capacity 0 is tested as
 * a direct hand-off to a waiting receiver, along with batch push and pop and a low-water mark at
 * which a producer blocked on a full queue resumes. Several tests run real producer and consumer
 * threads and check that each item whose Push succeeded arrives exactly once and that no failed
 * item arrives.
 */
#include "base/closable_queue.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace gxr {
namespace {

using namespace std::chrono_literals;

TEST(ClosableQueueTest, BufferedFifoThenDrainAfterClose) {
  ClosableQueue<int> q(2);
  ASSERT_TRUE(q.Push(Context(), 1).ok());
  ASSERT_TRUE(q.Push(Context(), 2).ok());
  // Capacity 2 is already full, so TryPush refuses at once instead of waiting.
  EXPECT_FALSE(q.TryPush(3));
  q.Close();
  // After Close a push fails with QueueClosedError, yet the two buffered items can still be popped
  // in order.
  EXPECT_TRUE(q.Push(Context(), 4).error().Is(QueueClosedError()));
  EXPECT_EQ(*q.Pop().item, 1);
  EXPECT_EQ(*q.Pop().item, 2);
  EXPECT_TRUE(q.Pop().closed());
}

TEST(ClosableQueueTest, FullQueuePushEndsWithContext) {
  ClosableQueue<int> q(1);
  ASSERT_TRUE(q.Push(Context(), 1).ok());
  CancelSource src = CancelSource::WithTimeout(Context(), 20ms);
  // The full queue makes this Push wait until the 20ms deadline; the refused item is not added, so
  // Size stays 1.
  EXPECT_TRUE(q.Push(src.ctx(), 2).error().Is(ContextDeadlineExceeded()));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(ClosableQueueTest, PopEndsWithContextOrClose) {
  ClosableQueue<int> q(4);
  CancelSource src;
  src.Cancel();
  // A context that has already ended makes Pop report cancelled, even though the queue is only
  // empty, not closed.
  EXPECT_TRUE(q.Pop(src.ctx()).cancelled());
  std::thread t([&] { q.Close(); });
  // Whether Close runs before or during this Pop, an empty closed queue reports closed.
  EXPECT_TRUE(q.Pop().closed());
  t.join();
}

TEST(ClosableQueueTest, HandOffWaitsForReceiver) {
  ClosableQueue<int> q(0);
  EXPECT_FALSE(q.TryPush(1)) << "no receiver is waiting";
  std::atomic<bool> pushed{false};
  std::thread sender([&] {
    ASSERT_TRUE(q.Push(Context(), 7).ok());
    pushed = true;
  });
  // With capacity 0 the sender's Push can complete only when this Pop takes the item, which is why
  // pushed is checked after the join.
  auto r = q.Pop();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.item, 7);
  sender.join();
  EXPECT_TRUE(pushed);
}

TEST(ClosableQueueTest, UntakenHandOffIsWithdrawn) {
  ClosableQueue<int> q(0);
  CancelSource src = CancelSource::WithTimeout(Context(), 20ms);
  // With no receiver the hand-off Push times out, and its item is withdrawn: TryPop afterwards
  // finds nothing.
  EXPECT_FALSE(q.Push(src.ctx(), 1).ok());
  EXPECT_FALSE(q.TryPop().has_value());
  std::thread closer([&] { q.Close(); });
  // This Push waits for a receiver that never comes, until the closer thread's Close makes it
  // fail.
  EXPECT_TRUE(q.Push(Context(), 2).error().Is(QueueClosedError()));
  closer.join();
  EXPECT_TRUE(q.Pop().closed());
}

TEST(ClosableQueueTest, ManyProducersManyConsumersLoseNothing) {
  // Capacity 0 runs the hand-off path; 1 and 16 run the buffered path.
  for (std::size_t cap : {0u, 1u, 16u}) {
    ClosableQueue<int> q(cap);
    constexpr int kPerProducer = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(Context(), p * kPerProducer + i).ok());
      });
    }
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        for (;;) {
          auto r = q.Pop();
          // A Pop without a context fails only once the queue is closed and empty, and Close comes
          // after every producer has joined, so nothing is left unread.
          if (!r.ok()) return;
          sum += *r.item;
          ++count;
        }
      });
    }
    for (auto& t : producers) t.join();
    q.Close();
    for (auto& t : consumers) t.join();
    const long n = 4L * kPerProducer;
    EXPECT_EQ(count.load(), n) << "capacity " << cap;
    // The items are 0 to n-1, each pushed once; with n = 8000 the count must be 8000 and the sum
    // 8000*7999/2 = 31996000.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2) << "capacity " << cap;
  }
}

TEST(ClosableQueueTest, HandOffDeliversExactlyTheItemsWhosePushSucceeded) {
  // Producers give up after a few microseconds while consumers come and go:
  // an item is delivered once when its Push succeeded and never when it
  // failed, even when a later item of another producer fills the slot.
  ClosableQueue<int> q(0);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3000;
  std::vector<std::vector<char>> ok(kProducers, std::vector<char>(kPerProducer, 0));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Timeouts from 20 to 69 microseconds make some pushes give up, especially while a
        // consumer is sleeping.
        CancelSource src = CancelSource::WithTimeout(Context(), std::chrono::microseconds(20 + i % 50));
        // Success is recorded per item so the check below can demand exactly one delivery for each
        // success and none for each failure.
        ok[p][i] = q.Push(src.ctx(), p * kPerProducer + i).ok();
      }
    });
  }
  std::vector<std::vector<int>> got(2);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&, c] {
      for (int n = 0;; ++n) {
        auto r = q.Pop();
        if (!r.ok()) return;
        got[c].push_back(*r.item);
        // The two consumers pause on different pops (n % 7 equal to 0 or 1), so producers
        // regularly find no receiver waiting.
        if (n % 7 == c) std::this_thread::sleep_for(std::chrono::microseconds(30));
      }
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  std::vector<int> delivered(kProducers * kPerProducer, 0);
  for (const auto& g : got) {
    // Item values run from 0 to kProducers*kPerProducer-1, so they index delivered directly.
    for (int v : g) ++delivered[v];
  }
  int succeeded = 0;
  for (int p = 0; p < kProducers; ++p) {
    for (int i = 0; i < kPerProducer; ++i) {
      const int v = p * kPerProducer + i;
      ASSERT_EQ(delivered[v], ok[p][i] ? 1 : 0) << "item " << v;
      succeeded += ok[p][i];
    }
  }
  // How many Pushes gave up depends on the machine's speed; the exact
  // delivery above must hold whatever the split.
  EXPECT_GT(succeeded, 0);
}

TEST(ClosableQueueTest, BatchesKeepOrderWaitForRoomAndReportWhatWasLeft) {
  // Seven items, popped at most 2 at a time, go through capacity 0, 1 and 3: a hand-off queue, a
  // queue smaller than a pop, and one larger than a pop.
  for (size_t cap : {0, 1, 3}) {
    ClosableQueue<int> q(cap);
    std::vector<int> got;
    std::thread consumer([&] {
      std::vector<int> batch;
      while (q.PopBatch(Context(), batch, 2) == PopResult<int>::State::kItem) {
        EXPECT_LE(batch.size(), 2u);
        got.insert(got.end(), batch.begin(), batch.end());
        batch.clear();
      }
    });
    std::vector<int> items = {1, 2, 3, 4, 5, 6, 7};
    // PushBatch waits until every item has been taken and empties the vector it was given.
    ASSERT_TRUE(q.PushBatch(Context(), items).ok()) << cap;
    EXPECT_TRUE(items.empty());
    q.Close();
    consumer.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7})) << cap;
  }
  // A full queue whose context ends keeps the items it could not take.
  ClosableQueue<int> q(2);
  std::vector<int> items = {1, 2, 3, 4};
  CancelSource src = CancelSource::WithTimeout(Context(), 20ms);
  // Capacity 2 takes 1 and 2; the wait for room then ends at the deadline, and 3 and 4 stay in
  // items.
  EXPECT_TRUE(q.PushBatch(src.ctx(), items).error().Is(ContextDeadlineExceeded()));
  EXPECT_EQ(items, (std::vector<int>{3, 4}));
  q.Close();
  EXPECT_TRUE(q.PushBatch(Context(), items).error().Is(QueueClosedError()));
  std::vector<int> out;
  // A closed queue still yields its buffered items in one PopBatch; only the next PopBatch reports
  // kClosed.
  EXPECT_EQ(q.PopBatch(Context(), out, 10), PopResult<int>::State::kItem);
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  EXPECT_EQ(q.PopBatch(Context(), out, 10), PopResult<int>::State::kClosed);
  CancelSource cancelled;
  cancelled.Cancel();
  ClosableQueue<int> empty(4);
  // An empty, open queue with an ended context reports kCancelled, not kClosed.
  EXPECT_EQ(empty.PopBatch(cancelled.ctx(), out, 10), PopResult<int>::State::kCancelled);
}

TEST(ClosableQueueTest, ProducerThatFoundTheQueueFullResumesAtTheLowWaterMark) {
  for (bool batch : {false, true}) {
    // Capacity 4, resuming at 2.
    ClosableQueue<int> q(4, 2);
    auto push = [&](const Context& ctx, int v) {
      if (!batch) return q.Push(ctx, v);
      std::vector<int> one = {v};
      return q.PushBatch(ctx, one);
    };
    // Fill to capacity 4 so the next push must wait.
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(q.Push(Context(), i).ok());
    // A pop that leaves 3 items does not let the waiting producer on: it is
    // still waiting when its context ends.
    CancelSource first;
    Status refused = OkStatus();
    std::thread producer([&] { refused = push(first.ctx(), 5); });
    while (q.WaitersForTest() == 0) std::this_thread::yield();
    // Popping 1 leaves 3 items, above the mark of 2, so the waiting producer stays blocked until
    // its context is cancelled.
    EXPECT_EQ(q.TryPop(), 1);
    first.Cancel();
    producer.join();
    ASSERT_FALSE(refused.ok()) << batch;
    EXPECT_TRUE(refused.error().Is(ContextCanceled())) << batch;
    // The refused item 5 was never added.
    EXPECT_EQ(q.Size(), 3u);
    // Below capacity a push does not wait; at the mark a waiting one goes on.
    ASSERT_TRUE(push(Context(), 5).ok());
    Status pushed = OkStatus();
    // The queue holds 2, 3, 4 and 5 again, so pushing 6 must wait.
    std::thread second([&] { pushed = push(Context(), 6); });
    while (q.WaitersForTest() == 0) std::this_thread::yield();
    EXPECT_EQ(q.TryPop(), 2);
    // Taking 2 left 3 items, still above the mark; taking 3 leaves 2, the mark itself, which
    // releases the waiting push of 6.
    EXPECT_EQ(q.TryPop(), 3);
    second.join();
    EXPECT_TRUE(pushed.ok()) << batch;
    std::vector<int> rest;
    EXPECT_EQ(q.PopBatch(Context(), rest, 10), PopResult<int>::State::kItem);
    // The resumed 6 lands after the 4 and 5 that were already queued.
    EXPECT_EQ(rest, (std::vector<int>{4, 5, 6})) << batch;
  }
}

}  // namespace
}  // namespace gxr
