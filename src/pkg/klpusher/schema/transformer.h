#pragma once
// Transformer: brings a tuple of a source space, as the bytes the source
// stored, into the field order of the destination space of the same name,
// and the field numbers of update operations with it.
//
// Thread-safety: the operations are const and keep no state;
// implementations must allow concurrent calls (one transformer serves every
// writer of a pusher).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/pkg/klpusher/schema/space.h"

namespace gxr::klpusher::schema {

class Transformer {
 public:
  virtual ~Transformer() = default;
  // `tuple` (a MessagePack array in `source`'s field order) -> the tuple in
  // `destination`'s order, every field with its own bytes. Fails only on
  // bytes that are no array.
  virtual Result<std::string> Transform(std::string_view tuple, const Space& source,
                                        const Space& destination) const = 0;
  // The number of a field named by number in an update operation
  // (`number`, counted from `base`) in the destination's order, counted
  // from the same base. Numbers counted from the end (negative) and fields
  // that either format lacks keep their number.
  virtual int64_t FieldNumber(int64_t number, int64_t base, const Space& source,
                              const Space& destination) const = 0;
};

// Same formats (each field at the same position in both, or either space
// without a format): the bytes pass through untouched. Otherwise each
// destination field takes the bytes of the source field of the same name;
// a position that no source field reaches (a tuple shorter than its
// format, a field the source lacks) holds nil, up to the last field that
// one reaches; fields beyond the source format follow the destination's
// own fields unchanged. A source field that the destination lacks is
// dropped (the space comparison rules that out).
class DefaultTransformer final : public Transformer {
 public:
  Result<std::string> Transform(std::string_view tuple, const Space& source,
                                const Space& destination) const override;
  int64_t FieldNumber(int64_t number, int64_t base, const Space& source,
                      const Space& destination) const override;
};

// Whether both spaces have formats that place some field differently (the
// case in which tuples and field numbers are rebuilt).
bool Reordered(const Space& source, const Space& destination);

}  // namespace gxr::klpusher::schema
