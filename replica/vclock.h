#pragma once
// Vclock: a replication position, one LSN per replica id.
//
// Component i is the last LSN of replica id i that the holder has seen;
// component 0 is the instance's own local component, which is never sent to
// a source instance. A vclock has room for kCapacity (32) components, the
// most a replicaset can have, and keeps them inline: copying a Vclock never
// allocates, so every record of the stream can carry its own copy cheaply.
//
// The length is the number of components that were ever set (ids between are
// 0). A default-constructed vclock has length 0 and counts as "unset".
//
// Thread-safety: a plain value; use ConcurrentVclock to share one.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace gxr::replica {

class Vclock {
 public:
  static constexpr std::size_t kCapacity = 32;

  Vclock() = default;
  // Copies take only the components in use: a vclock is copied into every
  // record of a stream.
  Vclock(const Vclock& other) : size_(other.size_) {
    std::copy_n(other.lsn_.begin(), size_, lsn_.begin());
  }
  Vclock& operator=(const Vclock& other) {
    size_ = other.size_;
    std::copy_n(other.lsn_.begin(), size_, lsn_.begin());
    return *this;
  }
  // A vclock holding `components` in order; more than kCapacity fails with
  // "vclock id 32 > cap(32)".
  static Result<Vclock> FromList(std::span<const uint64_t> components);

  // Sets component `id` to `lsn`, lengthening the vclock to id + 1 when it is
  // shorter (components between become 0). An id of kCapacity or more fails
  // with "vclock id %d > cap(%d)" and leaves the vclock unchanged.
  Status Set(uint64_t id, uint64_t lsn);
  // Component `id`; ids from the length up to kCapacity - 1 give 0; larger
  // ids fail as in Set.
  Result<uint64_t> Get(uint64_t id) const;
  // An independent copy (the same as copying the value; kept for callers that
  // want to say so).
  Vclock Copy() const { return *this; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  static constexpr std::size_t capacity() { return kCapacity; }
  // Component i < size().
  uint64_t operator[](std::size_t i) const { return lsn_[i]; }
  std::span<const uint64_t> Components() const { return {lsn_.data(), size_}; }
  std::vector<uint64_t> ToVector() const { return {lsn_.begin(), lsn_.begin() + size_}; }
  // Sum of all components: how far the replicaset has gone in total.
  uint64_t Signature() const;

  // "[0 10 0 7]".
  std::string String() const;

  friend bool operator==(const Vclock& a, const Vclock& b) {
    return a.size_ == b.size_ && std::equal(a.lsn_.begin(), a.lsn_.begin() + a.size_, b.lsn_.begin());
  }

 private:
  // Components from size_ on are never read (Set zeroes the ones it
  // uncovers), so they are left uninitialised.
  std::array<uint64_t, kCapacity> lsn_;
  uint32_t size_ = 0;
};

// The error of an id beyond the capacity: "vclock id %d > cap(%d)".
Error VclockIdError(uint64_t id);

// A Vclock behind a readers-writer lock, shared by a writer task and reader
// tasks (the replication reader raises it, the acknowledgement task copies
// it). Thread-safe.
class ConcurrentVclock {
 public:
  explicit ConcurrentVclock(const Vclock& v) : v_(v) {}
  Status Set(uint64_t id, uint64_t lsn) {
    std::unique_lock lock(mu_);
    return v_.Set(id, lsn);
  }
  Result<uint64_t> Get(uint64_t id) const {
    std::shared_lock lock(mu_);
    return v_.Get(id);
  }
  Vclock Copy() const {
    std::shared_lock lock(mu_);
    return v_;
  }
  // Sets component `id` to `lsn` when `lsn` is above it, under one write
  // lock; an id of 32 or more fails as Get and Set do.
  Status Raise(uint64_t id, uint64_t lsn) {
    std::unique_lock lock(mu_);
    GXR_ASSIGN_OR_RETURN(uint64_t current, v_.Get(id));
    if (lsn <= current) return OkStatus();
    return v_.Set(id, lsn);
  }

 private:
  mutable std::shared_mutex mu_;
  Vclock v_;  // guarded by mu_
};

}  // namespace gxr::replica
