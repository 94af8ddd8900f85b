/*
 * Implements the fixed-capacity vclock. Set lengthens the vclock and zeroes the components it
 * uncovers, so reads below size_ never touch uninitialised slots. Get treats ids past the length
 * as 0. FromList sets components in order and stops at the first failing id. Signature and String
 * read only the components in use.
 */
#include "replica/vclock.h"

#include <fmt/format.h>

#include <algorithm>

namespace gxr::replica {

Error VclockIdError(uint64_t id) {
  return Error(Code::kOutOfRange, fmt::format("vclock id {} > cap({})", id, Vclock::kCapacity));
}

Result<Vclock> Vclock::FromList(std::span<const uint64_t> components) {
  Vclock v;
  for (std::size_t i = 0; i < components.size(); ++i) {
    GXR_RETURN_IF_ERROR(v.Set(i, components[i]));
  }
  return v;
}

Status Vclock::Set(uint64_t id, uint64_t lsn) {
  if (id >= kCapacity) return VclockIdError(id);
  if (id >= size_) {
    // Example: with size_ 2, Set(5, 9) zeroes components 2 to 4, sets size_ to 6 and sets
    // component 5 to 9.
    std::fill(lsn_.begin() + size_, lsn_.begin() + id, 0);
    size_ = static_cast<uint32_t>(id + 1);
  }
  lsn_[id] = lsn;
  return OkStatus();
}

Result<uint64_t> Vclock::Get(uint64_t id) const {
  if (id >= kCapacity) return VclockIdError(id);
  if (id >= size_) return uint64_t{0};
  return lsn_[id];
}

uint64_t Vclock::Signature() const {
  uint64_t sum = 0;
  // Unsigned addition, so a sum past 2^64 wraps around.
  for (std::size_t i = 0; i < size_; ++i) sum += lsn_[i];
  return sum;
}

std::string Vclock::String() const {
  std::string out = "[";
  for (std::size_t i = 0; i < size_; ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(lsn_[i]);
  }
  out += ']';
  return out;
}

}  // namespace gxr::replica
