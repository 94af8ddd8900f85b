/*
 * Decodes rows of the server's space and index views into Space and Index values, assembles them
 * into an immutable Schema, and resolves space and index references to numeric ids. DecodeSpaces
 * and DecodeIndexes read an array of rows, handing each row to DecodeSpace or DecodeIndex. Build
 * then files every index under its space and publishes each space as one shared const object
 * reachable by id and by name. Resolution goes through a Schema when one is given; without one,
 * only numbers resolve. Every numeric id passes SchemaRef::Id, which refuses values outside the
 * unsigned 32-bit range.
 */
#include "connector/schema.h"

#include <limits>

namespace gxr::korvel {
namespace {

// Every malformed-schema error carries kInvalidArgument.
gxr::Error FormatError(std::string text) {
  return gxr::Error(Code::kInvalidArgument, std::move(text));
}

// Reads a map key that is expected to be text; a key of another kind is
// skipped and reported as empty so that its value is skipped too.
Result<std::string_view> ReadTextKey(msgpack::Decoder& dec) {
  GXR_ASSIGN_OR_RETURN(uint8_t c, dec.PeekType());
  if (msgpack::code::IsStr(c)) return dec.ReadStrView();
  // The empty view matches none of the key names that callers compare against, so their fallback
  // branch skips the value. A text key that is itself empty takes the same path.
  GXR_RETURN_IF_ERROR(dec.Skip());
  return std::string_view();
}

// Does nothing when n is zero or negative. Callers pass the element count minus what they
// consumed, so a five-element space tuple gives 5 - 7 = -2 and nothing is skipped.
Status SkipN(msgpack::Decoder& dec, int64_t n) {
  for (int64_t i = 0; i < n; ++i) GXR_RETURN_IF_ERROR(dec.Skip());
  return OkStatus();
}

// Accepts the map form {"field": id, "type": text} or the array form [id, type, ...]. Map keys
// that are missing leave id 0 and an empty type.
Result<IndexField> DecodeIndexField(msgpack::Decoder& dec) {
  GXR_ASSIGN_OR_RETURN(uint8_t c, dec.PeekType());
  IndexField f;
  if (msgpack::code::IsMap(c)) {
    GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
    for (uint32_t i = 0; i < n; ++i) {
      GXR_ASSIGN_OR_RETURN(std::string_view key, ReadTextKey(dec));
      if (key == "type") {
        GXR_ASSIGN_OR_RETURN(f.type, dec.ReadStr());
      } else if (key == "field") {
        GXR_ASSIGN_OR_RETURN(f.id, dec.ReadUint32());
      } else {
        GXR_RETURN_IF_ERROR(dec.Skip());
      }
    }
    return f;
  }
  if (msgpack::code::IsArray(c)) {
    GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
    // At least two elements are needed for the id and the type. Any extra ones are skipped so the
    // decoder ends just after this part.
    if (n < 2) return FormatError("unexpected schema format (index fields)");
    GXR_ASSIGN_OR_RETURN(f.id, dec.ReadUint32());
    GXR_ASSIGN_OR_RETURN(f.type, dec.ReadStr());
    GXR_RETURN_IF_ERROR(SkipN(dec, int64_t{n} - 2));
    return f;
  }
  return FormatError("unexpected schema format (index fields)");
}

// Reads an array whose elements are each decoded by DecodeIndexField.
Result<std::vector<IndexField>> DecodeIndexFieldList(msgpack::Decoder& dec) {
  return msgpack::ReadArrayOf<IndexField>(dec, DecodeIndexField);
}

// Index options in the map form: text keys, values of any type.
Result<bool> DecodeIndexOptions(msgpack::Decoder& dec) {
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
  // The index counts as unique unless the map holds "unique" with a bool value. A missing key or a
  // non-bool value leaves it true.
  bool unique = true;
  for (uint32_t i = 0; i < n; ++i) {
    // Keys are read with ReadStr, so a non-text key fails here instead of being skipped as
    // ReadTextKey would. Every value is decoded in full even when it is ignored.
    GXR_ASSIGN_OR_RETURN(std::string key, dec.ReadStr());
    GXR_ASSIGN_OR_RETURN(msgpack::Value v, dec.ReadValue());
    if (key == "unique" && v.IsBool()) unique = v.GetBool();
  }
  return unique;
}

// Reads an array of rows, each decoded by `row`.
template <class T>
Result<std::vector<T>> DecodeRows(msgpack::Decoder& dec, Result<T> (*row)(msgpack::Decoder&)) {
  return msgpack::ReadArrayOf<T>(dec, row);
}

}  // namespace

SchemaRef SchemaRef::FromValue(const msgpack::Value& v) {
  if (v.IsStr()) return SchemaRef(v.GetString());
  SchemaRef r;
  if (v.IsSignedInteger()) {
    r.kind_ = Kind::kSigned;
    r.signed_ = v.signed_bits();
  } else if (v.IsUnsignedInteger()) {
    r.kind_ = Kind::kUnsigned;
    r.unsigned_ = v.unsigned_bits();
  } else if (!v.IsNil()) {
    r.kind_ = Kind::kInvalid;
  }
  return r;
}

Result<uint32_t> SchemaRef::Id(std::string_view what) const {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  std::string text;
  if (kind_ == Kind::kSigned) {
    // The sign is tested before the cast, because a negative value cast to uint64_t would wrap.
    // For example, -1 is refused as "space id -1 is outside the unsigned 32-bit range".
    if (signed_ >= 0 && static_cast<uint64_t>(signed_) <= kMax) {
      return static_cast<uint32_t>(signed_);
    }
    text = std::to_string(signed_);
  } else if (kind_ == Kind::kUnsigned) {
    if (unsigned_ <= kMax) return static_cast<uint32_t>(unsigned_);
    text = std::to_string(unsigned_);
  } else {
    // Names, nothing and invalid references all land here.
    return gxr::Error(Code::kInvalidArgument, std::string(what) + " is not a number");
  }
  return gxr::Error(Code::kInvalidArgument,
                    std::string(what) + " " + text + " is outside the unsigned 32-bit range");
}

Status ResolveSpaceIndex(const SchemaResolver* resolver, const SchemaRef& space,
                         const SchemaRef& index, uint32_t* space_id, uint32_t* index_id) {
  if (resolver != nullptr) return resolver->ResolveSpaceIndex(space, index, space_id, index_id);
  // A name is checked before IsNumber, so it reports kFailedPrecondition rather than the type
  // error.
  if (space.IsName()) return gxr::Error(Code::kFailedPrecondition, "Schema is not loaded");
  if (!space.IsNumber())
    return gxr::Error(Code::kInvalidArgument, "unexpected type of space param");
  // *space_id is set before the index is examined, so it stays set even if the index then fails.
  GXR_ASSIGN_OR_RETURN(*space_id, space.Id("space id"));
  if (index.IsNone()) {
    *index_id = 0;
    return OkStatus();
  }
  if (index.IsName()) return gxr::Error(Code::kFailedPrecondition, "Schema is not loaded");
  if (!index.IsNumber())
    return gxr::Error(Code::kInvalidArgument, "unexpected type of index param");
  GXR_ASSIGN_OR_RETURN(*index_id, index.Id("index id"));
  return OkStatus();
}

Status Schema::ResolveSpaceIndex(const SchemaRef& space, const SchemaRef& index, uint32_t* space_id,
                                 uint32_t* index_id) const {
  // sp stays null when the space is given as a number. The space is looked up only if an index
  // name needs it, so a numeric space with a numeric or absent index resolves even when the schema
  // has no such space.
  const Space* sp = nullptr;
  if (const std::string* name = space.name()) {
    auto it = spaces.find(*name);
    if (it == spaces.end()) {
      return gxr::Error(Code::kNotFound, "there is no space with name " + *name);
    }
    sp = it->second.get();
    *space_id = sp->id;
  } else if (space.IsNumber()) {
    GXR_ASSIGN_OR_RETURN(*space_id, space.Id("space id"));
  } else {
    return gxr::Error(Code::kInvalidArgument, "unexpected type of space param");
  }

  if (index.IsNone()) {
    *index_id = 0;
    return OkStatus();
  }
  if (const std::string* name = index.name()) {
    // This is the only place where a numeric space id is checked against the schema.
    if (sp == nullptr) {
      auto it = spaces_by_id.find(*space_id);
      if (it == spaces_by_id.end()) {
        return gxr::Error(Code::kNotFound,
                          "there is no space with id " + std::to_string(*space_id));
      }
      sp = it->second.get();
    }
    auto it = sp->indexes.find(*name);
    if (it == sp->indexes.end()) {
      return gxr::Error(Code::kNotFound, "space " + sp->name + " has not index with name " + *name);
    }
    *index_id = it->second.id;
    return OkStatus();
  }
  if (index.IsNumber()) {
    GXR_ASSIGN_OR_RETURN(*index_id, index.Id("index id"));
    return OkStatus();
  }
  return gxr::Error(Code::kInvalidArgument, "unexpected type of index param");
}

Result<std::shared_ptr<const Schema>> Schema::Build(std::vector<Space> spaces,
                                                    std::vector<Index> indexes) {
  // Spaces are held as mutable objects here so that indexes can be added before they are frozen as
  // const.
  std::map<uint32_t, std::shared_ptr<Space>> by_id;
  for (Space& s : spaces) {
    const uint32_t id = s.id;
    // A repeated space id replaces the earlier space.
    by_id[id] = std::make_shared<Space>(std::move(s));
  }
  for (Index& index : indexes) {
    auto it = by_id.find(index.space_id);
    if (it == by_id.end()) return gxr::Error(Code::kAborted, "concurrent schema update");
    Space& sp = *it->second;
    // The index is copied into the name map before being moved into the id map; moving first would
    // leave an empty copy. A repeated index name keeps the later index.
    sp.indexes[index.name] = index;
    const uint32_t id = index.id;
    sp.indexes_by_id[id] = std::move(index);
  }
  auto schema = std::make_shared<Schema>();
  for (auto& [id, sp] : by_id) {
    std::shared_ptr<const Space> frozen = std::move(sp);
    // Spaces are visited in id order, so when two spaces share a name the higher id wins. Spaces
    // with an empty name are reachable only by id.
    if (!frozen->name.empty()) schema->spaces[frozen->name] = frozen;
    // Both maps point at the same frozen Space object.
    schema->spaces_by_id[id] = std::move(frozen);
  }
  return std::shared_ptr<const Schema>(std::move(schema));
}

Result<Space> DecodeSpace(msgpack::Decoder& dec) {
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
  if (n < 5) {
    return FormatError("unexpected schema format (space tuple of " + std::to_string(n) +
                       " elements)");
  }
  Space space;
  GXR_ASSIGN_OR_RETURN(space.id, dec.ReadUint32());
  // Element 1 is the owner, which is not kept.
  GXR_RETURN_IF_ERROR(dec.Skip());  // owner
  GXR_ASSIGN_OR_RETURN(space.name, dec.ReadStr());
  GXR_ASSIGN_OR_RETURN(space.engine, dec.ReadStr());
  GXR_ASSIGN_OR_RETURN(space.fields_count, dec.ReadUint32());
  if (n >= 6) {
    GXR_ASSIGN_OR_RETURN(uint8_t c, dec.PeekType());
    // In the text form, the space is temporary only when the text is exactly "temporary". The map
    // form reads a bool from its "temporary" key.
    if (msgpack::code::IsStr(c)) {
      GXR_ASSIGN_OR_RETURN(std::string_view flags, dec.ReadStrView());
      space.temporary = flags == "temporary";
    } else if (msgpack::code::IsMap(c)) {
      GXR_ASSIGN_OR_RETURN(uint32_t m, dec.ReadMapHeader());
      for (uint32_t i = 0; i < m; ++i) {
        GXR_ASSIGN_OR_RETURN(std::string_view key, ReadTextKey(dec));
        if (key == "temporary") {
          GXR_ASSIGN_OR_RETURN(space.temporary, dec.ReadBool());
        } else {
          GXR_RETURN_IF_ERROR(dec.Skip());
        }
      }
    } else {
      return FormatError("unexpected schema format (space flags)");
    }
  }
  if (n >= 7) {
    GXR_ASSIGN_OR_RETURN(uint32_t m, dec.ReadArrayHeader());
    for (uint32_t i = 0; i < m; ++i) {
      Field field;
      // A field's id is its 0-based position in the format array, not a value read from the row.
      field.id = i;
      GXR_ASSIGN_OR_RETURN(uint32_t entries, dec.ReadMapHeader());
      for (uint32_t j = 0; j < entries; ++j) {
        GXR_ASSIGN_OR_RETURN(std::string_view key, ReadTextKey(dec));
        if (key == "name") {
          GXR_ASSIGN_OR_RETURN(field.name, dec.ReadStr());
        } else if (key == "type") {
          GXR_ASSIGN_OR_RETURN(field.type, dec.ReadStr());
        } else {
          GXR_RETURN_IF_ERROR(dec.Skip());
        }
      }
      // Unnamed fields go only into fields_by_id.
      if (!field.name.empty()) space.fields[field.name] = field;
      space.fields_by_id[i] = std::move(field);
    }
  }
  // For n = 8 this skips one trailing element. For n of 5 or 6 the count is negative and nothing
  // is skipped.
  GXR_RETURN_IF_ERROR(SkipN(dec, int64_t{n} - 7));
  return space;
}

Result<Index> DecodeIndex(msgpack::Decoder& dec) {
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
  if (n < 6) {
    return FormatError("unexpected schema format (index tuple of " + std::to_string(n) +
                       " elements)");
  }
  Index index;
  GXR_ASSIGN_OR_RETURN(index.space_id, dec.ReadUint32());
  GXR_ASSIGN_OR_RETURN(index.id, dec.ReadUint32());
  GXR_ASSIGN_OR_RETURN(index.name, dec.ReadStr());
  GXR_ASSIGN_OR_RETURN(index.type, dec.ReadStr());

  GXR_ASSIGN_OR_RETURN(uint8_t c, dec.PeekType());
  // In the integer options form, any value above 0 means unique.
  if (msgpack::code::IsUnsigned(c)) {
    GXR_ASSIGN_OR_RETURN(uint64_t opts, dec.ReadUint());
    index.unique = opts > 0;
  } else {
    Result<bool> unique = DecodeIndexOptions(dec);
    if (!unique.ok())
      return gxr::Error::Wrap("unexpected schema format (index flags)", unique.error());
    index.unique = *unique;
  }

  // Counts the six elements read so far: the four scalars, the options and the parts (or the part
  // count).
  int64_t consumed = 6;
  GXR_ASSIGN_OR_RETURN(c, dec.PeekType());
  if (msgpack::code::IsUnsigned(c)) {
    // Older form: a part count, then that many (field, type) pairs as
    // further elements of the same tuple.
    GXR_ASSIGN_OR_RETURN(uint64_t parts, dec.ReadUint());
    // Each part takes two more tuple elements. For n = 10, (10 - 6) / 2 = 2 parts fit, so a count
    // of 3 fails. n >= 6 here, so the subtraction cannot wrap.
    if (parts > (n - 6) / 2) {
      return FormatError("unexpected schema format (index of " + std::to_string(parts) +
                         " parts in a tuple of " + std::to_string(n) + " elements)");
    }
    index.fields.reserve(parts);
    for (uint64_t i = 0; i < parts; ++i) {
      IndexField f;
      GXR_ASSIGN_OR_RETURN(f.id, dec.ReadUint32());
      GXR_ASSIGN_OR_RETURN(f.type, dec.ReadStr());
      index.fields.push_back(std::move(f));
    }
    // For n = 10 and 2 parts, consumed becomes 10 and nothing is left to skip.
    consumed += 2 * static_cast<int64_t>(parts);
  } else {
    Result<std::vector<IndexField>> fields = DecodeIndexFieldList(dec);
    if (!fields.ok())
      return gxr::Error::Wrap("unexpected schema format (index flags)", fields.error());
    index.fields = std::move(fields).value();
  }
  GXR_RETURN_IF_ERROR(SkipN(dec, int64_t{n} - consumed));
  return index;
}

Result<std::vector<Space>> DecodeSpaces(msgpack::Decoder& dec) {
  return DecodeRows<Space>(dec, &DecodeSpace);
}

Result<std::vector<Index>> DecodeIndexes(msgpack::Decoder& dec) {
  return DecodeRows<Index>(dec, &DecodeIndex);
}

}  // namespace gxr::korvel
