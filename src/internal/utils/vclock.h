#pragma once
// Comparison of two replication positions (vclocks) and the reading of
// their components from decoded MessagePack.
//
// Stateless; thread-safe.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "src/internal/utils/num.h"

namespace gxr::utils {

// True when `a` is at least `b` in every component (equal vclocks
// included), false when `b` is at least `a` everywhere and they differ.
// The shorter vclock counts as extended with zeros. Vclocks of which
// neither covers the other give the error "vсlocks are not comparable"
// (its second letter is the Cyrillic es, as the text has always been).
Result<bool> CompareVClocks(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// The components of a stored vclock are read with Num2uint64 (num.h).

}  // namespace gxr::utils
