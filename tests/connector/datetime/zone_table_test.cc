/*
 * Checks the two-way mapping between time zone names and integer indexes: each name in the index
 * table round-trips through ZoneIndexByName and ZoneNameByIndex, while alias names resolve to the
 * index of the zone they stand for, and that index maps back to a different name. Lookups are
 * exact, so a name in another letter case, an empty name or an index in a gap finds nothing. It
 * also pins the layout of ZoneIndexTable: 290 slash-free abbreviations come first, ordered by
 * index inside ranges that depend on their length. Then come 340 area/location names with
 * consecutive indexes 672 to 1011, in name order.
 */
#include "connector/datetime/internal/zone_table.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace gxr::korvel::datetime {
namespace {

TEST(ZoneTableTest, TellingRows) {
  const std::vector<std::pair<std::string, int>> indexed = {
      {"A", 1},         {"Z", 25},       {"GMT", 186},           {"MSK", 238},
      {"UTC", 296},     {"Africa/Abidjan", 672}, {"Etc/GMT", 920}, {"Etc/UTC", 921},
      {"Europe/Moscow", 947}, {"Pacific/Wallis", 1011},
  };
  for (const auto& [name, index] : indexed) {
    EXPECT_EQ(ZoneIndexByName(name), index) << name;
    EXPECT_EQ(ZoneNameByIndex(index), name) << index;
  }
  // Further names map to the zone they stand for; the index still names
  // that zone.
  const std::vector<std::pair<std::string, int>> further = {
      {"Africa/Accra", 672}, {"Zulu", 921}, {"W-SU", 947}};
  for (const auto& [name, index] : further) {
    EXPECT_EQ(ZoneIndexByName(name), index) << name;
    // An alias shares the zone's index, but the reverse lookup yields the zone's own name, so it
    // cannot equal the alias.
    EXPECT_NE(ZoneNameByIndex(index), name);
  }
}

TEST(ZoneTableTest, ShapeOfTheTables) {
  auto table = ZoneIndexTable();
  ASSERT_EQ(table.size(), 630u);
  EXPECT_EQ(ZoneAliasTable().size(), 215u);
  // 630 indexed rows plus 215 aliases give the 845 names counted.
  EXPECT_EQ(ZoneNameCount(), 845u);

  // Abbreviations first, in groups by length with fixed index ranges.
  const int kFirst[] = {0, 1, 32, 128, 328, 528, 656};
  const int kLast[] = {0, 25, 120, 320, 522, 649, 664};
  size_t i = 0;
  for (; i < 290; ++i) {
    std::string name = table[i].name;
    ASSERT_GE(name.size(), 1u);
    ASSERT_LE(name.size(), 6u) << name;
    EXPECT_GE(table[i].index, kFirst[name.size()]) << name;
    EXPECT_LE(table[i].index, kLast[name.size()]) << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    if (i > 0) {
      EXPECT_LT(table[i - 1].index, table[i].index);
    }
  }
  EXPECT_EQ(table[0].index, 1);
  EXPECT_EQ(table[289].index, 664);
  // Then area/location names 672..1011 without gaps, alphabetically.
  for (; i < table.size(); ++i) {
    // Row 290 holds index 672, row 291 holds 673, and so on, so the last of the 630 rows lands on
    // 672 + 339 = 1011.
    EXPECT_EQ(table[i].index, static_cast<int>(672 + (i - 290))) << table[i].name;
    EXPECT_NE(std::string(table[i].name).find('/'), std::string::npos) << table[i].name;
    if (i > 290) {
      EXPECT_LT(std::string(table[i - 1].name), std::string(table[i].name));
    }
  }
  EXPECT_EQ(table.back().index, 1011);

  for (const auto& row : ZoneAliasTable()) {
    EXPECT_EQ(ZoneIndexByName(row.stands_for), row.index) << row.name;
    EXPECT_EQ(ZoneIndexByName(row.name), row.index) << row.name;
  }
}

TEST(ZoneTableTest, MissesAreExact) {
  EXPECT_EQ(ZoneIndexByName("utc"), std::nullopt);
  EXPECT_EQ(ZoneIndexByName("europe/moscow"), std::nullopt);
  EXPECT_EQ(ZoneIndexByName(""), std::nullopt);
  // 0, 26 and 665 sit in gaps between the ranges, 1012 is one past the end, -1 is negative, and 1
  // << 40 needs more than 32 bits; every one of them must miss.
  for (int64_t index : {int64_t{0}, int64_t{26}, int64_t{665}, int64_t{1012}, int64_t{-1},
                        int64_t{1} << 40}) {
    EXPECT_EQ(ZoneNameByIndex(index), std::nullopt) << index;
  }
}

}  // namespace
}  // namespace gxr::korvel::datetime
