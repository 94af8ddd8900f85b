#include "src/pkg/klpusher/schema/transformer.h"

namespace gxr::klpusher::schema {

sdk::Tuple DefaultTransformer::Transform(const sdk::Tuple& tuple, const Space& source,
                                         const Space& destination) const {
  const size_t width = destination.Fields ? destination.Fields->size() : 0;
  sdk::Tuple out(width);
  if (!source.Fields || !destination.Fields) return out;
  for (const auto& [name, field] : *source.Fields) {
    auto it = destination.Fields->find(name);
    if (it == destination.Fields->end()) continue;
    const int64_t from = field.Index;
    const int64_t to = it->second.Index;
    if (from < 0 || static_cast<size_t>(from) >= tuple.size()) continue;
    if (to < 0 || static_cast<size_t>(to) >= out.size()) continue;
    out[static_cast<size_t>(to)] = tuple[static_cast<size_t>(from)];
  }
  return out;
}

}  // namespace gxr::klpusher::schema
