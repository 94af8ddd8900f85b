#include "base/gate.h"

#include <cstdlib>
#include <utility>

namespace gxr {

Gate::Holder& Gate::Holder::operator=(Holder&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void Gate::Holder::Release() {
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->Leave();
}

Gate::~Gate() {
  std::lock_guard lock(mu_);
  // A holder would touch the gate after it is gone.
  if (count_ != 0) std::abort();
}

bool Gate::TryEnter() {
  std::lock_guard lock(mu_);
  if (closed_ || count_ == capacity_) return false;
  ++count_;
  return true;
}

void Gate::Leave() {
  // Notifying under the lock: once Close sees the count reach 0 and returns,
  // its owner may destroy the gate, so nothing here may touch it after the
  // lock is released.
  std::lock_guard lock(mu_);
  if (count_ == 0) std::abort();  // Leave without an entry
  if (--count_ == 0) cv_.notify_all();
}

void Gate::Close() { (void)Close(Context()); }

Status Gate::Close(const Context& ctx) {
  std::unique_lock lock(mu_);
  closed_ = true;
  if (ctx.Wait(cv_, lock, [&] { return count_ == 0; })) return OkStatus();
  return ctx.Err();
}

bool Gate::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Gate::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace gxr
