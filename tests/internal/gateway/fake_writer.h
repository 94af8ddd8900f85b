#pragma once
// FakeWriter: the server side of a streaming call as the gateway's output
// loop sees it; it records every event and can fail a write.

#include <grpcpp/support/sync_stream.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "src/proto/gateway.pb.h"

namespace gxr::gateway::testing {

class FakeWriter final : public grpc::ServerWriterInterface<::gxr::Event> {
 public:
  // Writes after the first `n` fail.
  void FailAfter(size_t n) {
    std::lock_guard lock(mu_);
    fail_after_ = n;
  }
  void SendInitialMetadata() override {}
  bool Write(const ::gxr::Event& msg, grpc::WriteOptions) override {
    std::lock_guard lock(mu_);
    if (fail_after_ && events_.size() >= *fail_after_) return false;
    events_.push_back(msg);
    cv_.notify_all();
    return true;
  }
  // Waits until `n` events were written, or `ctx` ends.
  bool WaitFor(size_t n, const Context& ctx = Context()) {
    std::unique_lock lock(mu_);
    return ctx.Wait(cv_, lock, [&] { return events_.size() >= n; });
  }
  std::vector<::gxr::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<::gxr::Event> events_;  // guarded by mu_
  std::optional<size_t> fail_after_;  // guarded by mu_
};

}  // namespace gxr::gateway::testing
