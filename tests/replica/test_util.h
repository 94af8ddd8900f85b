#pragma once
// Helpers shared by the replication client tests: rows in source form,
// dial options for the scripted server, packet collectors.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "connector/dialer.h"
#include "replica/consumer.h"
#include "tests/support/bxp_replication.h"
#include "tests/support/bxp_test_server.h"

namespace gxr::replica::testing {

using namespace std::chrono_literals;

inline korvel::DialOpts TestDialOpts() {
  korvel::DialOpts opts;
  opts.DialTimeout = std::chrono::nanoseconds(30s).count();  // far above what a loaded machine takes
  opts.User = "test";
  opts.Password = "test-secret";
  return opts;
}

// An insert row {0x10: 512, 0x21: [lsn, "v"]} of replica `replica_id`.
inline std::string InsertRow(uint64_t replica_id, uint64_t lsn, std::optional<uint64_t> tsn = std::nullopt,
                             std::optional<uint64_t> flags = std::nullopt) {
  testsupport::RowHeader h;
  h.code = 2;
  h.replica_id = replica_id;
  h.lsn = lsn;
  h.timestamp = 1700000000.5;
  h.tsn = tsn;
  h.flags = flags;
  return testsupport::RowFrame(
      h, testsupport::InsertBody(512, testsupport::ArrayOf({testsupport::PackUint(lsn), testsupport::PackStr("v")})));
}

// Keeps every packet; never blocks.
class Collector final : public PacketHandler {
 public:
  void Handle(const Context&, Packet packet) override {
    std::lock_guard lock(mu_);
    if (packet.Empty() || packet.Error) done_ = true;
    texts_.push_back(packet.String());
    packets_.push_back(std::move(packet));
    cv_.notify_all();
  }
  // Waits until the request's last packet (empty or with an error) arrived.
  bool WaitDone(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return packets_.size() >= n; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // Runs `fn` over the packets under the lock.
  template <class F>
  auto With(F fn) {
    std::lock_guard lock(mu_);
    return fn(packets_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Packet> packets_;     // guarded by mu_
  std::vector<std::string> texts_;  // guarded by mu_
  bool done_ = false;               // guarded by mu_
};

}  // namespace gxr::replica::testing
