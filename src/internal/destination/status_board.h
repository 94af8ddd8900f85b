#pragma once
// StatusBoard: the destination client's status text, written by the parts
// of a start (loader, live stream) and by the lifecycle, read by the control
// API.
//
// Thread-safety: every method may be called from any thread.

#include <mutex>
#include <string>
#include <string_view>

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

 private:
  mutable std::mutex mu_;
  std::string status_ = kStatusDisconnected;  // guarded by mu_
};

}  // namespace gxr::destination
