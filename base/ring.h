#pragma once
// Ring<T>: a FIFO over a circular array that grows (doubling) when full and
// never shrinks, so a queue in steady use stops allocating.
//
// Thread-safety: none of its own; its owner locks around it.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace gxr {

template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return *slots_[head_]; }
  void push_back(T item) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(item));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }

 private:
  void Grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 4 : 2 * slots_.size());
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace gxr
