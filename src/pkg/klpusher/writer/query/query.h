#pragma once
// Transaction chunks: a list of space operations turned into one piece of
// server-side code (a chunk) plus one argument list, evaluated by a storage
// in a single request.
//
//   auto qb = NewBuilder();
//   qb->SetTxn();
//   qb->BeginUnit(source_uuid).AddReplace("accounts", tuple_bytes).AddDelete("orders", key_bytes, 0);
//   qb->SetPosition(kStateSpace, source_uuid, vclock);  // guards that unit
//   if (auto q = qb->Build()) GXR_RETURN_IF_ERROR(q->Execute(conn.get()).status());
//
// Exact bytes: tuples, keys and update operation lists travel as the
// MessagePack bytes the source stored (string arguments) and are applied
// through the server's C functions (box_replace, box_delete, box_update,
// box_upsert, reached through the FFI), so that the storage keeps every
// byte: binary values, float widths, decimal scales, map key order,
// integer encodings and fields beyond the space's format. A C function
// that fails rolls the transaction back and raises the server's error.
//
// The chunk text never holds a space name or a value: the operations
// travel among the arguments, and one fixed piece of code runs them in
// order, looking each space up by its name. So the text depends only on
// whether the chunk is transactional, never on the data or the size of the
// transaction (a text per operation would outgrow what the server compiles
// in one function for large transactions).
//
// Frame: "do local args = {...} local resp = {} %s return resp end"; SetTxn
// wraps the placeholder in "box.begin() %s box.commit()". Reads (AddGet,
// AddGetAll) append the tuples found to `resp`, the chunk's one result value.
//
// Units and apply once: the operations are grouped into units, each of one
// source replicaset: one per source transaction, or one per source for a
// batch of snapshot rows. BeginUnit starts a new unit; ForSource selects the
// last unit of a source (made when there is none); operations added before
// either form a unit of their own. A unit that has a position (SetPosition)
// is guarded by its source's record in the state space: the chunk runs the
// unit's operations only when the source's running record does not already
// cover the position (every component from 1 on greater or equal; component
// 0 is the instance-local counter and is not compared), and then advances
// the running record to the position. The running record of a source is
// read once per evaluation, on its first guarded unit, kept in memory while
// the units run, and stored once, after the last unit; a state-space
// operation of the chunk (AddStateRecord, AddUnsetPositions) writes through
// and replaces it. A unit without a position runs unguarded. So two
// transactions of one source in one chunk are guarded one after the other
// (a record that covers the first but not the second skips the first and
// applies the second), a retried or repeated evaluation changes nothing
// that was applied, and sources in one chunk are each guarded by their own
// record.
// Arguments: args[1] the state space's name (nil until a position is set),
// args[2] the units, each [operations, uuid, position or absent].
//
// Thread-safety: a builder and its queries are used by one thread at a
// time; they hold no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "connector/connector.h"
#include "msgpack/value.h"
#include "sdk/event.h"

namespace gxr::klpusher::writer::query {

// One update operation as it goes to the server: [operator, field,
// operands...], the operands as their encoded bytes (a splice has position,
// length and text). The field is a field number (counted from the
// operation list's index base; negative numbers count from the end) or a
// field name / path.
struct UpdateOp {
  std::string op;
  msgpack::Value field;
  std::vector<std::string> operands;

  friend bool operator==(const UpdateOp&, const UpdateOp&) = default;
};
using UpdateOps = std::vector<UpdateOp>;

// The server's encoded operation list of `ops`: an array of the
// operations' arrays, operands written as their bytes.
std::string EncodeUpdateOps(const UpdateOps& ops);

// One unit of a builder, as messages name it.
struct UnitSummary {
  std::string uuid;
  std::optional<sdk::VClock> position;
  // The spaces its operations touch (the state space left out), sorted.
  std::vector<std::string> spaces;
};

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
  // As Execute, but the request gives up when `ctx` ends (its cancel or its
  // deadline): it then fails with the connector's "context is done" (the
  // storage may still run it). Costs a waiting thread per request: for the
  // occasional reads and marks, not for commits.
  Result<std::shared_ptr<const korvel::Response>> Execute(korvel::Connector* conn, const Context& ctx) const;

  // The chunk text.
  const std::string& String() const { return luaExpression_; }
  // The chunk text, then per argument "\n args[<i>]: <value>" (i from 0).
  std::string StringWithArgs() const;
  // The argument list (see the top comment), shared with the builder that
  // made it.
  const msgpack::Value::Array& args() const { return *args_; }

 private:
  // The arguments as one MessagePack array.
  Result<std::string> encodeArgs() const;

  std::shared_ptr<const msgpack::Value::Array> args_;
  std::string luaExpression_;
};

class Builder {
 public:
  virtual ~Builder() = default;

  // Data operations, added to the selected unit. `tuple`, `key` and `ops`
  // are encoded MessagePack (a tuple and a key are arrays, `ops` as
  // EncodeUpdateOps gives it); field numbers in `ops` count from
  // `index_base` (0 as on the binary protocol, 1 as in the server's
  // language).
  //
  // Deletes the tuple with `key` through the index with id `index`.
  virtual Builder& AddDelete(const std::string& space, std::string key, uint64_t index) = 0;
  // Appends the tuple that the index with id `index` holds for `key` to the
  // chunk's result list; nothing when there is none.
  virtual Builder& AddGet(const std::string& space, sdk::Tuple key, uint64_t index) = 0;
  // Appends every tuple of the space to the chunk's result list, in the
  // order of its primary index.
  virtual Builder& AddGetAll(const std::string& space) = 0;
  // The same as AddReplace.
  virtual Builder& AddInsert(const std::string& space, std::string tuple) = 0;
  // Replaces the tuple (insert, or overwrite the one with its primary key).
  virtual Builder& AddReplace(const std::string& space, std::string tuple) = 0;
  // Removes every tuple of the space.
  virtual Builder& AddTruncate(const std::string& space) = 0;
  // Updates the tuple with `key` (primary index) with the operations, in
  // order; a missing key changes nothing.
  virtual Builder& AddUpdate(const std::string& space, std::string key, std::string ops,
                             uint32_t index_base) = 0;
  // Inserts the tuple when its primary key is absent, else applies the
  // operations to the tuple that holds it.
  virtual Builder& AddUpsert(const std::string& space, std::string tuple, std::string ops,
                             uint32_t index_base) = 0;
  // Unconditionally replaces the record [uuid, vclock] into `state_space`;
  // nullopt stores a nil vclock (a snapshot load in progress).
  virtual Builder& AddStateRecord(const std::string& state_space, const std::string& uuid,
                                  const std::optional<sdk::VClock>& vclock) = 0;
  // Replaces every record of `state_space` but the one of the empty UUID
  // by [uuid, nil]: no source replicaset keeps a position there (a load of
  // each begins).
  virtual Builder& AddUnsetPositions(const std::string& state_space) = 0;
  // Starts a new unit of source replicaset `uuid` and selects it: the
  // operations added next join it.
  virtual Builder& BeginUnit(const std::string& uuid) = 0;
  // Selects the last unit of `uuid` (made when there is none).
  virtual Builder& ForSource(const std::string& uuid) = 0;
  // The chunk; nullopt when nothing was added (the frame alone). A position
  // without operations builds a chunk that stores it unless the stored
  // record covers it. Leaves the builder unchanged.
  virtual std::optional<Query> Build() const = 0;
  // Sets the builder's TSN. Fails with "query builder already has TSN <old>
  // (new <new>)" when another non-zero TSN is set; the TSN is replaced
  // either way.
  virtual Status SetTSN(int64_t tsn) = 0;
  // Wraps the frame in a server-side transaction (once; later calls do
  // nothing). May come before or after operations are added.
  virtual Builder& SetTxn() = 0;
  // Guards the last unit of `uuid` (made when there is none, not selected)
  // by the record of `uuid` in `state_space`, see the top comment. A later
  // call replaces the position (a transaction's last event carries its
  // final one).
  virtual Builder& SetPosition(const std::string& state_space, const std::string& uuid,
                               const sdk::VClock& vclock) = 0;
  // The TSN (0 = none).
  virtual int64_t TSN() const = 0;
  // Number of operations added (positions not counted).
  virtual size_t Size() const = 0;
  // What each unit holds, in order (for messages about a failed chunk).
  virtual std::vector<UnitSummary> Summary() const = 0;
};

// A new builder: the frame only, no arguments, not transactional, TSN 0.
std::unique_ptr<Builder> NewBuilder();

}  // namespace gxr::klpusher::writer::query
