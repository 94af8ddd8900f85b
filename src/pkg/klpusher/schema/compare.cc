/*
 * Checks that a source space and the destination space agree before anything is written.
 * CompareSpace compares the names and the field counts, then looks up each source field by name in
 * the destination and hands each pair to CompareField, which compares name, type and nullability.
 * A space whose Fields is unset counts as having no fields. WithFields builds a NewSpace option
 * that installs a given field map.
 */
#include "src/pkg/klpusher/schema/compare.h"

#include <fmt/format.h>

#include <utility>

namespace gxr::klpusher::schema {
namespace {

// Every mismatch is reported with kFailedPrecondition.
Error Mismatch(std::string text) { return Error(Code::kFailedPrecondition, std::move(text)); }

}  // namespace

Status CompareSpace(const Space& source, const Space& destination) {
  if (source.Name != destination.Name) {
    return Mismatch(fmt::format("space names doesn't match: {} - {}", source.Name, destination.Name));
  }
  // One shared empty map stands in for an unset Fields, so a space with nullopt and one with an
  // empty map match each other.
  static const std::map<std::string, Field> kNone;
  const auto& src = source.Fields ? *source.Fields : kNone;
  const auto& dst = destination.Fields ? *destination.Fields : kNone;
  if (src.size() != dst.size()) {
    return Mismatch(fmt::format("number of fields doesn't match for space: {}", source.Name));
  }
  // Equal sizes plus every source name found in the destination means both hold the same names;
  // Index is never compared here.
  for (const auto& [name, field] : src) {
    auto it = dst.find(name);
    if (it == dst.end()) {
      return Mismatch(
          fmt::format("field - {} doesn't exist in destination for space: {}", name, source.Name));
    }
    GXR_RETURN_IF_ERROR(CompareField(source.Name, field, it->second));
  }
  return OkStatus();
}

Status CompareField(const std::string& space, const Field& source, const Field& destination) {
  if (source.Name != destination.Name) {
    return Mismatch(fmt::format("names for space - {} doesn't match: {} - {}", space, source.Name,
                                destination.Name));
  }
  if (source.Type != destination.Type) {
    return Mismatch(fmt::format("types for space - {} doesn't match for field {}", space, source.Name));
  }
  if (source.IsNullable != destination.IsNullable) {
    return Mismatch(fmt::format("is_nullable for space - {} doesn't match for field {}", space, source.Name));
  }
  return OkStatus();
}

Option WithFields(std::map<std::string, Field> fields) {
  return [fields = std::move(fields)](Space& space) -> Status {
    space.Fields = fields;
    return OkStatus();
  };
}

}  // namespace gxr::klpusher::schema
