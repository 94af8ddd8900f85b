#pragma once
// EventTranslator: turns one change event into the operations of a chunk
// (query/query.h), with the bytes the source stored: the new tuple in the
// destination's field order (schema/transformer.h), the key as it came, and
// update operations whose numbered fields (and field paths that start with a
// number) follow the destination's format.
//
// It adds operations to the builder's selected unit and nothing else: the
// position record and the choice of the unit are the writer's.
//
// Thread-safety: const after construction; the schemas and the transformer
// it refers to must outlive it and stay unchanged (the writer owns them).

#include <map>
#include <string>
#include <utility>

#include "base/result.h"
#include "src/pkg/klpusher/schema/space.h"
#include "src/pkg/klpusher/schema/transformer.h"
#include "src/pkg/klpusher/writer/query/query.h"
#include "src/proto/gateway.pb.h"

namespace gxr::klpusher::writer::internal {

// Space descriptions by space name (the writer's SchemaMap).
using Schemas = std::map<std::string, schema::Space>;

class EventTranslator {
 public:
  EventTranslator(const Schemas& source, const Schemas& dest, const schema::Transformer& transformer)
      : source_(source), dest_(dest), transformer_(transformer) {}

  // Each adds the change of `ev` to `qb`; on an error nothing is added.
  // Replace and Insert are the same.
  Status Replace(const gxr::Event& ev, query::Builder& qb) const;
  Status Delete(const gxr::Event& ev, query::Builder& qb) const;
  Status Update(const gxr::Event& ev, query::Builder& qb) const;
  Status Upsert(const gxr::Event& ev, query::Builder& qb) const;
  // Refuses a space that the destination schema lacks: "truncate of space
  // <name> refused: not a replicated space of this destination".
  Status Truncate(const gxr::Event& ev, query::Builder& qb) const;

 private:
  Result<std::pair<const schema::Space*, const schema::Space*>> Spaces(const std::string& name) const;
  // The event's new tuple (its bytes) in the destination's field order.
  Result<std::string> NewTuple(const gxr::Event& ev, const schema::Space& src, const schema::Space& dst) const;
  // A field named by text in an update operation, for the destination: a
  // name, or a path that starts with one, unchanged; a path whose first
  // component is a field number ("[3].a", counted from 1) with that number
  // in the destination's order. Fails, naming the space and the path, on a
  // path that starts with a bracket but no number while the formats order
  // the fields differently.
  Result<std::string> Path(std::string path, const schema::Space& src, const schema::Space& dst) const;
  // The event's update operations as the server's encoded list: operands
  // with the bytes the source wrote, field numbers (and paths' leading
  // field numbers) in the destination's order (counted from the event's
  // index base).
  Result<std::string> Ops(const gxr::Event& ev, const schema::Space& src, const schema::Space& dst) const;

  const Schemas& source_;
  const Schemas& dest_;
  const schema::Transformer& transformer_;
};

}  // namespace gxr::klpusher::writer::internal
