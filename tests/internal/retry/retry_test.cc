/*
 * Tests the retry loop. Do and DoResult call a function up to a number of attempts, waiting
 * between tries for a doubling delay plus jitter, capped by max_delay. They stop early on success,
 * on a permanent error or when the context ends. The failures are joined into one "All attempts
 * fail" error whose code and Is() follow the last cause. Recorder replaces the real wait with one
 * that records each duration and returns the context's error, so delays are checked without
 * sleeping.
 */
#include "src/internal/retry/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace gxr::retry {
namespace {

using std::chrono::milliseconds;

// Options whose waits are recorded instead of slept, with a fixed jitter.
struct Recorder {
  std::vector<Duration> waits;
  Options Make(uint64_t attempts, milliseconds start, milliseconds max, Duration jitter) {
    Options o;
    o.attempts = attempts;
    o.start_delay = start;
    o.max_delay = max;
    // A fixed jitter makes the expected waits exact.
    o.jitter = [jitter] { return jitter; };
    // Returning ctx.Err() keeps the wait's role as a context check, so an ended context still
    // stops the loop at the wait.
    o.wait = [this](const Context& ctx, Duration d) -> Status {
      waits.push_back(d);
      return ctx.Err();
    };
    return o;
  }
};

TEST(Retry, ThreeFailedTriesGiveExactText) {
  Recorder rec;
  int calls = 0;
  // A max_delay of 0 means no cap here, so the second wait grows to 600 ms plus jitter.
  Status s = Do(Context(), rec.Make(3, milliseconds(300), milliseconds(0), milliseconds(7)),
                [&]() -> Status {
                  ++calls;
                  return Error(Code::kUnavailable, "boom " + std::to_string(calls));
                });
  ASSERT_FALSE(s.ok());
  // Each failure is numbered in the joined text, and the code is that of the last failure.
  EXPECT_EQ(s.error().ToString(), "All attempts fail:\n#1: boom 1\n#2: boom 2\n#3: boom 3");
  EXPECT_EQ(s.error().code(), Code::kUnavailable);
  EXPECT_EQ(calls, 3);
  // Two waits (none after the last try): 300 + 7, 600 + 7.
  ASSERT_EQ(rec.waits.size(), 2u);
  EXPECT_EQ(rec.waits[0], milliseconds(307));
  EXPECT_EQ(rec.waits[1], milliseconds(607));
}

// With zero attempts the function is never called. The result is still a failure: the header with
// no entries.
TEST(Retry, ZeroAttemptsMakesNoTry) {
  Recorder rec;
  int calls = 0;
  Status s = Do(Context(), rec.Make(0, milliseconds(1), milliseconds(0), Duration(0)),
                [&]() -> Status {
                  ++calls;
                  return OkStatus();
                });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(), "All attempts fail:\n");
  EXPECT_EQ(calls, 0);
}

TEST(Retry, SucceedsAfterFailuresAndReportsEachFailedTry) {
  Recorder rec;
  Options o = rec.Make(5, milliseconds(1), milliseconds(0), Duration(0));
  std::vector<std::string> seen;
  // on_retry receives the 1-based number of the failed try and its error. It runs for tries 1 and
  // 2 but not for the third, which succeeds.
  o.on_retry = [&](uint64_t n, const Error& e) { seen.push_back(std::to_string(n) + e.ToString()); };
  int calls = 0;
  Result<int> r = DoResult<int>(Context(), o, [&]() -> Result<int> {
    if (++calls < 3) return Error(Code::kInternal, "x");
    return 42;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(seen, (std::vector<std::string>{"1x", "2x"}));
}

TEST(Retry, PermanentErrorEndsTheTriesAsItIs) {
  Recorder rec;
  Options o = rec.Make(5, milliseconds(1), milliseconds(0), Duration(0));
  // The second try returns a permanent error, which comes back as it is, unwrapped, with no
  // further waits or retries. The single recorded wait followed the first, transient failure.
  o.permanent = [](const Error& e) { return e.code() == Code::kOutOfRange; };
  int retried = 0;
  o.on_retry = [&](uint64_t, const Error&) { ++retried; };
  int calls = 0;
  Status s = Do(Context(), o, [&]() -> Status {
    if (++calls < 2) return Error(Code::kUnavailable, "again");
    return Error(Code::kOutOfRange, "gone");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(), "gone");
  EXPECT_EQ(s.error().code(), Code::kOutOfRange);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(retried, 1);
  EXPECT_EQ(rec.waits.size(), 1u);
}

// Delay(o, n, jitter) is start × 2^n plus jitter, with the sum capped at max_delay when max is
// non-zero. For example, 300 ms × 2^3 = 2400 ms, plus 50 gives 2450. With n = 4 it is 4800, capped
// to 3000. A zero start counts as 1 ns, so n = 3 gives 8 ns. Shifts that would overflow saturate
// to Duration::max, or to the cap when there is one.
TEST(Retry, DelayDoublesAddsJitterAndIsCapped) {
  struct Case {
    milliseconds start, max;
    uint64_t n;
    Duration jitter;
    Duration want;
  };
  const Case cases[] = {
      {milliseconds(300), milliseconds(3000), 0, milliseconds(99), milliseconds(399)},
      {milliseconds(300), milliseconds(3000), 3, milliseconds(0), milliseconds(2400)},
      {milliseconds(300), milliseconds(3000), 3, milliseconds(50), milliseconds(2450)},
      {milliseconds(300), milliseconds(3000), 4, milliseconds(0), milliseconds(3000)},
      {milliseconds(300), milliseconds(0), 4, milliseconds(0), milliseconds(4800)},
      // start 0 counts as one nanosecond
      {milliseconds(0), milliseconds(0), 3, Duration(0), Duration(8)},
      // huge shifts saturate instead of wrapping
      {milliseconds(300), milliseconds(0), 200, Duration(5), Duration::max()},
      {milliseconds(300), milliseconds(3000), 200, Duration(5), milliseconds(3000)},
  };
  for (const Case& c : cases) {
    Options o;
    o.start_delay = c.start;
    o.max_delay = c.max;
    EXPECT_EQ(Delay(o, c.n, c.jitter), c.want) << c.start.count() << " " << c.n;
  }
}

// With a zero start, the base of wait i is 2^i ns, and the default jitter adds less than
// kMaxJitter. The wait never fails, so all 50 tries run, with 49 waits between them.
TEST(Retry, DefaultJitterStaysBelow100ms) {
  std::vector<Duration> waits;
  Options o;
  o.attempts = 50;
  o.start_delay = milliseconds(0);
  o.max_delay = milliseconds(0);
  o.wait = [&](const Context&, Duration d) -> Status {
    waits.push_back(d);
    return OkStatus();
  };
  (void)Do(Context(), o, [] { return Status(Error(Code::kInternal, "x")); });
  ASSERT_EQ(waits.size(), 49u);
  for (size_t i = 0; i < waits.size(); ++i) {
    Duration base = Duration(Duration::rep{1} << i);
    EXPECT_GE(waits[i], base);
    EXPECT_LT(waits[i], base + kMaxJitter);
  }
}

// A context that has already ended makes Do return its error without calling the function, both
// for a cancel and for a deadline already past.
TEST(Retry, EndedContextGivesItsErrorBeforeAnyTry) {
  CancelSource src;
  src.Cancel();
  int calls = 0;
  Status s = Do(src.ctx(), Options{}, [&]() -> Status {
    ++calls;
    return OkStatus();
  });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ContextCanceled()));
  EXPECT_EQ(calls, 0);

  CancelSource expired(Context(), Clock::now() - milliseconds(1));
  Status s2 = Do(expired.ctx(), Options{}, [] { return OkStatus(); });
  ASSERT_FALSE(s2.ok());
  EXPECT_TRUE(s2.error().Is(ContextDeadlineExceeded()));
}

// This test uses the default, real wait. After the first failure the loop would wait an hour; the
// canceller, released by that first try, ends the wait. The 30 s bound shows the wait returned on
// the cancel.
TEST(Retry, CancelDuringRealWaitEndsAtOnce) {
  CancelSource src;
  Notification tried;
  Options o;
  o.attempts = 3;
  o.start_delay = std::chrono::hours(1);  // a wait that only the cancel can end
  o.max_delay = milliseconds(0);
  std::jthread canceller([&] {
    tried.WaitForNotification();
    src.Cancel();
  });
  int calls = 0;
  auto start = Clock::now();
  Status s = Do(src.ctx(), o, [&]() -> Status {
    ++calls;
    tried.Notify();
    return Error(Code::kUnavailable, "down");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ContextCanceled())) << s.error().ToString();
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

// The context ends during the try. The loop then returns the context's error, not the try's, and
// records no wait.
TEST(Retry, ContextEndingDuringTryEndsRetries) {
  CancelSource src;
  int calls = 0;
  Recorder rec;
  Status s = Do(src.ctx(), rec.Make(5, milliseconds(1), milliseconds(0), Duration(0)),
                [&]() -> Status {
                  ++calls;
                  src.Cancel();
                  return Error(Code::kUnavailable, "down");
                });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ContextCanceled()));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rec.waits.empty());
}

// The joined error's Is() reaches through the last cause's wrap to the sentinel, and its code is
// the sentinel's code.
TEST(Retry, AggregateKeepsLastCauseReachable) {
  Error sentinel(Code::kNotFound, "sentinel");
  Error e = AllAttemptsFail({Error(Code::kInternal, "a"), Error::Wrap("step", sentinel)});
  EXPECT_EQ(e.ToString(), "All attempts fail:\n#1: a\n#2: step: sentinel");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_EQ(e.code(), Code::kNotFound);
}

TEST(Retry, FromMillis) {
  // The arguments are the start delay in milliseconds, the cap in milliseconds and the number of
  // attempts.
  Options o = Options::FromMillis(300, 3000, 5);
  EXPECT_EQ(o.attempts, 5u);
  EXPECT_EQ(o.start_delay, milliseconds(300));
  EXPECT_EQ(o.max_delay, milliseconds(3000));
}

}  // namespace
}  // namespace gxr::retry
