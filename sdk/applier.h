#pragma once
// ReplicasetApplier: the caller's receiver of change events, and the only
// way back from the streamer into the caller.
//
// The streamer calls Apply on the thread that called GetEvents or
// GetSnapshot, once per row, in stream order; the applier owns the event
// from then on. An error from Apply ends the stream and is returned to the
// caller as it is. `ctx` is the streaming call's context.

#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "sdk/event.h"

namespace gxr::sdk {

class ReplicasetApplier {
 public:
  virtual ~ReplicasetApplier() = default;
  virtual Status Apply(const Context& ctx, std::unique_ptr<Event> event) = 0;
};

// Adapts a function to ReplicasetApplier.
class ReplicasetApplierFn final : public ReplicasetApplier {
 public:
  using Fn = std::function<Status(const Context&, std::unique_ptr<Event>)>;
  explicit ReplicasetApplierFn(Fn fn) : fn_(std::move(fn)) {}
  Status Apply(const Context& ctx, std::unique_ptr<Event> event) override {
    return fn_(ctx, std::move(event));
  }

 private:
  Fn fn_;
};

}  // namespace gxr::sdk
