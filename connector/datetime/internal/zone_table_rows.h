#pragma once
// Rows of the zone-index tables, generated at build time from
// data/zone-ids.tsv (see gen_zone_tables.cmake). Internal: use zone_table.h.

#include <cstddef>
#include <cstdint>

namespace gxr::korvel::datetime::internal {

// One entry of the index-to-name table.
struct ZoneIndexRow {
  int16_t index;
  const char* name;
};

// A further name (older or linked name of a zone) and the index of the zone
// it stands for.
struct ZoneAliasRow {
  int16_t index;
  const char* name;
  const char* stands_for;
};

inline constexpr size_t kZoneIndexRowCount = 630;
inline constexpr size_t kZoneAliasRowCount = 215;

// In ascending index order.
extern const ZoneIndexRow kZoneIndexRows[kZoneIndexRowCount];
extern const ZoneAliasRow kZoneAliasRows[kZoneAliasRowCount];

}  // namespace gxr::korvel::datetime::internal
