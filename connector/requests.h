#pragma once
// The request kinds of the connector: one class per kind, each built by its
// New...Request function and configured with chaining setters.
//
//   auto sel = NewSelectRequest("users").Index("primary").Key({42}).Limit(10);
//   auto ev = NewEvalRequest("return ...").Args({1, "two"});
//   Future f = conn.Do(sel);
//
// Bodies, key by key (every body is one map, keys in this order):
//   PING            {}                                    (the byte 0x80)
//   SELECT          0x14 iterator, 0x13 offset, 0x12 limit, 0x10 space,
//                   0x11 index, 0x20 key; then 0x1f true with FetchPos;
//                   then with After: 0x2e <position bytes as str> for a
//                   byte string (bin value), else 0x2f <tuple>
//   INSERT/REPLACE  0x10 space, 0x21 tuple
//   DELETE          0x10 space, 0x11 index, 0x20 key
//   UPDATE          0x10 space, 0x11 index, 0x20 key, 0x21 operations
//   UPSERT          0x10 space, 0x21 tuple, 0x28 operations
//   CALL (6, 10)    0x22 function name, 0x21 arguments (none: empty list)
//   EVAL            0x27 expression, 0x21 arguments
//   EXECUTE         0x40 SQL text, 0x41 bindings (sql_bind.h)
//   PREPARE         0x40 SQL text
//   ID              0x54 protocol version, 0x55 feature list
//   AUTH            0x23 user name, 0x21 [method name, scramble or password]
//   WATCH/UNWATCH   0x57 key
// Integers of the protocol (ids, offset, limit, iterator, lengths) use the
// shortest MessagePack form; caller values (Payload) are encoded
// generically. SELECT, UPDATE and DELETE resolve space and index before
// writing anything; INSERT, REPLACE and UPSERT resolve the space only; the
// other kinds resolve nothing.
//
// Code text (EVAL expressions, function names, SQL) and its arguments always
// travel separately: arguments are never spliced into the text.
//
// Ownership and thread-safety: requests are plain values (copyable). A
// request is built by one thread and then only read; Body may run on any
// thread. Nothing blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/result.h"
#include "connector/constants.h"
#include "connector/operations.h"
#include "connector/request.h"
#include "connector/sql_bind.h"
#include "msgpack/encoder.h"

namespace gxr::korvel {

// PING (code 64).
class PingRequest final : public ContextRequest<PingRequest> {
 public:
  PingRequest() : ContextRequest(kCodePing) {}

 private:
  gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;
};
PingRequest NewPingRequest();

// SELECT (code 1). Defaults: index none (0), offset 0, limit 4294967295,
// iterator 2 (all), key the empty list, no position fetch, no After.
class SelectRequest final : public ContextRequest<SelectRequest> {
 public:
  explicit SelectRequest(SchemaRef space) : ContextRequest(kCodeSelect), space_(std::move(space)) {}

  SelectRequest& Index(SchemaRef index) {
    index_ = std::move(index);
    return *this;
  }
  SelectRequest& Offset(uint32_t offset) {
    offset_ = offset;
    return *this;
  }
  SelectRequest& Limit(uint32_t limit) {
    limit_ = limit;
    return *this;
  }
  // Sets the iterator; a later Key no longer changes it.
  SelectRequest& Iterator(uint32_t iterator) {
    iterator_ = iterator;
    is_iterator_set_ = true;
    return *this;
  }
  // Sets the key; without an explicit iterator the iterator becomes 0
  // (equality).
  SelectRequest& Key(Payload key) {
    key_ = std::move(key);
    if (!is_iterator_set_) iterator_ = kIteratorEq;
    return *this;
  }
  // Asks the server for the position after the last row (answer key 0x35).
  SelectRequest& FetchPos(bool fetch) {
    fetch_pos_ = fetch;
    return *this;
  }
  // Continues after a position (a bin value: the bytes of an earlier
  // answer's position) or after a tuple (any other value).
  SelectRequest& After(Payload after) {
    after_ = std::move(after);
    return *this;
  }

  static constexpr uint32_t kIteratorEq = 0;
  static constexpr uint32_t kIteratorAll = 2;

 private:
  gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;

  SchemaRef space_;
  SchemaRef index_;
  bool is_iterator_set_ = false;
  bool fetch_pos_ = false;
  uint32_t offset_ = 0;
  uint32_t limit_ = 0xffffffffu;
  uint32_t iterator_ = kIteratorAll;
  Payload key_;
  std::optional<Payload> after_;
};
SelectRequest NewSelectRequest(SchemaRef space);

// INSERT (code 2) and REPLACE (code 3): a tuple into a space. Default tuple:
// the empty list.
template <int32_t kKindCode>
class TupleRequest final : public ContextRequest<TupleRequest<kKindCode>> {
 public:
  explicit TupleRequest(SchemaRef space)
      : ContextRequest<TupleRequest<kKindCode>>(kKindCode), space_(std::move(space)) {}

  TupleRequest& Tuple(Payload tuple) {
    tuple_ = std::move(tuple);
    return *this;
  }

 private:
  gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;

  SchemaRef space_;
  Payload tuple_;
};
extern template class TupleRequest<kCodeInsert>;
extern template class TupleRequest<kCodeReplace>;
using InsertRequest = TupleRequest<kCodeInsert>;
using ReplaceRequest = TupleRequest<kCodeReplace>;
InsertRequest NewInsertRequest(SchemaRef space);
ReplaceRequest NewReplaceRequest(SchemaRef space);

// DELETE (code 5). Defaults: index none (0), key the empty list.
class DeleteRequest final : public ContextRequest<DeleteRequest> {
 public:
  explicit DeleteRequest(SchemaRef space) : ContextRequest(kCodeDelete), space_(std::move(space)) {}

  DeleteRequest& Index(SchemaRef index) {
    index_ = std::move(index);
    return *this;
  }
  DeleteRequest& Key(Payload key) {
    key_ = std::move(key);
    return *this;
  }

 private:
  gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;

  SchemaRef space_;
  SchemaRef index_;
  Payload key_;
};
DeleteRequest NewDeleteRequest(SchemaRef space);

// The operations of UPDATE and UPSERT: a builder's list or any value
// (encoded generically). Default: the empty list.
using OperationsArg = std::variant<Payload, Operations>;

// UPDATE (code 4). Defaults: index none (0), key and operations the empty
// list.
class UpdateRequest final : public ContextRequest<UpdateRequest> {
 public:
  explicit UpdateRequest(SchemaRef space) : ContextRequest(kCodeUpdate), space_(std::move(space)) {}

  UpdateRequest& Index(SchemaRef index) {
    index_ = std::move(index);
    return *this;
  }
  UpdateRequest& Key(Payload key) {
    key_ = std::move(key);
    return *this;
  }
  // Replaces the operations with the builder's list (copied); a null
  // builder leaves them as they are.
  UpdateRequest& Operations(const korvel::Operations* ops) {
    if (ops != nullptr) ops_ = *ops;
    return *this;
  }
  UpdateRequest& Operations(const korvel::Operations& ops) { return Operations(&ops); }
  // Operations given as a value, encoded generically.
  UpdateRequest& Operations(Payload ops) {
    ops_ = std::move(ops);
    return *this;
  }

 private:
  gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;

  SchemaRef space_;
  SchemaRef index_;
  Payload key_;
  OperationsArg ops_;
};
UpdateRequest NewUpdateRequest(SchemaRef space);

// UPSERT (code 9). Defaults: tuple and operations the empty list.
class UpsertRequest final : public ContextRequest<UpsertRequest> {
 public:
  explicit UpsertRequest(SchemaRef space) : ContextRequest(kCodeUpsert), space_(std::move(space)) {}

  UpsertRequest& Tuple(Payload tuple) {
    tuple_ = std::move(tuple);
    return *this;
  }
  // As UpdateRequest::Operations.
  UpsertRequest& Operations(const korvel::Operations* ops) {
    if (ops != nullptr) ops_ = *ops;
    return *this;
  }
  UpsertRequest& Operations(const korvel::Operations& ops) { return Operations(&ops); }
  UpsertRequest& Operations(Payload ops) {
    ops_ = std::move(ops);
    return *this;
  }

 private:
  gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;

  SchemaRef space_;
  Payload tuple_;
  OperationsArg ops_;
};
UpsertRequest NewUpsertRequest(SchemaRef space);

// CALL: code 6 (old calling convention: NewCallRequest, NewCall16Request) or
// 10 (NewCall17Request). Arguments not set are sent as the empty list.
class CallRequest final : public ContextRequest<CallRequest> {
 public:
  CallRequest(int32_t code, std::string function)
      : ContextRequest(code), function_(std::move(function)) {}

  CallRequest& Args(Payload args) {
    args_ = std::move(args);
    return *this;
  }

 private:
  gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;

  std::string function_;
  std::optional<Payload> args_;
};
CallRequest NewCallRequest(std::string function);
CallRequest NewCall16Request(std::string function);
CallRequest NewCall17Request(std::string function);

// EVAL (code 8). Default arguments: the empty list.
class EvalRequest final : public ContextRequest<EvalRequest> {
 public:
  explicit EvalRequest(std::string expr) : ContextRequest(kCodeEval), expr_(std::move(expr)) {}

  EvalRequest& Args(Payload args) {
    args_ = std::move(args);
    return *this;
  }

 private:
  gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;

  std::string expr_;
  Payload args_;
};
EvalRequest NewEvalRequest(std::string expr);

// EXECUTE (code 11): SQL text with bindings. Default bindings: the empty list.
class ExecuteRequest final : public ContextRequest<ExecuteRequest> {
 public:
  explicit ExecuteRequest(std::string expr) : ContextRequest(kCodeExecute), expr_(std::move(expr)) {}

  ExecuteRequest& Args(SqlBindings args) {
    args_ = std::move(args);
    return *this;
  }

 private:
  gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;

  std::string expr_;
  SqlBindings args_;
};
ExecuteRequest NewExecuteRequest(std::string expr);

// PREPARE (code 13).
class PrepareRequest final : public ContextRequest<PrepareRequest> {
 public:
  explicit PrepareRequest(std::string expr) : ContextRequest(kCodePrepare), expr_(std::move(expr)) {}

 private:
  gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;

  std::string expr_;
};
PrepareRequest NewPrepareRequest(std::string expr);

// ID (code 73): announces a protocol version and feature list. The info's
// authentication method is not sent.
class IdRequest final : public ContextRequest<IdRequest> {
 public:
  explicit IdRequest(ProtocolInfo info) : ContextRequest(kCodeId), info_(std::move(info)) {}

 private:
  gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;

  ProtocolInfo info_;
};
IdRequest NewIdRequest(ProtocolInfo info);

// AUTH (code 7). Not a BaseRequest: never asynchronous, never has a context.
// Holds the scramble (chap-sha1) or the password itself (pap-sha256, sent
// only over TLS: the dialer enforces that); it has no text form, so the
// secret cannot end up in a log line.
class AuthRequest final : public Request {
 public:
  bool Async() const override { return false; }
  gxr::Status Body(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;
  int32_t Code() const override { return kCodeAuth; }
  const gxr::Context* Ctx() const override { return nullptr; }

  ::gxr::korvel::Auth method() const { return method_; }
  const std::string& user() const { return user_; }

 private:
  friend gxr::Result<AuthRequest> NewChapSha1AuthRequest(std::string user,
                                                          std::string_view salt_text,
                                                          std::string_view password);
  friend AuthRequest NewPapSha256AuthRequest(std::string user, std::string password);
  AuthRequest(::gxr::korvel::Auth method, std::string user, std::string data)
      : method_(method), user_(std::move(user)), data_(std::move(data)) {}

  ::gxr::korvel::Auth method_;
  std::string user_;
  std::string data_;  // scramble or password
};
// Scrambles `password` with the greeting's Base64 salt text; fails with
// "scrambling failure: ..." when the salt is unusable.
gxr::Result<AuthRequest> NewChapSha1AuthRequest(std::string user, std::string_view salt_text,
                                                std::string_view password);
AuthRequest NewPapSha256AuthRequest(std::string user, std::string password);

// WATCH (code 74) and UNWATCH (code 75) of a key. Asynchronous (no answer
// is awaited) and without context; made by the connection's watchers only.
class WatchRequest final : public BaseRequest {
 public:
  WatchRequest(int32_t code, std::string key) : BaseRequest(code, /*async=*/true), key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  gxr::Status EncodeBody(const SchemaResolver* resolver, msgpack::Encoder& enc) const override;

  std::string key_;
};
WatchRequest NewWatchRequest(std::string key);
WatchRequest NewUnwatchRequest(std::string key);

}  // namespace gxr::korvel
