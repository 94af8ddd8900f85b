#pragma once
// BusyGateway: the gateway's refusal of a call because it already serves as
// many as it may (RESOURCE_EXHAUSTED: "try again later") is back-pressure,
// not a failure. Whoever makes the calls (a start, a load, the live stream)
// keeps one BusyGateway: refused tries are waited out with the retry rule's
// back-off (capped at its max_delay) and never count against its attempts.
// A stretch of refusals is logged once: a warning when it begins, an info
// when a call is accepted again; an optional hook hears of both (a start or
// a load says "reconnecting" meanwhile).
//
//   BusyGateway busy("the live stream");
//   ... a call ended with `err`:
//   if (busy.Refused(err)) { ctx.SleepFor(busy.Wait(backoff)); continue; }
//   busy.Accepted();
//
// Thread-safety: every method may be called from any thread (the reader of
// a call and the thread that watches it both say when it was accepted).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "src/internal/retry/retry.h"

namespace gxr::destination {

// Upper bound of the wait between refused tries when the retry rule has no
// max_delay.
inline constexpr Duration kMaxBusyWait = std::chrono::seconds(30);

class BusyGateway {
 public:
  // Called with true when a stretch of refusals begins, with false when it
  // ends (before the log entry of either).
  using StretchHook = std::function<void(bool busy)>;

  // `what` names the calls' purpose in the log ("the live stream").
  explicit BusyGateway(std::string what, StretchHook on_stretch = nullptr)
      : what_(std::move(what)), on_stretch_(std::move(on_stretch)) {}

  // True when `error` is the gateway's refusal (code RESOURCE_EXHAUSTED);
  // the first of a stretch logs "The gateway is busy: its calls are refused
  // until it has room; waiting without counting them as failures".
  bool Refused(const Error& error);
  // A call was accepted: ends the stretch, logging "The gateway accepts
  // calls again" once. True when a stretch ended here.
  bool Accepted();
  // Refusals since the stretch began; false when none runs.
  bool Busy() const { return busy_.load(std::memory_order_acquire); }
  // The wait before the next try of the stretch: the back-off of its
  // refusals so far, capped at options.max_delay (kMaxBusyWait without one).
  Duration Wait(const retry::Options& options) const;

 private:
  const std::string what_;
  const StretchHook on_stretch_;
  std::atomic<bool> busy_{false};
  mutable std::mutex mu_;
  uint64_t refusals_ = 0;  // guarded by mu_
};

// Runs `fn` again, after busy.Wait, for as long as the gateway refuses it as
// busy; returns its first other answer (then no stretch runs), or the
// context's error when `ctx` ends. One try of a retry rule: what `fn` did
// before the call that was refused (a wipe, say) is not done again.
Status WaitOutBusy(const Context& ctx, const retry::Options& options, BusyGateway& busy,
                   const std::function<Status()>& fn);

// Runs `fn` under the retry rule of `options`, except that tries the gateway
// refuses as busy are waited out (WaitOutBusy) and not counted. Ends with the
// context's error when `ctx` ends, with the retry rule's "All attempts fail:"
// error when the counted tries are used up.
Status RetryUnlessBusy(const Context& ctx, const retry::Options& options, BusyGateway& busy,
                       const std::function<Status()>& fn);

template <class T>
Result<T> WaitOutBusy(const Context& ctx, const retry::Options& options, BusyGateway& busy,
                      const std::function<Result<T>()>& fn) {
  return retry::WithResult<T>(
      [&](const std::function<Status()>& f) { return WaitOutBusy(ctx, options, busy, f); }, fn);
}

template <class T>
Result<T> RetryUnlessBusy(const Context& ctx, const retry::Options& options, BusyGateway& busy,
                          const std::function<Result<T>()>& fn) {
  return retry::WithResult<T>(
      [&](const std::function<Status()>& f) { return RetryUnlessBusy(ctx, options, busy, f); }, fn);
}

}  // namespace gxr::destination
