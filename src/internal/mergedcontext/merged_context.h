#pragma once
// MergedContext: a context that ends when either of two parents ends.
//
// A streaming call of the gateway works under two lifetimes at once: the
// gateway's (shutdown) and the call's own (the client went away). Context
// has one parent, so the merged context is a cancellable context that each
// parent ends through an OnCancel registration, after recording its error;
// Deadline() reports the earlier of the two parents' deadlines.
//
//   MergedContext merged(gateway_ctx, call_ctx);
//   Work(merged.ctx());          // ends when either ends
//   merged.Err();                // the error of the parent that ended first
//
// Ownership: the MergedContext owns the child; destroying it ends ctx()
// (like a CancelSource). Thread-safety: every method is thread-safe.

#include <mutex>
#include <optional>

#include "base/context.h"

namespace gxr::mergedcontext {

class MergedContext {
 public:
  MergedContext(const Context& a, const Context& b);
  // Unregisters from the second parent (waiting for a running callback),
  // then ends ctx().
  ~MergedContext();
  MergedContext(const MergedContext&) = delete;
  MergedContext& operator=(const MergedContext&) = delete;

  // Ends when either parent ends (or this object is destroyed). It carries
  // no deadline of its own: a parent's deadline ends it through that parent.
  const Context& ctx() const { return child_.ctx(); }
  bool Done() const { return ctx().Done(); }
  // Ok while neither parent has ended; then the error of the parent that
  // ended first (kept once set).
  Status Err() const;
  // The earlier of the parents' deadlines (the second's when they are
  // equal); nullopt when neither has one.
  std::optional<TimePoint> Deadline() const;

 private:
  void End(const Context& parent);

  const Context a_;
  const Context b_;
  mutable std::mutex mu_;
  std::optional<Error> err_;  // guarded by mu_; set once
  CancelSource child_;
  // Last: unregistered first, so no callback runs into a half-destroyed
  // object.
  std::unique_ptr<Context::CancelCallback> on_a_;
  std::unique_ptr<Context::CancelCallback> on_b_;
};

// NewMergedContext as a function: the merged context of `a` and `b`.
std::unique_ptr<MergedContext> NewMergedContext(const Context& a, const Context& b);

}  // namespace gxr::mergedcontext
