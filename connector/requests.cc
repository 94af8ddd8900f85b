/*
 * Writes the body map of each request kind into a MessagePack encoder and defines the
 * New...Request factories. Each EncodeBody that needs ids resolves the space, and the index where
 * used, through the shared Resolve helper before writing anything, so a resolution failure leaves
 * no partial body. Only then is the map header written with its exact entry count, followed by the
 * key/value pairs in a fixed order. Caller values go through Payload::Encode, and update
 * operations go through EncodeOperations, which encodes whichever alternative the variant holds.
 */
#include "connector/requests.h"

#include "connector/dialer.h"

namespace gxr::korvel {
namespace {

// Holds the numeric ids that ResolveSpaceIndex writes through its out-parameters; both start at 0.
struct ResolvedIds {
  uint32_t space_id = 0;
  uint32_t index_id = 0;
};

// Wraps the out-parameter call in a Result so callers can use GXR_ASSIGN_OR_RETURN; on a resolver
// error the ids are dropped and the error is returned. INSERT, REPLACE and UPSERT pass a default
// SchemaRef as the index.
gxr::Result<ResolvedIds> Resolve(const SchemaResolver* resolver, const SchemaRef& space,
                                 const SchemaRef& index) {
  ResolvedIds ids;
  GXR_RETURN_IF_ERROR(ResolveSpaceIndex(resolver, space, index, &ids.space_id, &ids.index_id));
  return ids;
}

// A builder encodes its own list; otherwise the variant holds a Payload, the only other
// alternative, so std::get cannot fail here.
gxr::Status EncodeOperations(const OperationsArg& ops, msgpack::Encoder& enc) {
  if (const auto* builder = std::get_if<Operations>(&ops)) return builder->Encode(enc);
  return std::get<Payload>(ops).Encode(enc);
}

}  // namespace

// PING carries no fields, so its body is the empty map and the resolver is ignored.
gxr::Status PingRequest::EncodeBody(const SchemaResolver*, msgpack::Encoder& enc) const {
  enc.WriteMapHeader(0);
  return OkStatus();
}
PingRequest NewPingRequest() { return PingRequest(); }

gxr::Status SelectRequest::EncodeBody(const SchemaResolver* resolver,
                                      msgpack::Encoder& enc) const {
  // Resolution comes before the map header, so a failure returns before this body writes any byte.
  GXR_ASSIGN_OR_RETURN(ResolvedIds ids, Resolve(resolver, space_, index_));
  // Read once up front to choose between the position and tuple forms below; a null result takes
  // the tuple branch.
  const msgpack::Value* after_value = after_ ? after_->value() : nullptr;
  // The count must equal the pairs written: six fixed keys plus one each for FetchPos and After.
  // For example, with both set the header says 8.
  enc.WriteMapHeader(6 + (fetch_pos_ ? 1 : 0) + (after_ ? 1 : 0));
  enc.WriteUint(kKeyIterator);
  enc.WriteUint(iterator_);
  enc.WriteUint(kKeyOffset);
  enc.WriteUint(offset_);
  enc.WriteUint(kKeyLimit);
  enc.WriteUint(limit_);
  enc.WriteUint(kKeySpaceId);
  enc.WriteUint(ids.space_id);
  enc.WriteUint(kKeyIndexId);
  enc.WriteUint(ids.index_id);
  enc.WriteUint(kKeyKey);
  GXR_RETURN_IF_ERROR(key_.Encode(enc));
  if (fetch_pos_) {
    enc.WriteUint(kKeyFetchPosition);
    enc.WriteBool(true);
  }
  // After adds exactly one pair whichever branch runs, matching the one counted in the header.
  if (after_) {
    if (after_value != nullptr && after_value->IsBin()) {
      // A position is sent back as the server gave it, as a str of its bytes.
      enc.WriteUint(kKeyAfterPosition);
      enc.WriteStr(after_value->GetString());
    } else {
      // Any value that is not bin, including a null value(), is sent as a tuple to continue after.
      enc.WriteUint(kKeyAfterTuple);
      GXR_RETURN_IF_ERROR(after_->Encode(enc));
    }
  }
  return OkStatus();
}
SelectRequest NewSelectRequest(SchemaRef space) { return SelectRequest(std::move(space)); }

template <int32_t kKindCode>
gxr::Status TupleRequest<kKindCode>::EncodeBody(const SchemaResolver* resolver,
                                                msgpack::Encoder& enc) const {
  // These kinds name no index, so an empty SchemaRef is passed and only the space id is written.
  GXR_ASSIGN_OR_RETURN(ResolvedIds ids, Resolve(resolver, space_, SchemaRef()));
  enc.WriteMapHeader(2);
  enc.WriteUint(kKeySpaceId);
  enc.WriteUint(ids.space_id);
  enc.WriteUint(kKeyTuple);
  return tuple_.Encode(enc);
}
// Explicit instantiations for the two codes declared extern in the header, since EncodeBody of the
// template is defined only in this file.
template class TupleRequest<kCodeInsert>;
template class TupleRequest<kCodeReplace>;
InsertRequest NewInsertRequest(SchemaRef space) { return InsertRequest(std::move(space)); }
ReplaceRequest NewReplaceRequest(SchemaRef space) { return ReplaceRequest(std::move(space)); }

gxr::Status DeleteRequest::EncodeBody(const SchemaResolver* resolver,
                                      msgpack::Encoder& enc) const {
  GXR_ASSIGN_OR_RETURN(ResolvedIds ids, Resolve(resolver, space_, index_));
  enc.WriteMapHeader(3);
  enc.WriteUint(kKeySpaceId);
  enc.WriteUint(ids.space_id);
  enc.WriteUint(kKeyIndexId);
  enc.WriteUint(ids.index_id);
  enc.WriteUint(kKeyKey);
  return key_.Encode(enc);
}
DeleteRequest NewDeleteRequest(SchemaRef space) { return DeleteRequest(std::move(space)); }

gxr::Status UpdateRequest::EncodeBody(const SchemaResolver* resolver,
                                      msgpack::Encoder& enc) const {
  GXR_ASSIGN_OR_RETURN(ResolvedIds ids, Resolve(resolver, space_, index_));
  enc.WriteMapHeader(4);
  enc.WriteUint(kKeySpaceId);
  enc.WriteUint(ids.space_id);
  enc.WriteUint(kKeyIndexId);
  enc.WriteUint(ids.index_id);
  enc.WriteUint(kKeyKey);
  GXR_RETURN_IF_ERROR(key_.Encode(enc));
  enc.WriteUint(kKeyTuple);
  // UPDATE writes its operations under the tuple key, while UPSERT below uses kKeyOps and keeps
  // the tuple key for the tuple itself.
  return EncodeOperations(ops_, enc);
}
UpdateRequest NewUpdateRequest(SchemaRef space) { return UpdateRequest(std::move(space)); }

gxr::Status UpsertRequest::EncodeBody(const SchemaResolver* resolver,
                                      msgpack::Encoder& enc) const {
  GXR_ASSIGN_OR_RETURN(ResolvedIds ids, Resolve(resolver, space_, SchemaRef()));
  enc.WriteMapHeader(3);
  enc.WriteUint(kKeySpaceId);
  enc.WriteUint(ids.space_id);
  enc.WriteUint(kKeyTuple);
  GXR_RETURN_IF_ERROR(tuple_.Encode(enc));
  enc.WriteUint(kKeyOps);
  return EncodeOperations(ops_, enc);
}
UpsertRequest NewUpsertRequest(SchemaRef space) { return UpsertRequest(std::move(space)); }

gxr::Status CallRequest::EncodeBody(const SchemaResolver*, msgpack::Encoder& enc) const {
  enc.WriteMapHeader(2);
  enc.WriteUint(kKeyFunctionName);
  enc.WriteStr(function_);
  enc.WriteUint(kKeyTuple);
  // Unset arguments become an empty array so the tuple key counted in the header always has a
  // value; a Payload set explicitly is encoded as given.
  if (!args_) {
    enc.WriteArrayHeader(0);
    return OkStatus();
  }
  return args_->Encode(enc);
}
// Same as NewCall16Request: both build the request with kCodeCall16.
CallRequest NewCallRequest(std::string function) { return CallRequest(kCodeCall16, std::move(function)); }
CallRequest NewCall16Request(std::string function) { return CallRequest(kCodeCall16, std::move(function)); }
CallRequest NewCall17Request(std::string function) { return CallRequest(kCodeCall17, std::move(function)); }

gxr::Status EvalRequest::EncodeBody(const SchemaResolver*, msgpack::Encoder& enc) const {
  enc.WriteMapHeader(2);
  enc.WriteUint(kKeyExpression);
  enc.WriteStr(expr_);
  enc.WriteUint(kKeyTuple);
  return args_.Encode(enc);
}
EvalRequest NewEvalRequest(std::string expr) { return EvalRequest(std::move(expr)); }

gxr::Status ExecuteRequest::EncodeBody(const SchemaResolver*, msgpack::Encoder& enc) const {
  enc.WriteMapHeader(2);
  enc.WriteUint(kKeySqlText);
  enc.WriteStr(expr_);
  enc.WriteUint(kKeySqlBind);
  return args_.Encode(enc);
}
ExecuteRequest NewExecuteRequest(std::string expr) { return ExecuteRequest(std::move(expr)); }

gxr::Status PrepareRequest::EncodeBody(const SchemaResolver*, msgpack::Encoder& enc) const {
  enc.WriteMapHeader(1);
  enc.WriteUint(kKeySqlText);
  enc.WriteStr(expr_);
  return OkStatus();
}
PrepareRequest NewPrepareRequest(std::string expr) { return PrepareRequest(std::move(expr)); }

// The feature array length is the feature count, and each feature is written as its numeric enum
// value; the auth method in the info is not written.
gxr::Status IdRequest::EncodeBody(const SchemaResolver*, msgpack::Encoder& enc) const {
  enc.WriteMapHeader(2);
  enc.WriteUint(kKeyProtocolVersion);
  enc.WriteUint(info_.version);
  enc.WriteUint(kKeyFeatures);
  enc.WriteArrayHeader(static_cast<uint32_t>(info_.features.size()));
  for (ProtocolFeature f : info_.features) enc.WriteUint(static_cast<uint64_t>(f));
  return OkStatus();
}
IdRequest NewIdRequest(ProtocolInfo info) { return IdRequest(std::move(info)); }

// Implements Request::Body directly, since AuthRequest is not a BaseRequest. The tuple is a
// two-element array: the method's text name, then the scramble or the password as a str.
gxr::Status AuthRequest::Body(const SchemaResolver*, msgpack::Encoder& enc) const {
  enc.WriteMapHeader(2);
  enc.WriteUint(kKeyUserName);
  enc.WriteStr(user_);
  enc.WriteUint(kKeyTuple);
  enc.WriteArrayHeader(2);
  enc.WriteStr(ToString(method_));
  enc.WriteStr(data_);
  return OkStatus();
}

gxr::Result<AuthRequest> NewChapSha1AuthRequest(std::string user, std::string_view salt_text,
                                                std::string_view password) {
  // Scramble's errors already read "scrambling failure: ...".
  GXR_ASSIGN_OR_RETURN(std::string scramble, Scramble(salt_text, password));
  // For chap-sha1 the stored data is the scramble, never the password.
  return AuthRequest(Auth::kChapSha1, std::move(user), std::move(scramble));
}

AuthRequest NewPapSha256AuthRequest(std::string user, std::string password) {
  // For pap-sha256 the password itself becomes the data; nothing in this function checks the
  // transport.
  return AuthRequest(Auth::kPapSha256, std::move(user), std::move(password));
}

// WATCH and UNWATCH share this body; only the request code chosen by the factory differs.
gxr::Status WatchRequest::EncodeBody(const SchemaResolver*, msgpack::Encoder& enc) const {
  enc.WriteMapHeader(1);
  enc.WriteUint(kKeyEventKey);
  enc.WriteStr(key_);
  return OkStatus();
}
WatchRequest NewWatchRequest(std::string key) { return WatchRequest(kCodeWatch, std::move(key)); }
WatchRequest NewUnwatchRequest(std::string key) { return WatchRequest(kCodeUnwatch, std::move(key)); }

}  // namespace gxr::korvel
