/*
 * Runs a function again and again under a Context, with exponential backoff, until it succeeds, a
 * permanent error turns up, the tries run out or the context ends. Do drives the loop. Between
 * tries it asks Delay for the wait, which is fed by the jitter seam or by RandomJitter. When every
 * try fails, AllAttemptsFail folds the collected errors into one. FromMillis builds the Options
 * from configured millisecond values.
 */
#include "src/internal/retry/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>

namespace gxr::retry {
namespace {

// Each thread keeps and seeds its own generator once, so the draws need no lock. The result lies
// in [0, kMaxJitter) in Duration ticks.
Duration RandomJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> dist(0, kMaxJitter.count() - 1);
  return Duration(dist(rng));
}

}  // namespace

Options Options::FromMillis(uint64_t start_retry_delay_ms, uint64_t max_retry_delay_ms,
                            uint64_t retry_attempts) {
  // Clamp so that absurd configured values cannot overflow the duration.
  constexpr uint64_t kMaxMs = uint64_t{1} << 40;  // about 35 years
  Options o;
  o.attempts = retry_attempts;
  // A configured value of 2^50 ms is stored as 2^40 ms.
  o.start_delay = std::chrono::milliseconds(std::min(start_retry_delay_ms, kMaxMs));
  o.max_delay = std::chrono::milliseconds(std::min(max_retry_delay_ms, kMaxMs));
  return o;
}

Duration Delay(const Options& options, uint64_t n, Duration jitter) {
  using Rep = Duration::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  Rep base = options.start_delay.count() > 0 ? options.start_delay.count() : 1;
  Rep delay = base;
  // Doubles n times with saturation. With start 300 ms, n = 2 gives 1200 ms; once doubling would
  // pass kMax, the value sticks at kMax.
  for (uint64_t i = 0; i < n; ++i) {
    if (delay > kMax / 2) {
      delay = kMax;
      break;
    }
    delay *= 2;
  }
  // A negative jitter from the seam counts as 0, and the addition saturates at kMax. With n = 2
  // and 50 ms of jitter the wait is 1250 ms, and max_delay 3000 ms leaves it as is; n = 4 gives
  // 4850 ms, which is capped to 3000 ms.
  Rep j = jitter.count() > 0 ? jitter.count() : 0;
  delay = delay > kMax - j ? kMax : delay + j;
  if (options.max_delay.count() > 0 && delay > options.max_delay.count()) {
    delay = options.max_delay.count();
  }
  return Duration(delay);
}

Error AllAttemptsFail(const std::vector<Error>& errors) {
  std::string text = "All attempts fail:\n";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += fmt::format("#{}: {}", i + 1, errors[i].ToString());
  }
  // Two errors give "All attempts fail:\n#1: a\n#2: b" with the code of the second. With none, the
  // code is kUnknown and there is no cause.
  if (errors.empty()) return Error(Code::kUnknown, std::move(text));
  return Error::WithCause(errors.back().code(), std::move(text), errors.back());
}

Status Do(const Context& ctx, const Options& options, const std::function<Status()>& fn) {
  GXR_RETURN_IF_ERROR(ctx.Err());
  std::vector<Error> errors;
  for (uint64_t n = 0; n < options.attempts; ++n) {
    Status s = fn();
    if (s.ok()) return s;
    // A try that failed because (or while) the context ended is not worth
    // another one: the context's error is the answer.
    GXR_RETURN_IF_ERROR(ctx.Err());
    if (options.permanent && options.permanent(s.error())) return s;
    errors.push_back(s.error());
    // on_retry runs before the break below, so the last failed try is reported too.
    if (options.on_retry) options.on_retry(n + 1, s.error());
    if (n + 1 == options.attempts) break;
    Duration jitter = options.jitter ? options.jitter() : RandomJitter();
    Duration d = Delay(options, n, jitter);
    Status waited = options.wait ? options.wait(ctx, d) : ctx.SleepFor(d);
    GXR_RETURN_IF_ERROR(waited);
    // Checked again because a wait seam may answer Ok even after the context ended.
    GXR_RETURN_IF_ERROR(ctx.Err());
  }
  return AllAttemptsFail(errors);
}

}  // namespace gxr::retry
