/*
 * Creates Time values from Unix parts or Abseil times and formats them. Unix is where nanoseconds
 * are normalised into [0, 10^9) and seconds saturate, and FromAbsl and In both go through it.
 */
#include "connector/datetime/zoned_time.h"

#include <limits>

#include "connector/datetime/internal/civil.h"

namespace gxr::korvel::datetime {

Time Time::Unix(int64_t seconds, int64_t nanos, Location zone) {
  using internal::Int128;
  constexpr int64_t kNano = 1'000'000'000;
  // The sum is taken in 128 bits so it cannot overflow before the clamp below. Example: seconds 10
  // with nanos -1 gives 9 seconds and 999999999 nanos.
  Int128 s = Int128(seconds) + internal::FloorDiv(nanos, kNano);
  Time t;
  t.nanos_ = static_cast<int32_t>(internal::FloorMod(nanos, kNano));
  if (s > std::numeric_limits<int64_t>::max()) {
    s = std::numeric_limits<int64_t>::max();
  } else if (s < std::numeric_limits<int64_t>::min()) {
    s = std::numeric_limits<int64_t>::min();
  }
  t.seconds_ = static_cast<int64_t>(s);
  t.zone_ = std::move(zone);
  return t;
}

Time Time::FromAbsl(absl::Time t, Location zone) {
  if (t == absl::InfiniteFuture()) return Unix(std::numeric_limits<int64_t>::max(), 0, std::move(zone));
  if (t == absl::InfinitePast()) return Unix(std::numeric_limits<int64_t>::min(), 0, std::move(zone));
  // Example: half a second before the epoch gives seconds -1 and nanos 500000000.
  int64_t seconds = absl::ToUnixSeconds(t);  // floor
  int64_t nanos = absl::ToInt64Nanoseconds(absl::Floor(t - absl::FromUnixSeconds(seconds),
                                                       absl::Nanoseconds(1)));
  return Unix(seconds, nanos, std::move(zone));
}

absl::Time Time::ToAbsl() const { return absl::FromUnixSeconds(seconds_) + absl::Nanoseconds(nanos_); }

std::string Time::String() const {
  int32_t offset = Offset();
  // The offset is added in 128 bits so that instants near the 64-bit limits do not overflow their
  // local seconds.
  return internal::FormatLocal(internal::Int128(seconds_) + offset, nanos_) + " " +
         internal::FormatOffset(offset) + " " + zone_.AbbreviationAt(seconds_);
}

}  // namespace gxr::korvel::datetime
