/*
 * Rebuilds MessagePack tuples and update field numbers when the source and destination formats
 * place fields at different positions. Reordered decides whether any rebuilding is needed.
 * Transform splits the tuple into raw field bytes and writes each one at the destination index of
 * the field with the same name, putting nil in gaps and appending extra trailing fields.
 * FieldNumber maps one numbered field the same way. Both pass their input through unchanged when
 * either space lacks a non-empty format.
 */
#include "src/pkg/klpusher/schema/transformer.h"

#include <algorithm>
#include <vector>

#include "msgpack/decoder.h"
#include "msgpack/encoder.h"

namespace gxr::klpusher::schema {

bool Reordered(const Space& source, const Space& destination) {
  // Without formats on both sides nothing can be mapped, so the spaces count as unchanged.
  if (!source.Fields || !destination.Fields || source.Fields->empty() || destination.Fields->empty()) {
    return false;
  }
  // Different sizes always count as reordered, even when the common fields sit at the same
  // indexes.
  if (source.Fields->size() != destination.Fields->size()) return true;
  for (const auto& [name, field] : *source.Fields) {
    auto it = destination.Fields->find(name);
    if (it == destination.Fields->end() || it->second.Index != field.Index) return true;
  }
  return false;
}

Result<std::string> DefaultTransformer::Transform(std::string_view tuple, const Space& source,
                                                  const Space& destination) const {
  // Passthrough copies the bytes without decoding them, so malformed bytes are not detected on
  // this path.
  if (!Reordered(source, destination)) return std::string(tuple);
  msgpack::Decoder dec(tuple);
  GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadArrayHeader());
  std::vector<std::string_view> fields;
  fields.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Raw yields each field's encoded bytes, which are copied into the output unchanged.
    GXR_ASSIGN_OR_RETURN(std::string_view raw, dec.Raw());
    fields.push_back(raw);
  }
  // Destination position -> the source field's bytes.
  std::vector<std::string_view> placed(destination.Fields->size());
  size_t used = 0;
  for (const auto& [name, field] : *source.Fields) {
    auto it = destination.Fields->find(name);
    if (it == destination.Fields->end()) continue;
    const int64_t from = field.Index;
    const int64_t to = it->second.Index;
    // A field the tuple does not carry (a tuple shorter than the format) leaves its destination
    // slot empty.
    if (from < 0 || static_cast<size_t>(from) >= fields.size()) continue;
    if (to < 0 || static_cast<size_t>(to) >= placed.size()) continue;
    placed[static_cast<size_t>(to)] = fields[static_cast<size_t>(from)];
    // used is one past the highest destination index filled. For example, with a destination of 4
    // fields and only indexes 0 and 2 filled, used is 3: index 1 is written as nil and index 3 is
    // left out.
    used = std::max(used, static_cast<size_t>(to) + 1);
  }
  // Example: a source format of 3 fields and a tuple of 5 gives beyond 2, and those last two
  // fields follow all the destination's fields.
  const size_t beyond = fields.size() > source.Fields->size() ? fields.size() - source.Fields->size() : 0;
  // Fields beyond the source format follow the destination's own fields,
  // which are then written in full.
  if (beyond > 0) used = placed.size();
  std::string out;
  out.reserve(tuple.size() + used);
  msgpack::Encoder enc(out);
  enc.WriteArrayHeader(static_cast<uint32_t>(used + beyond));
  for (size_t i = 0; i < used; ++i) {
    // A default string_view, whose data is null, marks a position that no source field filled.
    if (placed[i].data() == nullptr) {
      enc.WriteNil();
    } else {
      enc.WriteRaw(placed[i]);
    }
  }
  for (size_t i = fields.size() - beyond; i < fields.size(); ++i) enc.WriteRaw(fields[i]);
  return out;
}

int64_t DefaultTransformer::FieldNumber(int64_t number, int64_t base, const Space& source,
                                        const Space& destination) const {
  if (number < 0 || !Reordered(source, destination)) return number;
  // Positions are 0-based. For example, with base 1, number 3 is position 2; if that field sits at
  // destination index 0, the result is 1.
  const int64_t position = number - base;
  for (const auto& [name, field] : *source.Fields) {
    if (field.Index != position) continue;
    auto it = destination.Fields->find(name);
    // A field that the destination lacks keeps its number.
    return it == destination.Fields->end() ? number : it->second.Index + base;
  }
  // A position that no source field occupies, such as one beyond the format, keeps its number.
  return number;
}

}  // namespace gxr::klpusher::schema
