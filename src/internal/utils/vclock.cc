/*
 * Decides whether one vclock covers another by tracking dominance in both directions in a single
 * pass over the components.
 */
#include "src/internal/utils/vclock.h"

#include <algorithm>

namespace gxr::utils {

Result<bool> CompareVClocks(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  bool a_ge = true;
  bool b_ge = true;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < a.size() ? a[i] : 0;
    const uint64_t y = i < b.size() ? b[i] : 0;
    if (x < y) a_ge = false;
    if (y < x) b_ge = false;
    // Fails as soon as each side has been ahead somewhere; for example, {2,1} against {1,2} fails
    // at index 1.
    if (!a_ge && !b_ge) {
      return Error(Code::kFailedPrecondition, "v\xd1\x81locks are not comparable");
    }
  }
  return a_ge;
}

}  // namespace gxr::utils
