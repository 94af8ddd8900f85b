#pragma once
// Transformer: reorders a tuple of a source space into the field order of
// the destination space of the same name.
//
// Thread-safety: Transform is const and keeps no state; implementations
// must allow concurrent calls (one transformer serves every writer of a
// pusher).

#include "sdk/event.h"
#include "src/pkg/klpusher/schema/space.h"

namespace gxr::klpusher::schema {

class Transformer {
 public:
  virtual ~Transformer() = default;
  // `tuple` in `source`'s field order -> the tuple in `destination`'s order.
  virtual sdk::Tuple Transform(const sdk::Tuple& tuple, const Space& source,
                               const Space& destination) const = 0;
};

// Places each source field's value at the position of the destination field
// of the same name. The result has one entry per destination field; entries
// that no source value reaches (a tuple shorter than its format, a
// destination field the source lacks) are nil. A source field without a
// destination counterpart is dropped (the space comparison rules it out).
class DefaultTransformer final : public Transformer {
 public:
  sdk::Tuple Transform(const sdk::Tuple& tuple, const Space& source,
                       const Space& destination) const override;
};

}  // namespace gxr::klpusher::schema
