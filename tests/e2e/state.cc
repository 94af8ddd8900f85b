/*
 * Converts event vclocks into position maps, compares positions, and reports the row differences
 * between two Rows views, space by space.
 */
#include "tests/e2e/state.h"

#include <set>

#include "tests/support/e2e_model.h"

namespace gxr::testsupport {
namespace {

constexpr size_t kSamples = 5;

}  // namespace

// The vclock index is the replica id and zeros are dropped, so [0, 4, 0, 9] becomes {1: 4, 3: 9}.
Positions VclockOf(const Event& e) {
  Positions p;
  for (int i = 0; i < e.vclock_size(); ++i) {
    if (e.vclock(i) != 0) p[static_cast<uint64_t>(i)] = e.vclock(i);
  }
  return p;
}

// Zero components of `want` are skipped: have {1: 5} covers want {1: 5, 2: 0} but not {1: 6}.
bool Covers(const Positions& have, const Positions& want) {
  for (const auto& [id, lsn] : want) {
    auto it = have.find(id);
    if (lsn != 0 && (it == have.end() || it->second < lsn)) return false;
  }
  return true;
}

std::string DiffRows(const Rows& want, const Rows& got) {
  std::string out;
  std::set<std::string> spaces;
  for (const auto& [space, rows] : want) spaces.insert(space);
  for (const auto& [space, rows] : got) spaces.insert(space);
  const std::map<std::string, std::string> none;
  for (const std::string& space : spaces) {
    auto w = want.find(space);
    auto g = got.find(space);
    const auto& rows = w == want.end() ? none : w->second;
    const auto& have = g == got.end() ? none : g->second;
    size_t missing = 0, extra = 0, differ = 0;
    std::string samples;
    // Samples are kept for the first kSamples discrepancies of each space, counted after the
    // increment, and a differing row shows both its want line and its got line.
    auto show = [&](const std::string& what, const std::string& tuple) {
      if (missing + extra + differ <= kSamples) samples += "\n  " + what + " " + Text(*Decode(tuple));
    };
    for (const auto& [pk, t] : rows) {
      auto h = have.find(pk);
      if (h == have.end()) {
        ++missing;
        show("missing", t);
      } else if (h->second != t) {
        ++differ;
        show("want", t);
        show("got ", h->second);
      }
    }
    for (const auto& [pk, t] : have) {
      if (rows.count(pk) == 0) {
        ++extra;
        show("extra", t);
      }
    }
    // A space is listed only when something differs in it, so agreement yields an empty string.
    if (missing + extra + differ > 0) {
      out += space + ": " + std::to_string(missing) + " missing, " + std::to_string(extra) + " extra, " +
             std::to_string(differ) + " different of " + std::to_string(rows.size()) + samples + "\n";
    }
  }
  return out;
}

}  // namespace gxr::testsupport
