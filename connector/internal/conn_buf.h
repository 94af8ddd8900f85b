#pragma once
// SmallWBuf: the growable write buffer of one connection shard.
//
// Requests are encoded straight into it; the writer thread swaps it whole
// for an empty one and writes it out. Reset keeps a decaying average of the
// lengths the buffer had when it was emptied and shrinks a buffer that once
// grew large back to about that average, without reallocating busy ones.
//
// Not thread-safe: guarded by the shard's buffer lock or owned by the writer.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace gxr::korvel {

class SmallWBuf {
 public:
  std::string& bytes() { return b_; }
  std::string_view view() const { return b_; }
  size_t Len() const { return b_.size(); }
  size_t Cap() const { return b_.capacity(); }
  void Trunc(size_t n) { b_.resize(n); }
  void Reserve(size_t n) { b_.reserve(n); }

  // sum = sum * 15 / 16 + length; n counts resets up to 16; a buffer above
  // 1024 bytes whose average use is below a quarter of its capacity is
  // replaced by one of the average's size; otherwise it is only emptied.
  void Reset() {
    sum_ = sum_ * 15 / 16 + b_.size();
    if (n_ < 16) ++n_;
    const uint64_t avg = sum_ / n_;
    if (b_.capacity() > 1024 && avg < b_.capacity() / 4) {
      std::string fresh;
      fresh.reserve(avg);
      b_.swap(fresh);
    } else {
      b_.clear();
    }
  }

  // Exchanges bytes, capacity and history.
  void Swap(SmallWBuf& other) {
    b_.swap(other.b_);
    std::swap(sum_, other.sum_);
    std::swap(n_, other.n_);
  }

 private:
  std::string b_;
  uint64_t sum_ = 0;
  uint64_t n_ = 0;
};

}  // namespace gxr::korvel
