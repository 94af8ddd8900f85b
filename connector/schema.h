#pragma once
// Schema: the spaces and indexes of a server as loaded from its system
// views, the decoding of those rows, and the resolution of space and index
// names to the numeric ids that requests carry.
//
// A loaded Schema is never changed: a connection publishes it as a
// std::shared_ptr<const Schema> and a new load publishes a new one, so any
// number of threads may read it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "msgpack/decoder.h"
#include "msgpack/value.h"

namespace gxr::korvel {

struct Field {
  uint32_t id = 0;  // 0-based position in the space format
  std::string name;
  std::string type;
};

struct IndexField {
  uint32_t id = 0;  // field number
  std::string type;
};

struct Index {
  uint32_t id = 0;
  uint32_t space_id = 0;
  std::string name;
  std::string type;
  bool unique = false;
  std::vector<IndexField> fields;
};

struct Space {
  uint32_t id = 0;
  std::string name;
  std::string engine;
  bool temporary = false;
  uint32_t fields_count = 0;
  std::map<std::string, Field> fields;  // named fields only
  std::map<uint32_t, Field> fields_by_id;
  std::map<std::string, Index> indexes;
  std::map<uint32_t, Index> indexes_by_id;
};

// A space or an index as a request names it: nothing (an index left out), a
// name, a number, or a schema object (its id is taken). Implicit from all of
// these so that requests read naturally: NewSelectRequest("tester"),
// NewSelectRequest(512), .Index("primary").
class SchemaRef {
 public:
  SchemaRef() = default;                                                       // nothing
  SchemaRef(std::string name) : kind_(Kind::kName), name_(std::move(name)) {}  // NOLINT
  SchemaRef(std::string_view name) : kind_(Kind::kName), name_(name) {}        // NOLINT
  SchemaRef(const char* name) : kind_(Kind::kName), name_(name) {}             // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      SchemaRef(T id) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      signed_ = static_cast<int64_t>(id);
    } else {
      kind_ = Kind::kUnsigned;
      unsigned_ = static_cast<uint64_t>(id);
    }
  }
  SchemaRef(const Space& space) : kind_(Kind::kUnsigned), unsigned_(space.id) {}  // NOLINT
  SchemaRef(const Index& index) : kind_(Kind::kUnsigned), unsigned_(index.id) {}  // NOLINT
  // A decoded or built value: text is a name, an integer a number, nil is
  // nothing; any other kind is kept as an unusable reference that fails to
  // resolve.
  static SchemaRef FromValue(const msgpack::Value& v);

  bool IsNone() const { return kind_ == Kind::kNone; }
  bool IsName() const { return kind_ == Kind::kName; }
  bool IsNumber() const { return kind_ == Kind::kSigned || kind_ == Kind::kUnsigned; }
  // The name, or nullptr when this is not a name.
  const std::string* name() const { return kind_ == Kind::kName ? &name_ : nullptr; }
  // The id when this is a number within the unsigned 32-bit range. A number
  // outside it is refused ("<what> <n> is outside the unsigned 32-bit
  // range"), never truncated into another id; a reference that is not a
  // number gives "<what> is not a number".
  Result<uint32_t> Id(std::string_view what = "id") const;

 private:
  enum class Kind : uint8_t { kNone, kName, kSigned, kUnsigned, kInvalid };
  Kind kind_ = Kind::kNone;
  std::string name_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
};

// Resolves the space and index of a request to numeric ids. Implemented by
// Schema; a connection without a schema passes nullptr to the free function
// below.
class SchemaResolver {
 public:
  virtual ~SchemaResolver() = default;
  // Sets *space_id when the space resolves, even when the index then fails;
  // sets *index_id (0 for an absent index) on success.
  virtual Status ResolveSpaceIndex(const SchemaRef& space, const SchemaRef& index,
                                   uint32_t* space_id, uint32_t* index_id) const = 0;
};

// With a resolver, asks it; with nullptr (no schema loaded) numbers resolve
// and names fail with "Schema is not loaded".
Status ResolveSpaceIndex(const SchemaResolver* resolver, const SchemaRef& space,
                         const SchemaRef& index, uint32_t* space_id, uint32_t* index_id);

class Schema final : public SchemaResolver {
 public:
  uint64_t version = 0;  // loading leaves it 0
  // Both maps refer to the same Space objects; shared so that a space is
  // stored once and stays valid as long as the Schema.
  std::map<std::string, std::shared_ptr<const Space>> spaces;
  std::map<uint32_t, std::shared_ptr<const Space>> spaces_by_id;

  // Texts: "Schema is not loaded" is never produced here (a Schema is
  // loaded); "there is no space with name %s", "there is no space with id
  // %d", "space %s has not index with name %s", "unexpected type of space
  // param", "unexpected type of index param", plus the range error of
  // SchemaRef::Id().
  Status ResolveSpaceIndex(const SchemaRef& space, const SchemaRef& index, uint32_t* space_id,
                           uint32_t* index_id) const override;

  // Builds a schema from decoded rows: each space goes under its id and
  // (when not empty) its name, each index into its space. An index whose
  // space is not among `spaces` fails with "concurrent schema update".
  static Result<std::shared_ptr<const Schema>> Build(std::vector<Space> spaces,
                                                     std::vector<Index> indexes);
};

// Decodes one row of the spaces view at the decoder's position (an array:
// id, owner, name, engine, field count, [flags], [format], further
// elements skipped).
Result<Space> DecodeSpace(msgpack::Decoder& dec);
// Decodes one row of the indexes view (space id, index id, name, type,
// options, parts; the older integer forms included; elements after the
// parts skipped).
Result<Index> DecodeIndex(msgpack::Decoder& dec);
// An array of rows of each kind (the data of a select answer).
Result<std::vector<Space>> DecodeSpaces(msgpack::Decoder& dec);
Result<std::vector<Index>> DecodeIndexes(msgpack::Decoder& dec);

}  // namespace gxr::korvel
