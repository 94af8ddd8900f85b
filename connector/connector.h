#pragma once
// Connector: how the rest of the system holds a database connection.
//
// Connection implements it; tests replace it with a fake. Only the
// operations a fake needs are virtual (Close, Do, Ping, Eval and the
// accessors); every request family is built on Do here, in three forms:
// Async (returns the Future), plain (waits and decodes the answer) and Typed
// (waits and decodes the answer's data into the caller's result through a
// DataDecoder).
//
// Thread-safety: as the implementation (Connection: every operation from
// any thread). The plain and typed forms block until the answer arrives.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "connector/dialer.h"
#include "connector/future.h"
#include "connector/request.h"
#include "connector/requests.h"
#include "connector/response.h"
#include "connector/schema.h"
#include "connector/stream.h"

namespace gxr::korvel {

// What ExecuteTyped gives back: the answer's SQL information and column
// metadata beside the status of the request and of decoding its rows. Both
// are empty when the request failed without an answer.
struct ExecuteTypedResult {
  SQLInfo sql_info;
  std::vector<ColumnMetaData> meta_data;
  Status status;
};

class Connector {
 public:
  virtual ~Connector() = default;

  virtual Status Close() = 0;
  virtual Nanos ConfiguredTimeout() const = 0;
  virtual bool ConnectedNow() const = 0;
  virtual std::shared_ptr<Future> Do(const Request& req) = 0;
  virtual Result<Stream> NewStream() = 0;

  virtual Result<std::shared_ptr<const Response>> Ping() { return Do(NewPingRequest())->Get(); }
  virtual Result<std::shared_ptr<const Response>> Eval(std::string expr, Payload args) {
    return EvalAsync(std::move(expr), std::move(args))->Get();
  }

  std::shared_ptr<Future> EvalAsync(std::string expr, Payload args) {
    return Do(NewEvalRequest(std::move(expr)).Args(std::move(args)));
  }
  Status EvalTyped(std::string expr, Payload args, const DataDecoder& result) {
    return EvalAsync(std::move(expr), std::move(args))->GetTyped(result);
  }

  // CALL, old calling convention (code 6): Call, Call16 and their forms.
  std::shared_ptr<Future> CallAsync(std::string function, Payload args) {
    return Do(NewCallRequest(std::move(function)).Args(std::move(args)));
  }
  Result<std::shared_ptr<const Response>> Call(std::string function, Payload args) {
    return CallAsync(std::move(function), std::move(args))->Get();
  }
  Status CallTyped(std::string function, Payload args, const DataDecoder& result) {
    return CallAsync(std::move(function), std::move(args))->GetTyped(result);
  }
  std::shared_ptr<Future> Call16Async(std::string function, Payload args) {
    return Do(NewCall16Request(std::move(function)).Args(std::move(args)));
  }
  Result<std::shared_ptr<const Response>> Call16(std::string function, Payload args) {
    return Call16Async(std::move(function), std::move(args))->Get();
  }
  Status Call16Typed(std::string function, Payload args, const DataDecoder& result) {
    return Call16Async(std::move(function), std::move(args))->GetTyped(result);
  }
  // CALL, new calling convention (code 10).
  std::shared_ptr<Future> Call17Async(std::string function, Payload args) {
    return Do(NewCall17Request(std::move(function)).Args(std::move(args)));
  }
  Result<std::shared_ptr<const Response>> Call17(std::string function, Payload args) {
    return Call17Async(std::move(function), std::move(args))->Get();
  }
  Status Call17Typed(std::string function, Payload args, const DataDecoder& result) {
    return Call17Async(std::move(function), std::move(args))->GetTyped(result);
  }

  // SELECT: index, offset, limit, then the iterator (set explicitly, so the
  // key never changes it), then the key.
  std::shared_ptr<Future> SelectAsync(SchemaRef space, SchemaRef index, uint32_t offset, uint32_t limit,
                                      uint32_t iterator, Payload key) {
    return Do(NewSelectRequest(std::move(space))
                  .Index(std::move(index))
                  .Offset(offset)
                  .Limit(limit)
                  .Iterator(iterator)
                  .Key(std::move(key)));
  }
  Result<std::shared_ptr<const Response>> Select(SchemaRef space, SchemaRef index, uint32_t offset, uint32_t limit,
                                           uint32_t iterator, Payload key) {
    return SelectAsync(std::move(space), std::move(index), offset, limit, iterator, std::move(key))->Get();
  }
  Status SelectTyped(SchemaRef space, SchemaRef index, uint32_t offset, uint32_t limit, uint32_t iterator,
                     Payload key, const DataDecoder& result) {
    return SelectAsync(std::move(space), std::move(index), offset, limit, iterator, std::move(key))
        ->GetTyped(result);
  }
  // One row by key (offset 0, limit 1, equality). `row` decodes the row; it
  // is not called when there is none. More than one row fails with "Korvel
  // returns unexpected value for Select(limit=1)".
  Status GetTyped(SchemaRef space, SchemaRef index, Payload key, const DataDecoder& row);

  std::shared_ptr<Future> InsertAsync(SchemaRef space, Payload tuple) {
    return Do(NewInsertRequest(std::move(space)).Tuple(std::move(tuple)));
  }
  Result<std::shared_ptr<const Response>> Insert(SchemaRef space, Payload tuple) {
    return InsertAsync(std::move(space), std::move(tuple))->Get();
  }
  Status InsertTyped(SchemaRef space, Payload tuple, const DataDecoder& result) {
    return InsertAsync(std::move(space), std::move(tuple))->GetTyped(result);
  }
  std::shared_ptr<Future> ReplaceAsync(SchemaRef space, Payload tuple) {
    return Do(NewReplaceRequest(std::move(space)).Tuple(std::move(tuple)));
  }
  Result<std::shared_ptr<const Response>> Replace(SchemaRef space, Payload tuple) {
    return ReplaceAsync(std::move(space), std::move(tuple))->Get();
  }
  Status ReplaceTyped(SchemaRef space, Payload tuple, const DataDecoder& result) {
    return ReplaceAsync(std::move(space), std::move(tuple))->GetTyped(result);
  }
  std::shared_ptr<Future> DeleteAsync(SchemaRef space, SchemaRef index, Payload key) {
    return Do(NewDeleteRequest(std::move(space)).Index(std::move(index)).Key(std::move(key)));
  }
  Result<std::shared_ptr<const Response>> Delete(SchemaRef space, SchemaRef index, Payload key) {
    return DeleteAsync(std::move(space), std::move(index), std::move(key))->Get();
  }
  Status DeleteTyped(SchemaRef space, SchemaRef index, Payload key, const DataDecoder& result) {
    return DeleteAsync(std::move(space), std::move(index), std::move(key))->GetTyped(result);
  }
  // Operations are any value, encoded generically.
  std::shared_ptr<Future> UpdateAsync(SchemaRef space, SchemaRef index, Payload key, Payload ops) {
    return Do(NewUpdateRequest(std::move(space)).Index(std::move(index)).Key(std::move(key)).Operations(std::move(ops)));
  }
  Result<std::shared_ptr<const Response>> Update(SchemaRef space, SchemaRef index, Payload key, Payload ops) {
    return UpdateAsync(std::move(space), std::move(index), std::move(key), std::move(ops))->Get();
  }
  Status UpdateTyped(SchemaRef space, SchemaRef index, Payload key, Payload ops, const DataDecoder& result) {
    return UpdateAsync(std::move(space), std::move(index), std::move(key), std::move(ops))->GetTyped(result);
  }
  std::shared_ptr<Future> UpsertAsync(SchemaRef space, Payload tuple, Payload ops) {
    return Do(NewUpsertRequest(std::move(space)).Tuple(std::move(tuple)).Operations(std::move(ops)));
  }
  Result<std::shared_ptr<const Response>> Upsert(SchemaRef space, Payload tuple, Payload ops) {
    return UpsertAsync(std::move(space), std::move(tuple), std::move(ops))->Get();
  }

  std::shared_ptr<Future> ExecuteAsync(std::string expr, SqlBindings args) {
    return Do(NewExecuteRequest(std::move(expr)).Args(std::move(args)));
  }
  Result<std::shared_ptr<const Response>> Execute(std::string expr, SqlBindings args) {
    return ExecuteAsync(std::move(expr), std::move(args))->Get();
  }
  // Decodes the answer's rows into `result`; see ExecuteTypedResult.
  ExecuteTypedResult ExecuteTyped(std::string expr, SqlBindings args, const DataDecoder& result) {
    ExecuteTypedResult out;
    out.status = ExecuteAsync(std::move(expr), std::move(args))->GetTyped(result, &out.sql_info, &out.meta_data);
    return out;
  }
};

}  // namespace gxr::korvel
