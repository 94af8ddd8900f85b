// Future completion: the wake relay (a reader-side completion leaves sleeping
// waiters to be woken by others, and nobody may sleep through it), the
// completion signal, and answers shared between threads.
#include "connector/future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "msgpack/encoder.h"

namespace gxr::korvel {
namespace {

// Waits on `f` on a thread of its own.
class Waiter {
 public:
  explicit Waiter(std::shared_ptr<Future> f) : thread_([this, f] { done_ = f->Wait(); }) {}
  void Join() {
    thread_.join();
    EXPECT_TRUE(done_);
  }

 private:
  bool done_ = false;
  std::thread thread_;
};

// Returns once `n` threads sleep in f.Wait. A waiter counts itself under the
// future's lock and releases the lock only by going to sleep, so a count seen
// here means the waiter is asleep (a completion must now wake it).
void AwaitSleepers(const Future& f, uint32_t n) {
  while (f.WaitersForTest() < n) std::this_thread::yield();
}

// Waiters sleep until a wake-up path wakes them: a broken path leaves the
// test hanging instead of passing on a waiter's own re-check.
class FutureRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { Future::DisableSelfWakeForTest(true); }
  void TearDown() override { Future::DisableSelfWakeForTest(false); }
};

TEST_F(FutureRelayTest, RelayedCompletionWakesSleeperThroughWakeRelayed) {
  auto f = std::make_shared<Future>(1);
  Waiter w(f);
  AwaitSleepers(*f, 1);
  f->SetResponseRelayed(std::make_shared<Response>(1, kCodeOk));
  EXPECT_TRUE(f->IsDone());
  Future::WakeRelayed(1);
  w.Join();
  auto r = f->Get();
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ((*r)->request_id, 1u);
}

TEST_F(FutureRelayTest, LeavingWaiterPassesWakeUpsOn) {
  // Three sleepers completed through the relay; one WakeRelayed wakes the
  // oldest, whose waiter wakes the other two on its way out.
  std::shared_ptr<Future> fs[3];
  for (uint32_t i = 0; i < 3; ++i) fs[i] = std::make_shared<Future>(10 + i);
  Waiter w0(fs[0]);
  Waiter w1(fs[1]);
  Waiter w2(fs[2]);
  for (auto& f : fs) AwaitSleepers(*f, 1);
  for (auto& f : fs) f->SetResponseRelayed(std::make_shared<Response>(f->RequestId(), kCodeOk));
  Future::WakeRelayed(1);
  w0.Join();
  w1.Join();
  w2.Join();
}

TEST(FutureTest, SleeperWakesByItselfWhenNobodyPassesTheRelay) {
  // A relayed future whose wake-up nobody takes: its waiter re-checks after
  // its sleeping slice and leaves.
  auto f = std::make_shared<Future>(2);
  Waiter w(f);
  AwaitSleepers(*f, 1);
  f->SetResponseRelayed(std::make_shared<Response>(2, kCodeOk));
  w.Join();
}

TEST(FutureTest, WaitChanIsNotifiedOnCompletion) {
  auto f = std::make_shared<Future>(3);
  const Notification& done = f->WaitChan();
  EXPECT_FALSE(done.HasBeenNotified());
  EXPECT_EQ(&f->WaitChan(), &done);
  std::thread waiter([&] { EXPECT_TRUE(done.WaitForNotification()); });
  // A relayed completion too notifies at once: the signal is no waiter of
  // the relay.
  f->SetResponseRelayed(std::make_shared<Response>(3, kCodeOk));
  waiter.join();
  EXPECT_TRUE(f->WaitChan().HasBeenNotified());
  // Asked for after the completion, or of a future failed at birth: already
  // notified.
  EXPECT_TRUE(Future::Failed(gxr::Error(Code::kInternal, "x"))->WaitChan().HasBeenNotified());
  auto late = std::make_shared<Future>(4);
  late->SetError(gxr::Error(Code::kInternal, "y"));
  EXPECT_TRUE(late->WaitChan().HasBeenNotified());
}

// An OK answer {0x30: [1, 2, 3], 0x35: "pos", 0x42: {0: 3}} as read from a
// socket (header decoded, body not).
std::shared_ptr<Response> Answer(uint32_t sync) {
  std::string frame;
  msgpack::Encoder enc(frame);
  enc.WriteMapHeader(2);
  enc.WriteUint(0x00);
  enc.WriteUint(kCodeOk);
  enc.WriteUint(0x01);
  enc.WriteUint(sync);
  enc.WriteMapHeader(3);
  enc.WriteUint(0x30);
  enc.WriteArrayHeader(3);
  for (int i = 1; i <= 3; ++i) enc.WriteUint(i);
  enc.WriteUint(0x35);
  enc.WriteBin("pos");
  enc.WriteUint(0x42);
  enc.WriteMapHeader(1);
  enc.WriteUint(0);
  enc.WriteUint(3);
  auto resp = std::make_shared<Response>(std::move(frame));
  msgpack::Decoder dec(std::string_view{});
  EXPECT_TRUE(resp->decodeHeader(dec).ok());
  return resp;
}

TEST(FutureTest, AnswerHandedOutIsNeverWrittenAgain) {
  // One thread reads what Get gave it while another walks an iterator over
  // the same future and decodes it typed: neither may write the answer the
  // first one reads (the race detector sees any such write).
  auto f = std::make_shared<Future>(5);
  f->SetResponse(Answer(5));
  // Relaxed on purpose: the flags order nothing for the race detector, so
  // the reader's reads stay unordered with the other thread's work.
  std::atomic<bool> got{false};
  std::atomic<bool> walked{false};
  std::thread reader([&] {
    auto r = f->Get();
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    const Response& answer = **r;
    got.store(true, std::memory_order_relaxed);
    // Reads until the other thread is done, so that the two overlap.
    bool same = true;
    do {
      same = same && answer.data.size() == 3 && answer.pos == "pos" && answer.sql_info.affected_count == 3;
      std::this_thread::yield();
    } while (!walked.load(std::memory_order_relaxed));
    EXPECT_TRUE(same);
  });
  while (!got.load(std::memory_order_relaxed)) std::this_thread::yield();

  auto it = f->GetIterator();
  ASSERT_TRUE(it.Next()) << it.Err().error().ToString();
  EXPECT_EQ(it.Value()->data.size(), 3u);
  EXPECT_FALSE(it.Next());
  std::vector<uint64_t> rows;
  SQLInfo info;
  std::vector<ColumnMetaData> meta;
  Status st = f->GetTyped(
      [&](msgpack::Decoder& dec) -> Status {
        GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
        for (uint32_t i = 0; i < n; ++i) {
          GXR_ASSIGN_OR_RETURN(uint64_t v, dec.ReadUint());
          rows.push_back(v);
        }
        return OkStatus();
      },
      &info, &meta);
  walked.store(true, std::memory_order_relaxed);
  reader.join();
  EXPECT_TRUE(st.ok()) << st.error().ToString();
  EXPECT_EQ(rows, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(info.affected_count, 3u);
}

}  // namespace
}  // namespace gxr::korvel
