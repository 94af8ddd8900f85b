// What moving work between threads costs on this machine: the floor under
// the connector's callers (one wake-up per answer) and under the replication
// driver (one hand-off per row).
//
//   line     one cache line bounced between two spinning threads: the
//            round trip between the two cores the scheduler picked;
//   handoff  ClosableQueue(0) passing 1,000,000 items of about 200 bytes
//            from one thread to another (both spin-wait);
//   wake     N pairs of threads taking turns through a condition variable:
//            every turn puts one thread to sleep and wakes the other. CPU
//            time per turn, from getrusage.
//
// Usage: handoff_bench. Figures vary with where the threads land; run it
// several times. Not a pass/fail test.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/cpu_time.h"
#include "base/closable_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void CacheLine() {
  alignas(64) static std::atomic<int> flag{0};
  constexpr int kTrips = 2000000;
  const auto start = Clock::now();
  std::thread other([] {
    for (int i = 0; i < kTrips; ++i) {
      while (flag.load(std::memory_order_acquire) != 1) {
      }
      flag.store(0, std::memory_order_release);
    }
  });
  for (int i = 0; i < kTrips; ++i) {
    flag.store(1, std::memory_order_release);
    while (flag.load(std::memory_order_acquire) != 0) {
    }
  }
  other.join();
  std::printf("line     %.0f ns per round trip\n", Seconds(start) * 1e9 / kTrips);
}

void HandOff() {
  struct Item {
    char header[192] = {};
    std::unique_ptr<int> payload;
  };
  constexpr int kItems = 1000000;
  gxr::ClosableQueue<Item> q(0);
  const auto start = Clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      Item item;
      item.payload = std::make_unique<int>(i);
      (void)q.Push(gxr::Context(), std::move(item));
    }
  });
  long sum = 0;
  for (int i = 0; i < kItems; ++i) sum += *q.Pop().item->payload;
  producer.join();
  const double s = Seconds(start);
  std::printf("handoff  %.0f items/s, %.2f us per item (checksum %ld)\n", kItems / s, s * 1e6 / kItems, sum);
}

void Wake(int pairs) {
  struct Pair {
    std::mutex mu;
    std::condition_variable cv;
    int turn = 0;
  };
  std::vector<Pair> ps(static_cast<size_t>(pairs));
  std::atomic<bool> stop{false};
  std::atomic<long> turns{0};
  std::vector<std::thread> threads;
  const double cpu0 = gxr::bench::CpuSeconds();
  const auto start = Clock::now();
  for (auto& p : ps) {
    for (int side = 0; side < 2; ++side) {
      threads.emplace_back([&, side] {
        long n = 0;
        for (;;) {
          std::unique_lock lock(p.mu);
          p.cv.wait(lock, [&] { return p.turn == side || stop.load(); });
          if (stop.load()) break;
          p.turn = 1 - side;
          ++n;
          lock.unlock();
          p.cv.notify_one();
        }
        turns += n;
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto& p : ps) {
    std::lock_guard lock(p.mu);
    p.cv.notify_all();
  }
  for (auto& t : threads) t.join();
  const double s = Seconds(start);
  std::printf("wake     %2d pairs: %.0f turns/s, %.1f us CPU per turn (a sleep and a wake-up)\n", pairs,
              static_cast<double>(turns) / s, (gxr::bench::CpuSeconds() - cpu0) * 1e6 / static_cast<double>(turns));
}

}  // namespace

int main() {
  std::printf("%u processors\n", std::thread::hardware_concurrency());
  CacheLine();
  HandOff();
  for (int pairs : {1, 4, 8, 32}) Wake(pairs);
  return 0;
}
