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

// Looks the space up by the name in args[k]; a missing one raises the
// server's own "no such space" error rather than a Lua indexing error.
std::string SpaceLookup(int k) {
  return fmt::format("local s = box.space[args[{0}]] if s == nil then box.error(box.error.NO_SUCH_SPACE, args[{0}]) end",
                     k);
}

// Integral floats would reach the server as integers (the server's language
// has one number type); the positions listed in args[k] are cast back.
std::string CastTupleFields(std::string_view var, int k) {
  return fmt::format(
      "local ffi = require('ffi') for _, i in ipairs(args[{1}]) do {0}[i] = ffi.cast('double', {0}[i]) end", var, k);
}
std::string CastOperands(std::string_view var, int k) {
  return fmt::format(
      "local ffi = require('ffi') for _, i in ipairs(args[{1}]) do local op = {0}[i] op[#op] = ffi.cast('double', op[#op]) "
      "end",
      var, k);
}

// 1-based positions of the floats at the top level of `tuple`.
msgpack::Value::Array FloatPositions(const sdk::Tuple& tuple) {
  msgpack::Value::Array out;
  for (size_t i = 0; i < tuple.size(); ++i) {
    if (tuple[i].IsFloat()) out.emplace_back(static_cast<uint64_t>(i + 1));
  }
  return out;
}

// The operation list argument, and the 1-based numbers of the operations
// whose last operand is a float.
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
    if (!op.operands.empty() && op.operands.back().IsFloat()) floats.emplace_back(static_cast<uint64_t>(i + 1));
    for (msgpack::Value& v : op.operands) item.push_back(std::move(v));
    list.emplace_back(std::move(item));
  }
  return {msgpack::Value(std::move(list)), std::move(floats)};
}

msgpack::Value TupleArg(sdk::Tuple t) { return msgpack::Value(msgpack::Value::Array(std::move(t))); }

struct Position {
  int state = 0;   // argument number of the state space's name
  int uuid = 0;    // of the source replicaset UUID
  int vclock = 0;  // of the position
};

class builder final : public Builder {
 public:
  builder() : args_(std::make_shared<msgpack::Value::Array>()) { expressions_.emplace_back(kFrame); }

  Builder& AddDelete(const std::string& space, sdk::Tuple key, uint64_t index) override {
    const int k = Append(space, msgpack::Value::Uint(index), TupleArg(std::move(key)));
    return Op(fmt::format("do {} s.index[args[{}]]:delete(args[{}]) end", SpaceLookup(k), k + 1, k + 2));
  }
  Builder& AddGet(const std::string& space, sdk::Tuple key, uint64_t index) override {
    const int k = Append(space, msgpack::Value::Uint(index), TupleArg(std::move(key)));
    return Op(fmt::format(
        "do {} local t = s.index[args[{}]]:get(args[{}]) if t ~= nil then resp[#resp + 1] = t end end",
        SpaceLookup(k), k + 1, k + 2));
  }
  Builder& AddInsert(const std::string& space, sdk::Tuple tuple) override {
    return AddReplace(space, std::move(tuple));
  }
  Builder& AddReplace(const std::string& space, sdk::Tuple tuple) override {
    msgpack::Value::Array floats = FloatPositions(tuple);
    if (floats.empty()) {
      const int k = Append(space, TupleArg(std::move(tuple)));
      return Op(fmt::format("do {} s:replace(args[{}]) end", SpaceLookup(k), k + 1));
    }
    const int k = Append(space, TupleArg(std::move(tuple)), msgpack::Value(std::move(floats)));
    return Op(fmt::format("do {} local t = args[{}] {} s:replace(t) end", SpaceLookup(k), k + 1,
                          CastTupleFields("t", k + 2)));
  }
  Builder& AddTruncate(const std::string& space) override {
    const int k = Append(space);
    return Op(fmt::format("do {} s:truncate() end", SpaceLookup(k)));
  }
  Builder& AddUpdate(const std::string& space, sdk::Tuple key, UpdateOps updates) override {
    auto [ops, floats] = OpsArg(std::move(updates));
    if (floats.empty()) {
      const int k = Append(space, TupleArg(std::move(key)), std::move(ops));
      return Op(fmt::format("do {} s:update(args[{}], args[{}]) end", SpaceLookup(k), k + 1, k + 2));
    }
    const int k = Append(space, TupleArg(std::move(key)), std::move(ops), msgpack::Value(std::move(floats)));
    return Op(fmt::format("do {} local o = args[{}] {} s:update(args[{}], o) end", SpaceLookup(k), k + 2,
                          CastOperands("o", k + 3), k + 1));
  }
  Builder& AddUpsert(const std::string& space, sdk::Tuple tuple, UpdateOps updates) override {
    msgpack::Value::Array tuple_floats = FloatPositions(tuple);
    auto [ops, op_floats] = OpsArg(std::move(updates));
    if (tuple_floats.empty() && op_floats.empty()) {
      const int k = Append(space, TupleArg(std::move(tuple)), std::move(ops));
      return Op(fmt::format("do {} s:upsert(args[{}], args[{}]) end", SpaceLookup(k), k + 1, k + 2));
    }
    const int k = Append(space, TupleArg(std::move(tuple)), std::move(ops), msgpack::Value(std::move(tuple_floats)),
                         msgpack::Value(std::move(op_floats)));
    return Op(fmt::format("do {} local t = args[{}] local o = args[{}] {} {} s:upsert(t, o) end", SpaceLookup(k), k + 1,
                          k + 2, CastTupleFields("t", k + 3), CastOperands("o", k + 4)));
  }
  Builder& AddStateRecord(const std::string& state_space, const std::string& uuid,
                          const std::optional<sdk::VClock>& vclock) override {
    msgpack::Value vc;  // nil: a load in progress
    if (vclock) vc = VClockArg(*vclock);
    const int k = Append(state_space, msgpack::Value(uuid), std::move(vc));
    return Op(fmt::format("do {} s:replace({{args[{}], args[{}]}}) end", SpaceLookup(k), k + 1, k + 2));
  }

  std::optional<Query> Build() const override {
    if (expressions_.size() < 2 && !position_) return std::nullopt;
    std::string body;
    for (size_t i = 1; i < expressions_.size(); ++i) {
      if (i > 1) body += ' ';
      body += expressions_[i];
    }
    if (position_) body = Guarded(body);
    return Query(args_, Fill(expressions_[0], body));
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
    expressions_[0] = Fill(expressions_[0], kTxnFrame);
    return *this;
  }

  Builder& SetPosition(const std::string& state_space, const std::string& uuid,
                       const sdk::VClock& vclock) override {
    if (!position_) {
      Position p;
      p.state = Append(state_space, msgpack::Value(uuid), VClockArg(vclock));
      p.uuid = p.state + 1;
      p.vclock = p.state + 2;
      position_ = p;
      return *this;
    }
    // The arguments keep their numbers, so the text stays as it is.
    (*args_)[position_->state - 1] = msgpack::Value(state_space);
    (*args_)[position_->uuid - 1] = msgpack::Value(uuid);
    (*args_)[position_->vclock - 1] = VClockArg(vclock);
    return *this;
  }

  int64_t TSN() const override { return tsn_; }
  size_t Size() const override { return expressions_.size() - 1; }

 private:
  static msgpack::Value VClockArg(const sdk::VClock& vclock) {
    msgpack::Value::Array a;
    a.reserve(vclock.size());
    for (uint64_t c : vclock) a.emplace_back(msgpack::Value::Uint(c));
    return msgpack::Value(std::move(a));
  }

  // Appends the space name and the values; answers the name's number.
  template <class... V>
  int Append(const std::string& space, V&&... values) {
    const int first = argNo_ + 1;
    args_->emplace_back(space);
    (args_->push_back(std::forward<V>(values)), ...);
    argNo_ += 1 + static_cast<int>(sizeof...(V));
    return first;
  }

  Builder& Op(std::string code) {
    expressions_.push_back(std::move(code));
    return *this;
  }

  // Runs `body` only when the stored position does not cover this one, then
  // stores it. Component 0 counts the instance's local rows and differs
  // between instances of one replicaset, so it is not compared.
  std::string Guarded(const std::string& body) const {
    const Position& p = *position_;
    std::string out = fmt::format(
        "local cdc_state = box.space[args[{0}]] if cdc_state == nil then box.error(box.error.NO_SUCH_SPACE, "
        "args[{0}]) end local stored = cdc_state:get(args[{1}]) local have = stored ~= nil and stored[2] or nil "
        "local applied = type(have) == 'table' if applied then local want = args[{2}] for i = 2, #want do "
        "if (have[i] or 0) < want[i] then applied = false break end end end if not applied then",
        p.state, p.uuid, p.vclock);
    if (!body.empty()) out.append(" ").append(body);
    out.append(fmt::format(" cdc_state:replace({{args[{}], args[{}]}}) end", p.uuid, p.vclock));
    return out;
  }

  std::shared_ptr<msgpack::Value::Array> args_;
  int argNo_ = 0;
  std::vector<std::string> expressions_;
  bool isTxn_ = false;
  int64_t tsn_ = 0;
  std::optional<Position> position_;
};

}  // namespace

std::unique_ptr<Builder> NewBuilder() { return std::make_unique<builder>(); }

Result<std::shared_ptr<korvel::Response>> Query::Execute(korvel::Connector* conn) const {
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
