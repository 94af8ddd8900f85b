#pragma once
// The retry rule shared by the gateway and the destination.
//
// Do(ctx, options, fn) calls fn up to options.attempts times until it
// succeeds:
//  - the wait after try n (0-based) is start_delay * 2^n plus a random jitter
//    in [0, 100 ms), capped at max_delay when max_delay is above 0; a
//    start_delay of 0 counts as one nanosecond; no wait follows the last try;
//  - a context that has already ended gives its error before any try; one
//    that ends during a wait (or during a try that then fails) ends the
//    retries at once with the context's error (ContextCanceled() or
//    ContextDeadlineExceeded(), testable with Error::Is);
//  - when every try failed the error is "All attempts fail:" followed by one
//    line "#<n>: <error text>" per try (n from 1); with 0 attempts no try is
//    made and the text is "All attempts fail:\n". The error keeps the last
//    try's code and cause, so typed details stay reachable through As<T>();
//  - an error that options.permanent marks is returned at once, as it is,
//    with no further try.
//
// Waits are Context waits (never plain sleeps); tests replace the jitter and
// the wait through Options.
//
// Thread-safety: Do is reentrant; fn runs on the calling thread. Blocking:
// Do blocks for the tries and waits, and returns early on the context's end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace gxr::retry {

// Upper bound (exclusive) of the random jitter added to every wait.
inline constexpr Duration kMaxJitter = std::chrono::milliseconds(100);

struct Options {
  // Number of tries; 0 makes none.
  uint64_t attempts = 5;
  // Base of the first wait; doubled for each further wait.
  Duration start_delay = std::chrono::milliseconds(300);
  // Cap of every wait (jitter included); 0 = no cap.
  Duration max_delay = std::chrono::milliseconds(3000);

  // Called after every failed try that is not cut short by the context,
  // with the 1-based try number and its error. Optional.
  std::function<void(uint64_t attempt, const Error& error)> on_retry;
  // True for an error that no further try can change; Do returns it at
  // once (on_retry is not called). Optional.
  std::function<bool(const Error& error)> permanent;

  // Seams for tests. jitter() answers a value in [0, kMaxJitter); the default
  // draws it at random. wait(ctx, d) blocks for d or until ctx ends and
  // answers the context's error when it ended; the default is ctx.SleepFor.
  std::function<Duration()> jitter;
  std::function<Status(const Context&, Duration)> wait;

  // The settings as the configuration holds them (milliseconds).
  static Options FromMillis(uint64_t start_retry_delay_ms, uint64_t max_retry_delay_ms,
                            uint64_t retry_attempts);
};

// The wait after 0-based try `n` for a given jitter: start_delay << n (start
// 0 taken as 1 ns, saturating instead of overflowing) plus jitter, capped at
// max_delay when it is above 0.
Duration Delay(const Options& options, uint64_t n, Duration jitter);

// The "All attempts fail:" error of a list of try errors.
Error AllAttemptsFail(const std::vector<Error>& errors);

// Runs fn under the rule above. Returns Ok after the first successful try.
Status Do(const Context& ctx, const Options& options, const std::function<Status()>& fn);

// Runs `fn`, a function with a result, under `run`, a retry runner over
// functions that answer a Status (Do, or a rule of a caller's own); answers
// the first successful result, or the runner's error.
template <class T, class Runner>
Result<T> WithResult(Runner&& run, const std::function<Result<T>()>& fn) {
  std::optional<T> value;
  Status s = run([&]() -> Status {
    Result<T> r = fn();
    if (!r.ok()) return r.error();
    value.emplace(std::move(r).value());
    return OkStatus();
  });
  if (!s.ok()) return s.error();
  return std::move(*value);
}

// As Do, for a function with a result; answers the first successful result.
template <class T>
Result<T> DoResult(const Context& ctx, const Options& options,
                   const std::function<Result<T>()>& fn) {
  return WithResult<T>([&](const std::function<Status()>& f) { return Do(ctx, options, f); }, fn);
}

}  // namespace gxr::retry
