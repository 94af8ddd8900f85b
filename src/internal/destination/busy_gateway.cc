/*
 * Tracks a stretch of busy refusals from the gateway. A mutex-guarded count records it, and an
 * atomic flag mirrors it so Busy reads without locking. Refused opens a stretch at its first
 * refusal and Accepted closes it. Wait turns the count into a back-off, WaitOutBusy repeats a call
 * through a stretch, and RetryUnlessBusy makes each counted retry one WaitOutBusy.
 */
#include "src/internal/destination/busy_gateway.h"

#include <algorithm>
#include <random>
#include <utility>

#include "log/logger.h"

namespace gxr::destination {

bool BusyGateway::Refused(const Error& error) {
  if (error.code() != Code::kResourceExhausted) return false;
  {
    std::lock_guard lock(mu_);
    // Only the refusal that takes the count from 0 to 1 sets the flag, calls the hook and logs,
    // both outside the lock.
    if (refusals_++ > 0) return true;
    busy_.store(true, std::memory_order_release);
  }
  if (on_stretch_) on_stretch_(true);
  log::L().Warn("The gateway is busy: its calls are refused until it has room; waiting without counting them as "
                  "failures",
                log::String("for", what_), log::Err(error));
  return true;
}

bool BusyGateway::Accepted() {
  if (!Busy()) return false;
  uint64_t refusals;
  {
    std::lock_guard lock(mu_);
    // Rechecked under the lock so that of two threads that both saw Busy, only one resets the
    // count and logs.
    if (refusals_ == 0) return false;
    refusals = std::exchange(refusals_, 0);
    busy_.store(false, std::memory_order_release);
  }
  if (on_stretch_) on_stretch_(false);
  log::L().Info("The gateway accepts calls again", log::String("for", what_), log::Uint("refusals", refusals));
  return true;
}

Duration BusyGateway::Wait(const retry::Options& options) const {
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    // The first refusal gives n = 0 and the third gives n = 2, so the back-off grows from the
    // first step.
    n = refusals_ > 0 ? refusals_ - 1 : 0;
  }
  // Spread: destinations refused together do not all come back together.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const Duration jitter(static_cast<Duration::rep>(rng() % static_cast<uint64_t>(retry::kMaxJitter.count())));
  const Duration wait = retry::Delay(options, n, jitter);
  // A non-positive max_delay means none is set, and only then is the delay capped at kMaxBusyWait.
  return options.max_delay.count() > 0 ? wait : std::min(wait, kMaxBusyWait);
}

Status WaitOutBusy(const Context& ctx, const retry::Options& options, BusyGateway& busy,
                   const std::function<Status()>& fn) {
  for (;;) {
    Status s = fn();
    // Done is tested before Refused, so a refusal after the context ended is neither counted nor
    // waited on, and no "accepts again" entry follows a cancellation.
    if (s.ok() || ctx.Done() || !busy.Refused(s.error())) {
      // Answered (also with a failure of another kind): not busy now.
      if (!ctx.Done()) busy.Accepted();
      return s;
    }
    const Duration wait = busy.Wait(options);
    GXR_RETURN_IF_ERROR(options.wait ? options.wait(ctx, wait) : ctx.SleepFor(wait));
  }
}

Status RetryUnlessBusy(const Context& ctx, const retry::Options& options, BusyGateway& busy,
                       const std::function<Status()>& fn) {
  // Refused tries stay inside one WaitOutBusy, so they never use up an attempt of retry::Do.
  return retry::Do(ctx, options, [&] { return WaitOutBusy(ctx, options, busy, fn); });
}

}  // namespace gxr::destination
