#include "base/gate.h"

#include <cstdlib>
#include <utility>

namespace gxr {

Gate::Holder& Gate::Holder::operator=(Holder&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
    weight_ = other.weight_;
  }
  return *this;
}

void Gate::Holder::Release() {
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->Leave(weight_);
}

Gate::~Gate() {
  std::lock_guard lock(mu_);
  // A holder would touch the gate after it is gone.
  if (count_ != 0) std::abort();
}

bool Gate::TryEnter(size_t n) {
  if (n == 0) std::abort();  // an entry that counts nothing would not be waited for
  std::lock_guard lock(mu_);
  if (closed_ || n > capacity_ - count_) return false;
  count_ += n;
  return true;
}

void Gate::Leave(size_t n) {
  // Notifying under the lock: once Close sees the count reach 0 and returns,
  // its owner may destroy the gate, so nothing here may touch it after the
  // lock is released.
  std::lock_guard lock(mu_);
  if (n == 0 || count_ < n) std::abort();  // Leave without an entry
  count_ -= n;
  if (count_ == 0) cv_.notify_all();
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
