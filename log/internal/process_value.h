#pragma once
// ProcessValue<T>: one value for the whole process behind a lock, read as a
// copy and replaced whole (the global logger, the default key/value logger).
// Internal to the log library.
//
// Thread-safety: Get and Swap may be called from any thread at once.

#include <mutex>
#include <utility>

namespace gxr::log::internal {

template <class T>
class ProcessValue {
 public:
  explicit ProcessValue(T initial) : value_(std::move(initial)) {}

  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Installs `next`; returns the value it replaced.
  T Swap(T next) {
    std::lock_guard lock(mu_);
    std::swap(value_, next);
    return next;
  }

 private:
  mutable std::mutex mu_;
  T value_;  // guarded by mu_
};

}  // namespace gxr::log::internal
