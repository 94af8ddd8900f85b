#pragma once
// ReplicasetApplier: the caller's receiver of change events, and the only
// way back from the streamer into the caller.
//
// The streamer calls Apply on the thread that called GetEvents or
// GetSnapshot, once per row, in stream order, and Flush after each batch of
// rows; the applier owns the event from then on. An error from Apply ends
// the stream and is returned to the caller as it is. `ctx` is the streaming
// call's context.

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
  // Called after the last event of each batch (rows that were read
  // together) and once more before the streaming call returns, also after an
  // error: an applier may hold what it made of the events until then. An
  // error ends the stream like one of Apply. The default does nothing.
  virtual Status Flush(const Context& /*ctx*/) { return OkStatus(); }
};

// Adapts a function (and optionally a flush) to ReplicasetApplier.
class ReplicasetApplierFn final : public ReplicasetApplier {
 public:
  using Fn = std::function<Status(const Context&, std::unique_ptr<Event>)>;
  using FlushFn = std::function<Status(const Context&)>;
  explicit ReplicasetApplierFn(Fn fn, FlushFn flush = nullptr) : fn_(std::move(fn)), flush_(std::move(flush)) {}
  Status Apply(const Context& ctx, std::unique_ptr<Event> event) override {
    return fn_(ctx, std::move(event));
  }
  Status Flush(const Context& ctx) override { return flush_ ? flush_(ctx) : OkStatus(); }

 private:
  Fn fn_;
  FlushFn flush_;
};

}  // namespace gxr::sdk
