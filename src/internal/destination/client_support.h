#pragma once
// Small pieces shared by the parts of the destination's gateway client
// (channel, event loop, snapshot loader, live stream): the retry rule and
// the stream queue's capacity of the configuration, a debug scope, and the
// tie of a gRPC call to a Context.
//
// Thread-safety: the functions are pure; a DebugScope or CallContext
// belongs to the thread that made it.

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "log/logger.h"
#include "src/internal/config/config.h"
#include "src/internal/retry/retry.h"

namespace gxr::destination {

// The retry rule of the destination section.
inline retry::Options RetryOptions(const config::Destination& cfg) {
  return retry::Options::FromMillis(cfg.StartRetryDelay, cfg.MaxRetryDelay, cfg.RetryAttempts);
}

// Capacity of the queue between a stream's reader and its event loop.
inline size_t StreamCapacity(const config::Destination& cfg) {
  return static_cast<size_t>(std::max<int64_t>(1, cfg.BufferSize));
}

// Logs "<name> start" on entry and "<name> done" on every exit, at debug.
class DebugScope {
 public:
  explicit DebugScope(std::string_view name) : name_(name) {
    log::L().Debug(fmt::format("{} start", name_));
  }
  ~DebugScope() { log::L().Debug(fmt::format("{} done", name_)); }
  DebugScope(const DebugScope&) = delete;
  DebugScope& operator=(const DebugScope&) = delete;

 private:
  std::string_view name_;
};

// Ties a gRPC call to a Context: the call is cancelled when the context ends.
class CallContext {
 public:
  explicit CallContext(const Context& ctx)
      : on_cancel_(ctx.OnCancel([this] { call_.TryCancel(); })) {}
  grpc::ClientContext& call() { return call_; }

 private:
  grpc::ClientContext call_;
  // Registered after call_ exists; unregistered first.
  std::unique_ptr<Context::CancelCallback> on_cancel_;
};

}  // namespace gxr::destination
