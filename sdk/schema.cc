/*
 * Builds the sdk's deep copy of a connector schema. Each space is copied field by field and index
 * by index, once for the by-name map and again for the by-id map, so the two maps share nothing.
 */
#include "sdk/schema.h"

namespace gxr::sdk {
namespace {

Field CopyField(const korvel::Field& f) { return Field{f.id, f.name, f.type}; }

Index CopyIndex(const korvel::Index& idx) {
  Index out;
  out.ID = idx.id;
  out.SpaceID = idx.space_id;
  out.Name = idx.name;
  out.Type = idx.type;
  out.Unique = idx.unique;
  out.Fields.reserve(idx.fields.size());
  // Index fields keep the source's order.
  for (const korvel::IndexField& f : idx.fields) out.Fields.push_back(IndexField{f.id, f.type});
  return out;
}

}  // namespace

Space copySpace(const korvel::Space& space) {
  Space out;
  out.ID = space.id;
  out.Name = space.name;
  out.FieldsCount = space.fields_count;
  for (const auto& [name, f] : space.fields) out.Fields.emplace(name, CopyField(f));
  for (const auto& [id, f] : space.fields_by_id) out.FieldsByID.emplace(id, CopyField(f));
  for (const auto& [name, idx] : space.indexes) out.Indexes.emplace(name, CopyIndex(idx));
  for (const auto& [id, idx] : space.indexes_by_id) out.IndexesByID.emplace(id, CopyIndex(idx));
  return out;
}

Schema CopySchema(const korvel::Schema* schema) {
  Schema out;
  if (schema == nullptr) return out;
  for (const auto& [name, space] : schema->spaces) {
    // Null space entries are skipped, so a null under a name or id leaves that key absent from the
    // copy.
    if (space != nullptr) out.Spaces.emplace(name, copySpace(*space));
  }
  for (const auto& [id, space] : schema->spaces_by_id) {
    if (space != nullptr) out.SpacesByID.emplace(id, copySpace(*space));
  }
  return out;
}

}  // namespace gxr::sdk
