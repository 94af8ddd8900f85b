#pragma once
// Comparison of a source space with the destination space of the same name,
// before anything is written into it.
//
// Two spaces match when they have the same name and the same fields by name,
// each with the same type name and nullability. Positions are not compared:
// a destination may order the same fields differently (the transformer
// reorders tuples). Stateless; thread-safe.

#include <string>

#include "base/result.h"
#include "src/pkg/klpusher/schema/space.h"

namespace gxr::klpusher::schema {

// OkStatus when `source` and `destination` match; otherwise the first
// difference found (fields are looked at in no fixed order):
//   "space names doesn't match: <source> - <destination>"
//   "number of fields doesn't match for space: <name>"
//   "field - <field> doesn't exist in destination for space: <name>"
//   or CompareField's error.
Status CompareSpace(const Space& source, const Space& destination);

// OkStatus when the fields match in name, type and nullability:
//   "names for space - <space> doesn't match: <source> - <destination>"
//   "types for space - <space> doesn't match for field <field>"
//   "is_nullable for space - <space> doesn't match for field <field>"
Status CompareField(const std::string& space, const Field& source, const Field& destination);

// The NewSpace option that sets the space's fields to `fields`; never fails.
Option WithFields(std::map<std::string, Field> fields);

}  // namespace gxr::klpusher::schema
