/*
 * EventTranslator turns one source event into one operation on a query builder. Spaces finds the
 * event's space in both the source and destination schemas. NewTuple and Ops rewrite tuple bytes
 * and update lists into the destination's field order through transformer_, and Path remaps the
 * leading field number of a path. Replace, Delete, Update and Upsert return any lookup or rewrite
 * error before they touch the builder, so a refused event adds nothing to it.
 */
#include "src/pkg/klpusher/writer/internal/translate.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "msgpack/decoder.h"
#include "msgpack/encoder.h"
#include "sdk/operation.h"

namespace gxr::klpusher::writer::internal {
namespace {

// The MessagePack bytes of n, used as the position or offset operand of an update operation.
std::string EncodedInt(int64_t n) {
  std::string b;
  msgpack::Encoder(b).WriteInt(n);
  return b;
}

}  // namespace

Result<std::string> EventTranslator::Path(std::string path, const schema::Space& src,
                                          const schema::Space& dst) const {
  // A path is remapped only when it starts with "[" and a non-quote character, the two formats are
  // reordered, and the whole path is not a source field name. For example, "[3].a" becomes
  // "[k].a", where k is the destination number of source field 3.
  if (path.size() < 2 || path[0] != '[' || path[1] == '"' || !schema::Reordered(src, dst) ||
      src.Fields->contains(path)) {
    // A name, a path that starts with one, or formats that agree.
    return path;
  }
  const size_t close = path.find(']');
  int64_t number = 0;
  // Without a ']', digits_end points at the start of the path, so from_chars gets no digits to
  // read; the close check below refuses that case first.
  const char* digits_end = path.data() + (close == std::string::npos ? 0 : close);
  const auto [end, ec] = std::from_chars(path.data() + 1, digits_end, number);
  // The digits must fill all of the text between '[' and ']', and the number must be at least 1,
  // so "[0]", "[-2]" and "[2x]" are refused.
  if (close == std::string::npos || ec != std::errc() || end != digits_end || number < 1) {
    return Error(Code::kInvalidArgument,
                 fmt::format("update of space {} refused: the field path {} starts with no field number that the "
                             "destination's field order can follow",
                             src.Name, path));
  }
  // Path indexes count from 1 whatever the operations' base.
  return fmt::format("[{}]{}", transformer_.FieldNumber(number, 1, src, dst), path.substr(close + 1));
}

Result<std::pair<const schema::Space*, const schema::Space*>> EventTranslator::Spaces(
    const std::string& name) const {
  // The returned pointers point into source_ and dest_ and stay valid only while those maps are
  // not changed.
  auto src = source_.find(name);
  auto dst = dest_.find(name);
  if (src == source_.end() || dst == dest_.end()) {
    return Error(Code::kNotFound, fmt::format("space {} not found in schema", name));
  }
  return std::make_pair(&src->second, &dst->second);
}

Result<std::string> EventTranslator::NewTuple(const gxr::Event& ev, const schema::Space& src,
                                               const schema::Space& dst) const {
  if (ev.after().empty()) return Error(Code::kDataLoss, "event without a new tuple");
  Result<std::string> tuple = transformer_.Transform(ev.after(), src, dst);
  if (!tuple.ok()) return Error::Wrap("decodeRawTuple", tuple.error());
  return tuple;
}

Result<std::string> EventTranslator::Ops(const gxr::Event& ev, const schema::Space& src,
                                          const schema::Space& dst) const {
  msgpack::Decoder dec(ev.updates());
  Result<std::vector<sdk::Operation>> decoded = sdk::DecodeOperations(dec);
  if (!decoded.ok()) return Error::Wrap("failed to decode updates", decoded.error());
  // Only numeric fields use this base. Path indexes are mapped with base 1 in Path.
  const int64_t base = static_cast<int64_t>(ev.updatebaseindex());
  query::UpdateOps ops;
  ops.reserve(decoded->size());
  for (sdk::Operation& op : *decoded) {
    query::UpdateOp o;
    o.op = std::move(op.Operator);
    if (op.FieldType != sdk::kFieldByNumber) {
      GXR_ASSIGN_OR_RETURN(std::string path, Path(std::move(op.FieldString), src, dst));
      o.field = msgpack::Value(std::move(path));
    } else {
      o.field = msgpack::Value::Int(transformer_.FieldNumber(op.FieldNumber, base, src, dst));
    }
    // Operands are pushed in the order position, offset, value, so an operation that has all three
    // carries three operands.
    if (op.PositionExist) o.operands.push_back(EncodedInt(op.Position));
    if (op.OffsetExist) o.operands.push_back(EncodedInt(op.Offset));
    if (op.ValueRaw.empty()) {
      // An operation that travelled without its bytes (an older gateway).
      std::string b;
      GXR_RETURN_IF_ERROR(msgpack::Encoder(b).WriteValue(op.Value));
      op.ValueRaw = std::move(b);
    }
    o.operands.push_back(std::move(op.ValueRaw));
    ops.push_back(std::move(o));
  }
  return query::EncodeUpdateOps(ops);
}

Status EventTranslator::Replace(const gxr::Event& ev, query::Builder& qb) const {
  GXR_ASSIGN_OR_RETURN(auto spaces, Spaces(ev.spacename()));
  GXR_ASSIGN_OR_RETURN(std::string tuple, NewTuple(ev, *spaces.first, *spaces.second));
  qb.AddReplace(ev.spacename(), std::move(tuple));
  return OkStatus();
}

Status EventTranslator::Delete(const gxr::Event& ev, query::Builder& qb) const {
  GXR_RETURN_IF_ERROR(Spaces(ev.spacename()));
  qb.AddDelete(ev.spacename(), ev.pk(), ev.deleteindex());
  return OkStatus();
}

Status EventTranslator::Update(const gxr::Event& ev, query::Builder& qb) const {
  GXR_ASSIGN_OR_RETURN(auto spaces, Spaces(ev.spacename()));
  GXR_ASSIGN_OR_RETURN(std::string ops, Ops(ev, *spaces.first, *spaces.second));
  // The index base is passed on unchanged, so the builder reads the rewritten field numbers in the
  // same base they were mapped from.
  qb.AddUpdate(ev.spacename(), ev.pk(), std::move(ops), ev.updatebaseindex());
  return OkStatus();
}

Status EventTranslator::Upsert(const gxr::Event& ev, query::Builder& qb) const {
  GXR_ASSIGN_OR_RETURN(auto spaces, Spaces(ev.spacename()));
  GXR_ASSIGN_OR_RETURN(std::string tuple, NewTuple(ev, *spaces.first, *spaces.second));
  GXR_ASSIGN_OR_RETURN(std::string ops, Ops(ev, *spaces.first, *spaces.second));
  qb.AddUpsert(ev.spacename(), std::move(tuple), std::move(ops), ev.updatebaseindex());
  return OkStatus();
}

Status EventTranslator::Truncate(const gxr::Event& ev, query::Builder& qb) const {
  // Refused before anything is committed: emptying a space of that name
  // that the copy does not own, or failing on one that does not exist,
  // would both be wrong.
  if (!dest_.contains(ev.spacename())) {
    // Only the destination schema is checked here. The source schema plays no part in a truncate.
    return Error(Code::kFailedPrecondition,
                 fmt::format("truncate of space {} refused: not a replicated space of this destination",
                             ev.spacename()));
  }
  qb.AddTruncate(ev.spacename());
  return OkStatus();
}

}  // namespace gxr::klpusher::writer::internal
