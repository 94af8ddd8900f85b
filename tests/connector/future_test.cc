// Future completion: every completion wakes the waiters asleep on it, the
// completion signal, and answers shared between threads.
#include "connector/future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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

// A waiter asleep in Wait is woken by each way a future completes, and by
// the end of its Context; waiters never poll, so a completion that failed
// to wake one leaves the test hanging.
TEST(FutureTest, SleepersWakeOnEveryCompletion) {
  const std::vector<std::pair<std::string, std::function<void(Future&)>>> completions = {
      {"answer", [](Future& f) { f.SetResponse(std::make_shared<Response>(f.RequestId(), kCodeOk)); }},
      {"error", [](Future& f) { f.SetError(gxr::Error(Code::kUnavailable, "connection closed")); }},
  };
  for (const auto& [name, complete] : completions) {
    SCOPED_TRACE(name);
    auto f = std::make_shared<Future>(1);
    Waiter w0(f);
    Waiter w1(f);
    AwaitSleepers(*f, 2);
    complete(*f);
    w0.Join();
    w1.Join();
    EXPECT_EQ(f->WaitersForTest(), 0u);
  }

  auto f = std::make_shared<Future>(2);
  CancelSource cancel{Context()};
  bool done = true;
  std::thread waiter([&] { done = f->Wait(cancel.ctx()); });
  AwaitSleepers(*f, 1);
  cancel.Cancel();
  waiter.join();
  EXPECT_FALSE(done);
  EXPECT_FALSE(f->IsDone());
}

TEST(FutureTest, WaitChanIsNotifiedOnCompletion) {
  auto f = std::make_shared<Future>(3);
  const Notification& done = f->WaitChan();
  EXPECT_FALSE(done.HasBeenNotified());
  EXPECT_EQ(&f->WaitChan(), &done);
  std::thread waiter([&] { EXPECT_TRUE(done.WaitForNotification()); });
  f->SetResponse(std::make_shared<Response>(3, kCodeOk));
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
