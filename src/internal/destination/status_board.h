#pragma once
// StatusBoard: the destination client's status, written by the parts of a
// start (loader, live stream) and by the lifecycle, read by the control API:
// the status text, and the known source replicasets that the live stream
// does not follow: those the gateway listed before, and those the
// destination cluster holds a record of (a position or a load mark).
//
// Thread-safety: every method may be called from any thread.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace gxr::destination {

// Status texts.
inline constexpr char kStatusDisconnected[] = "disconnected";
inline constexpr char kStatusConnected[] = "connected";
inline constexpr char kStatusRebootstraping[] = "rebootstraping";
inline constexpr char kStatusInitbootstraping[] = "initbootstraping";
inline constexpr char kStatusStreaming[] = "streaming";
inline constexpr char kStatusReconnecting[] = "reconnecting";

class StatusBoard {
 public:
  void Set(std::string_view status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return status_;
  }

  // The gateway listed `uuids`, or the destination cluster holds a record
  // of each: each is known from now on.
  void Known(const std::vector<std::string>& uuids) {
    std::lock_guard lock(mu_);
    known_.insert(uuids.begin(), uuids.end());
  }
  // The live stream follows `uuids` (nullopt: no live stream runs).
  void Following(std::optional<std::vector<std::string>> uuids) {
    std::lock_guard lock(mu_);
    if (!uuids) {
      followed_.reset();
      return;
    }
    followed_.emplace(uuids->begin(), uuids->end());
  }
  // While a live stream runs, the known source replicasets it does not
  // follow, sorted; empty otherwise.
  std::vector<std::string> Missing() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (!followed_) return out;
    for (const std::string& uuid : known_) {
      if (followed_->count(uuid) == 0) out.push_back(uuid);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string status_ = kStatusDisconnected;        // guarded by mu_
  std::set<std::string> known_;                     // guarded by mu_
  std::optional<std::set<std::string>> followed_;   // guarded by mu_
};

}  // namespace gxr::destination
