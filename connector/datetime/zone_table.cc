/*
 * Answers zone lookups in both directions over the generated rows. Index to name is a binary
 * search over the ascending index table. Name to index goes through a hash map that covers both
 * tables and is filled on the first call.
 */
#include "connector/datetime/internal/zone_table.h"

#include <algorithm>
#include <unordered_map>

namespace gxr::korvel::datetime {
namespace {

using NameIndex = std::unordered_map<std::string_view, int16_t>;

const NameIndex& Names() {
  // Built once; the rows are static, so the views stay valid.
  static const NameIndex names = [] {
    NameIndex m;
    // emplace keeps the first entry for a key, so an alias spelled like an index-table name never
    // replaces it, and ZoneNameCount counts distinct names.
    m.reserve(internal::kZoneIndexRowCount + internal::kZoneAliasRowCount);
    for (const auto& row : internal::kZoneIndexRows) m.emplace(row.name, row.index);
    for (const auto& row : internal::kZoneAliasRows) m.emplace(row.name, row.index);
    return m;
  }();
  return names;
}

}  // namespace

std::optional<std::string_view> ZoneNameByIndex(int64_t index) {
  auto table = ZoneIndexTable();
  // The search relies on the rows' ascending index order; an index outside the int16 range finds
  // no equal row and gives nullopt.
  auto it = std::lower_bound(table.begin(), table.end(), index,
                             [](const internal::ZoneIndexRow& row, int64_t i) { return row.index < i; });
  if (it == table.end() || it->index != index) return std::nullopt;
  return std::string_view(it->name);
}

std::optional<int16_t> ZoneIndexByName(std::string_view name) {
  const NameIndex& names = Names();
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

std::span<const internal::ZoneIndexRow> ZoneIndexTable() { return internal::kZoneIndexRows; }

std::span<const internal::ZoneAliasRow> ZoneAliasTable() { return internal::kZoneAliasRows; }

size_t ZoneNameCount() { return Names().size(); }

}  // namespace gxr::korvel::datetime
