#include "src/pkg/klpusher/writer/query/query.h"

#include <fmt/format.h>

#include <utility>

#include "msgpack/encoder.h"

namespace gxr::klpusher::writer::query {
namespace {

constexpr std::string_view kFrame = "do local args = {...} local resp = {} %s return resp end";
constexpr std::string_view kTxnFrame = "box.begin() %s box.commit()";

// Puts `body` in the place of the one "%s" of `frame`.
std::string Fill(std::string_view frame, std::string_view body) {
  const size_t at = frame.find("%s");
  std::string out;
  out.reserve(frame.size() + body.size());
  out.append(frame.substr(0, at)).append(body).append(frame.substr(at + 2));
  return out;
}

// Runs the operations listed in args[1], in order. Each is a list: its
// kind, the space name, then its values. The text is the same for every
// transaction, whatever its size: a chunk with code per operation would
// outgrow what the server's language compiles in one function.
//
// Integral floats would reach the server as integers (its language has one
// number type), at any depth of a value; the places listed after a tuple or
// an operation list are cast back to doubles. A place is a field number,
// or a path of array indexes and map keys from the tuple or the operation
// list.
constexpr std::string_view kRunOps =
    "local ffi = require('ffi') "
    "local function doubles(t, at) if type(at) == 'table' then for _, p in ipairs(at) do "
    "local c, k = t, p if type(p) == 'table' then k = p[#p] for i = 1, #p - 1 do c = c[p[i]] end end "
    "c[k] = ffi.cast('double', c[k]) end end end "
    "local ops = args[1] "
    "for n = 1, #ops do local op = ops[n] local s = box.space[op[2]] "
    "if s == nil then box.error(box.error.NO_SUCH_SPACE, op[2]) end local k = op[1] "
    "if k == 'replace' then doubles(op[3], op[4]) s:replace(op[3]) "
    "elseif k == 'delete' then s.index[op[3]]:delete(op[4]) "
    "elseif k == 'update' then doubles(op[4], op[5]) s:update(op[3], op[4]) "
    "elseif k == 'upsert' then doubles(op[3], op[5]) doubles(op[4], op[6]) s:upsert(op[3], op[4]) "
    "elseif k == 'truncate' then s:truncate() "
    "elseif k == 'get' then local t = s.index[op[3]]:get(op[4]) if t ~= nil then resp[#resp + 1] = t end "
    "elseif k == 'state' then s:replace({op[3], op[4]}) end end";

// Runs the operations only when the stored position (args[2]: the state
// space, args[3]: the source replicaset, args[4]: the position) does not
// cover this one, then stores it. Component 0 counts the instance's local
// rows and differs between instances of one replicaset, so it is not
// compared.
constexpr std::string_view kGuardedOps =
    "local cdc_state = box.space[args[2]] if cdc_state == nil then "
    "box.error(box.error.NO_SUCH_SPACE, args[2]) end "
    "local stored = cdc_state:get(args[3]) local have = stored ~= nil and stored[2] or nil "
    "local applied = type(have) == 'table' if applied then local want = args[4] for i = 2, #want do "
    "if (have[i] or 0) < want[i] then applied = false break end end end "
    "if not applied then %s cdc_state:replace({args[3], args[4]}) end";

// A map key the server's code finds its value by: a string, or an integer
// that its language holds as a plain number (|n| <= 2^53).
bool Addressable(const msgpack::Value& key) {
  constexpr uint64_t kExact = uint64_t{1} << 53;
  if (key.IsStr()) return true;
  if (!key.IsInteger()) return false;
  if (key.IsUnsignedInteger()) return key.unsigned_bits() <= kExact;
  const int64_t n = key.signed_bits();
  return n >= -static_cast<int64_t>(kExact) && n <= static_cast<int64_t>(kExact);
}

// Adds the places of the floats in `v` (reached through `path`: 1-based
// array indexes and map keys) to `out`: a place at the top level as its
// number, a deeper one as its path. Values under a map key that cannot be
// addressed stay as they are.
void FloatPlaces(const msgpack::Value& v, msgpack::Value::Array& path, msgpack::Value::Array& out) {
  if (v.IsFloat()) {
    out.push_back(path.size() == 1 ? path.front() : msgpack::Value(path));
  } else if (v.IsArray()) {
    const msgpack::Value::Array& items = v.GetArray();
    for (size_t i = 0; i < items.size(); ++i) {
      path.push_back(msgpack::Value::Uint(i + 1));
      FloatPlaces(items[i], path, out);
      path.pop_back();
    }
  } else if (v.IsMap()) {
    for (const auto& [key, item] : v.GetMap()) {
      if (!Addressable(key)) continue;
      path.push_back(key);
      FloatPlaces(item, path, out);
      path.pop_back();
    }
  }
}

// The places of the floats in `tuple`.
msgpack::Value::Array FloatPositions(const sdk::Tuple& tuple) {
  msgpack::Value::Array out;
  msgpack::Value::Array path;
  for (size_t i = 0; i < tuple.size(); ++i) {
    path.push_back(msgpack::Value::Uint(i + 1));
    FloatPlaces(tuple[i], path, out);
    path.pop_back();
  }
  return out;
}

// The operation list, and the places of the floats in the operands, as
// paths from the list: [operation number, operand's place in the
// operation, ...].
std::pair<msgpack::Value, msgpack::Value::Array> OpsArg(UpdateOps ops) {
  msgpack::Value::Array list;
  msgpack::Value::Array floats;
  list.reserve(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    UpdateOp& op = ops[i];
    msgpack::Value::Array item;
    item.reserve(2 + op.operands.size());
    item.emplace_back(std::move(op.op));
    item.push_back(std::move(op.field));
    for (msgpack::Value& v : op.operands) {
      msgpack::Value::Array path = {msgpack::Value::Uint(i + 1), msgpack::Value::Uint(item.size() + 1)};
      FloatPlaces(v, path, floats);
      item.push_back(std::move(v));
    }
    list.emplace_back(std::move(item));
  }
  return {msgpack::Value(std::move(list)), std::move(floats)};
}

msgpack::Value TupleArg(sdk::Tuple t) { return msgpack::Value(msgpack::Value::Array(std::move(t))); }

msgpack::Value VClockArg(const sdk::VClock& vclock) {
  msgpack::Value::Array a;
  a.reserve(vclock.size());
  for (uint64_t c : vclock) a.emplace_back(msgpack::Value::Uint(c));
  return msgpack::Value(std::move(a));
}

class builder final : public Builder {
 public:
  builder() : args_(std::make_shared<msgpack::Value::Array>()) {
    args_->emplace_back(msgpack::Value::Array{});
    frame_ = kFrame;
  }

  Builder& AddDelete(const std::string& space, sdk::Tuple key, uint64_t index) override {
    return Op("delete", space, msgpack::Value::Uint(index), TupleArg(std::move(key)));
  }
  Builder& AddGet(const std::string& space, sdk::Tuple key, uint64_t index) override {
    return Op("get", space, msgpack::Value::Uint(index), TupleArg(std::move(key)));
  }
  Builder& AddInsert(const std::string& space, sdk::Tuple tuple) override {
    return AddReplace(space, std::move(tuple));
  }
  Builder& AddReplace(const std::string& space, sdk::Tuple tuple) override {
    msgpack::Value::Array floats = FloatPositions(tuple);
    if (floats.empty()) return Op("replace", space, TupleArg(std::move(tuple)));
    return Op("replace", space, TupleArg(std::move(tuple)), msgpack::Value(std::move(floats)));
  }
  Builder& AddTruncate(const std::string& space) override { return Op("truncate", space); }
  Builder& AddUpdate(const std::string& space, sdk::Tuple key, UpdateOps updates) override {
    auto [ops, floats] = OpsArg(std::move(updates));
    if (floats.empty()) return Op("update", space, TupleArg(std::move(key)), std::move(ops));
    return Op("update", space, TupleArg(std::move(key)), std::move(ops), msgpack::Value(std::move(floats)));
  }
  Builder& AddUpsert(const std::string& space, sdk::Tuple tuple, UpdateOps updates) override {
    msgpack::Value::Array tuple_floats = FloatPositions(tuple);
    auto [ops, op_floats] = OpsArg(std::move(updates));
    if (tuple_floats.empty() && op_floats.empty()) {
      return Op("upsert", space, TupleArg(std::move(tuple)), std::move(ops));
    }
    return Op("upsert", space, TupleArg(std::move(tuple)), std::move(ops), msgpack::Value(std::move(tuple_floats)),
              msgpack::Value(std::move(op_floats)));
  }
  Builder& AddStateRecord(const std::string& state_space, const std::string& uuid,
                          const std::optional<sdk::VClock>& vclock) override {
    // A nil vclock: a load in progress.
    return Op("state", state_space, msgpack::Value(uuid), vclock ? VClockArg(*vclock) : msgpack::Value());
  }

  std::optional<Query> Build() const override {
    if (Size() == 0 && !hasPosition_) return std::nullopt;
    std::string body = hasPosition_ ? Fill(kGuardedOps, kRunOps) : std::string(kRunOps);
    return Query(args_, Fill(frame_, body));
  }

  Status SetTSN(int64_t tsn) override {
    const int64_t old = tsn_;
    tsn_ = tsn;
    if (old != 0 && old != tsn) {
      return Error(Code::kFailedPrecondition, fmt::format("query builder already has TSN {} (new {})", old, tsn));
    }
    return OkStatus();
  }

  Builder& SetTxn() override {
    if (isTxn_) return *this;
    isTxn_ = true;
    frame_ = Fill(frame_, kTxnFrame);
    return *this;
  }

  Builder& SetPosition(const std::string& state_space, const std::string& uuid,
                       const sdk::VClock& vclock) override {
    args_->resize(4);
    (*args_)[1] = msgpack::Value(state_space);
    (*args_)[2] = msgpack::Value(uuid);
    (*args_)[3] = VClockArg(vclock);
    hasPosition_ = true;
    return *this;
  }

  int64_t TSN() const override { return tsn_; }
  size_t Size() const override { return (*args_)[0].GetArray().size(); }

 private:
  template <class... V>
  Builder& Op(std::string_view kind, const std::string& space, V&&... values) {
    msgpack::Value::Array op;
    op.reserve(2 + sizeof...(V));
    op.emplace_back(kind);
    op.emplace_back(space);
    (op.push_back(std::forward<V>(values)), ...);
    (*args_)[0].GetArray().emplace_back(std::move(op));
    return *this;
  }

  // args[1]: the operations; args[2..4]: the position, once set.
  std::shared_ptr<msgpack::Value::Array> args_;
  std::string frame_;
  bool isTxn_ = false;
  int64_t tsn_ = 0;
  bool hasPosition_ = false;
};

}  // namespace

std::unique_ptr<Builder> NewBuilder() { return std::make_unique<builder>(); }

Result<std::shared_ptr<const korvel::Response>> Query::Execute(korvel::Connector* conn) const {
  if (conn == nullptr) return Error(Code::kFailedPrecondition, "korvel connection is nil");
  // Encoded once here instead of copying every tuple into the request.
  std::string raw;
  msgpack::Encoder enc(raw);
  enc.WriteArrayHeader(static_cast<uint32_t>(args_->size()));
  for (const msgpack::Value& v : *args_) GXR_RETURN_IF_ERROR(enc.WriteValue(v));
  return conn->Eval(luaExpression_, korvel::Payload::Raw(std::move(raw)));
}

std::string Query::StringWithArgs() const {
  std::string out = luaExpression_;
  for (size_t i = 0; i < args_->size(); ++i) {
    out += fmt::format("\n args[{}]: {}", i, (*args_)[i].ToString());
  }
  return out;
}

}  // namespace gxr::klpusher::writer::query
