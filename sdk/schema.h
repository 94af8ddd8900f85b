#pragma once
// Schema: the change-capture copy of a source instance's schema (its spaces
// by name and by id, with their fields and indexes).
//
// A Schema is a plain value that shares nothing with the connector's loaded
// schema: every map holds its own copies (the two space maps hold separate
// copies of each space), so the caller may keep and change it freely.
//
// Thread-safety: plain values.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "connector/schema.h"

namespace gxr::sdk {

struct Field {
  uint32_t ID = 0;  // 0-based position in the space format
  std::string Name;
  std::string Type;  // the database's type name
  friend bool operator==(const Field&, const Field&) = default;
};

struct IndexField {
  uint32_t ID = 0;  // field position
  std::string Type;
  friend bool operator==(const IndexField&, const IndexField&) = default;
};

struct Index {
  uint32_t ID = 0;
  uint32_t SpaceID = 0;
  std::string Name;
  std::string Type;
  bool Unique = false;
  std::vector<IndexField> Fields;
  friend bool operator==(const Index&, const Index&) = default;
};

struct Space {
  uint32_t ID = 0;
  std::string Name;
  uint32_t FieldsCount = 0;
  std::map<std::string, Field> Fields;
  std::map<uint32_t, Field> FieldsByID;
  std::map<std::string, Index> Indexes;
  std::map<uint32_t, Index> IndexesByID;
  friend bool operator==(const Space&, const Space&) = default;
};

struct Schema {
  std::map<std::string, Space> Spaces;
  std::map<uint32_t, Space> SpacesByID;
  friend bool operator==(const Schema&, const Schema&) = default;
};

// A deep copy of one connector space.
Space copySpace(const korvel::Space& space);
// A deep copy of a connector schema; null gives an empty schema.
Schema CopySchema(const korvel::Schema* schema);

}  // namespace gxr::sdk
