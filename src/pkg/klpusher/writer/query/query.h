#pragma once
// Transaction chunks: a list of space operations turned into one piece of
// server-side code (a chunk) plus one argument list, evaluated by a storage
// in a single request.
//
//   auto qb = NewBuilder();
//   qb->SetTxn();
//   qb->AddReplace("accounts", tuple).AddDelete("orders", key, 0);
//   qb->SetPosition(kStateSpace, source_uuid, vclock);
//   if (auto q = qb->Build()) GXR_RETURN_IF_ERROR(q->Execute(conn.get()).status());
//
// The chunk text never holds a space name or a value: the operations travel
// as the first argument, a list of lists [kind, space name, values...], and
// one fixed piece of code runs them in order, looking each space up by its
// name. So the text depends only on whether the chunk is transactional and
// carries a position, never on the data or the size of the transaction (a
// text per operation would outgrow what the server compiles in one
// function for large transactions).
//
// Frame: "do local args = {...} local resp = {} %s return resp end"; SetTxn
// wraps the placeholder in "box.begin() %s box.commit()". Reads (AddGet)
// append the tuples found to `resp`, the chunk's one result value.
//
// Apply once (SetPosition): a transactional chunk that carries a position
// (arguments 2 to 4: state space, source replicaset UUID, vclock) first
// reads the source replicaset's record in the state space and runs its
// operations only when the stored vclock does not already cover the
// position (every component from 1 on greater or equal; component 0 is the
// instance-local counter and is not compared). It then stores the position
// as the record [uuid, vclock], once, after the last operation. A retried
// or repeated evaluation of the same transaction therefore changes nothing.
//
// Values keep their types: a float anywhere in a tuple or in an operand of
// an update operation (also inside arrays and maps) is cast to a double on
// the server (the server's language turns 2.0 into the integer 2 otherwise).
//
// Thread-safety: a builder and its queries are used by one thread at a
// time; they hold no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "connector/connector.h"
#include "msgpack/value.h"
#include "sdk/event.h"

namespace gxr::klpusher::writer::query {

// One update operation as it goes to the server: [operator, field, operands
// ...] with every operand the source gave (a splice has position, length
// and text). The field is a 1-based field number (negative numbers count
// from the end) or a field name / path.
struct UpdateOp {
  std::string op;
  msgpack::Value field;
  std::vector<msgpack::Value> operands;

  friend bool operator==(const UpdateOp&, const UpdateOp&) = default;
};
using UpdateOps = std::vector<UpdateOp>;

// The built chunk and its arguments.
class Query {
 public:
  Query(std::shared_ptr<const msgpack::Value::Array> args, std::string lua_expression)
      : args_(std::move(args)), luaExpression_(std::move(lua_expression)) {}

  // Evaluates the chunk with the arguments through `conn` (not owned). A
  // null connection gives "korvel connection is nil" and sends nothing.
  // Blocks until the storage answers; the connector's error comes back
  // unchanged.
  Result<std::shared_ptr<const korvel::Response>> Execute(korvel::Connector* conn) const;

  // The chunk text.
  const std::string& String() const { return luaExpression_; }
  // The chunk text, then per argument "\n args[<i>]: <value>" (i from 0).
  std::string StringWithArgs() const;
  // The argument list (see the top comment), shared with the builder that
  // made it.
  const msgpack::Value::Array& args() const { return *args_; }

 private:
  std::shared_ptr<const msgpack::Value::Array> args_;
  std::string luaExpression_;
};

class Builder {
 public:
  virtual ~Builder() = default;

  // Deletes the tuple with `key` through the index with id `index`.
  virtual Builder& AddDelete(const std::string& space, sdk::Tuple key, uint64_t index) = 0;
  // Appends the tuple that the index with id `index` holds for `key` to the
  // chunk's result list; nothing when there is none.
  virtual Builder& AddGet(const std::string& space, sdk::Tuple key, uint64_t index) = 0;
  // The same as AddReplace.
  virtual Builder& AddInsert(const std::string& space, sdk::Tuple tuple) = 0;
  // Replaces the tuple (insert, or overwrite the one with its primary key).
  virtual Builder& AddReplace(const std::string& space, sdk::Tuple tuple) = 0;
  // Removes every tuple of the space.
  virtual Builder& AddTruncate(const std::string& space) = 0;
  // Updates the tuple with `key` (primary index) with the operations, in
  // order, each whole.
  virtual Builder& AddUpdate(const std::string& space, sdk::Tuple key, UpdateOps updates) = 0;
  // Inserts the tuple when its primary key is absent, else applies the
  // operations to the tuple that holds it.
  virtual Builder& AddUpsert(const std::string& space, sdk::Tuple tuple, UpdateOps updates) = 0;
  // Unconditionally replaces the record [uuid, vclock] into `state_space`;
  // nullopt stores a nil vclock (a snapshot load in progress).
  virtual Builder& AddStateRecord(const std::string& state_space, const std::string& uuid,
                                  const std::optional<sdk::VClock>& vclock) = 0;
  // The chunk; nullopt when nothing was added (the frame alone). A position
  // alone (SetPosition without operations) builds a chunk that stores it
  // unless the stored record covers it. Leaves the builder unchanged.
  virtual std::optional<Query> Build() const = 0;
  // Sets the builder's TSN. Fails with "query builder already has TSN <old>
  // (new <new>)" when another non-zero TSN is set; the TSN is replaced
  // either way.
  virtual Status SetTSN(int64_t tsn) = 0;
  // Wraps the frame in a server-side transaction (once; later calls do
  // nothing). May come before or after operations are added.
  virtual Builder& SetTxn() = 0;
  // Makes the chunk apply once (see the top comment): the operations run
  // only when `state_space`'s record of `uuid` does not cover `vclock`, and
  // the record becomes [uuid, vclock] after them. A later call replaces the
  // position (the transaction's last event carries its final one).
  virtual Builder& SetPosition(const std::string& state_space, const std::string& uuid,
                               const sdk::VClock& vclock) = 0;
  // The TSN (0 = none).
  virtual int64_t TSN() const = 0;
  // Number of operations added (the position record not counted).
  virtual size_t Size() const = 0;
};

// A new builder: the frame only, no arguments, not transactional, TSN 0.
std::unique_ptr<Builder> NewBuilder();

}  // namespace gxr::klpusher::writer::query
