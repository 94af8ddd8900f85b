#pragma once
// The two zone tables that number time-zone names in datetime payloads.
//
// Index to name: 630 entries (zone abbreviations 1..664 with gaps, then
// area/location zone names 672..1011). Name to index: those 630 names plus
// 215 further names (older or linked names) mapping to the index of the zone
// they stand for; 845 names in all. Names compare exactly, case included.
// The numbering is the database's own, so an index means the same zone on
// both sides.
//
// The tables are constant data; lookups are safe from any thread (the name
// index is built once, on first use).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "connector/datetime/internal/zone_table_rows.h"

namespace gxr::korvel::datetime {

// The name of zone index `index`, or nullopt when the index table has none.
std::optional<std::string_view> ZoneNameByIndex(int64_t index);

// The index of `name` (any of the 845 names), or nullopt.
std::optional<int16_t> ZoneIndexByName(std::string_view name);

// The index-to-name table, ascending by index.
std::span<const internal::ZoneIndexRow> ZoneIndexTable();
// The further names of the name-to-index table.
std::span<const internal::ZoneAliasRow> ZoneAliasTable();
// Number of names in the name-to-index table.
size_t ZoneNameCount();

}  // namespace gxr::korvel::datetime
