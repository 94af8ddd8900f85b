#pragma once
// Space descriptions: a replicated space as the gateway reports it and the
// destination compares it, with its fields by name.
//
// NewSpace builds a Space and applies options to it in order; FetchFields is
// the option that reads the space's format from a database instance:
//
//   GXR_ASSIGN_OR_RETURN(Space space, NewSpace(name, id, {FetchFields(conn)}));
//
// FetchFields has the instance evaluate a fixed piece of code that looks the
// space up by a name passed as the evaluation's argument; the name never
// becomes part of the code text.
//
// Thread-safety: Space and Field are plain values. NewSpace and the options
// keep no state; FetchFields blocks on one evaluation request.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "connector/connector.h"

namespace gxr::klpusher::schema {

// One field of a space format.
struct Field {
  std::string Name;
  // The field's type in the database's type system, as the format gives it.
  std::string Type;
  bool IsNullable = false;
  // 0-based position of the field in the format.
  int64_t Index = 0;

  bool operator==(const Field&) const = default;
};

struct Space {
  std::string Name;
  uint32_t Id = 0;
  // Fields by name; nullopt until an option sets it.
  std::optional<std::map<std::string, Field>> Fields;

  bool operator==(const Space&) const = default;
};

// An option of NewSpace: changes the space being built or answers an error.
using Option = std::function<Status(Space& space)>;

// A Space with `name` and `id` and no fields, then `options` applied in
// order. The first option that fails stops the construction; its error is
// the result.
Result<Space> NewSpace(std::string name, uint32_t id, const std::vector<Option>& options = {});

// The option that fills Fields from the format of the space of the same
// name on the instance behind `conn` (shared so that the option keeps the
// connection object alive). The entry at position i becomes the Field
// {name, type, nullability, i}; a missing or nil "is_nullable" makes the
// field nullable; a later entry with an earlier entry's name replaces it.
// Errors:
//   - the evaluation failed (also when the space does not exist):
//     "conn.Eval(): <error>"; no connection: "conn.Eval(): no connection";
//   - the answer has no row: "conn.Eval(): empty response";
//   - an entry that is not a map: "can't convert schema format to map
//     map[any]any"; "name" or "type" not text: "can't get 'name' from field",
//     "can't get 'type' from field"; "is_nullable" neither absent, nil nor a
//     boolean: "can't convert is_nullable to bool".
// Blocks until the instance answers.
Option FetchFields(std::shared_ptr<korvel::Connector> conn);

// The code FetchFields evaluates; its one argument is the space name.
extern const char* const kSpaceFormatCode;

}  // namespace gxr::klpusher::schema
