#include "src/pkg/klpusher/writer/query/query.h"

#include <fmt/format.h>

#include <map>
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

// The C functions that store exact bytes, declared once per server (the
// server declares box_tuple_t itself). Declaring them in every evaluation
// would be accepted, but each declaration takes new entries of the FFI's
// type table, which overflows ("table overflow") after some thousands.
constexpr std::string_view kDeclare =
    "local ffi = require('ffi') "
    "if not pcall(function() return ffi.C.box_upsert end) then ffi.cdef[=[\n"
    // Parameters without names: the text travels with every evaluation.
    "int box_replace(uint32_t, const char *, const char *, box_tuple_t **);\n"
    "int box_delete(uint32_t, uint32_t, const char *, const char *, box_tuple_t **);\n"
    "int box_update(uint32_t, uint32_t, const char *, const char *, const char *, const char *, int, "
    "box_tuple_t **);\n"
    "int box_upsert(uint32_t, uint32_t, const char *, const char *, const char *, const char *, int, "
    "box_tuple_t **);\n"
    "]=] end ";

// Runs the units of args[2] in order (see query.h). An operation is a list:
// its kind, the space name, then its arguments; bytes are strings. A C
// function that fails answers -1: the transaction is rolled back and the
// server's error raised. The text is the same for every transaction,
// whatever its size.
constexpr std::string_view kRunUnits =
    "local C = ffi.C "
    "local function p(s) return ffi.cast('const char *', s) end "
    "local function check(rc) if rc ~= 0 then local e = box.error.last() box.rollback() error(e) end end "
    "local function space(name) local s = box.space[name] "
    "if s == nil then box.error(box.error.NO_SUCH_SPACE, name) end return s end "
    "local function run(ops) for n = 1, #ops do local op = ops[n] local s = space(op[2]) local k = op[1] "
    "if k == 'replace' then local t = op[3] check(C.box_replace(s.id, p(t), p(t) + #t, nil)) "
    "elseif k == 'delete' then local key = op[4] check(C.box_delete(s.id, op[3], p(key), p(key) + #key, nil)) "
    "elseif k == 'update' then local key, o = op[3], op[4] "
    "check(C.box_update(s.id, 0, p(key), p(key) + #key, p(o), p(o) + #o, op[5], nil)) "
    "elseif k == 'upsert' then local t, o = op[3], op[4] "
    "check(C.box_upsert(s.id, 0, p(t), p(t) + #t, p(o), p(o) + #o, op[5], nil)) "
    "elseif k == 'truncate' then s:truncate() "
    "elseif k == 'get' then local t = s.index[op[3]]:get(op[4]) if t ~= nil then resp[#resp + 1] = t end "
    "elseif k == 'state' then s:replace({op[3], op[4]}) end end end "
    "local units = args[2] "
    "for u = 1, #units do local unit = units[u] local want = unit[3] "
    "if want == nil then run(unit[1]) else "
    "local cdc_state = space(args[1]) local stored = cdc_state:get(unit[2]) "
    "local have = stored ~= nil and stored[2] or nil "
    "local applied = type(have) == 'table' if applied then for i = 2, #want do "
    "if (have[i] or 0) < want[i] then applied = false break end end end "
    "if not applied then run(unit[1]) cdc_state:replace({unit[2], want}) end end end";

msgpack::Value VClockArg(const sdk::VClock& vclock) {
  msgpack::Value::Array a;
  a.reserve(vclock.size());
  for (uint64_t c : vclock) a.emplace_back(msgpack::Value::Uint(c));
  return msgpack::Value(std::move(a));
}

class builder final : public Builder {
 public:
  builder() : args_(std::make_shared<msgpack::Value::Array>()) {
    args_->emplace_back();                      // the state space, once a position is set
    args_->emplace_back(msgpack::Value::Array{});  // the units
    frame_ = kFrame;
  }

  Builder& AddDelete(const std::string& space, std::string key, uint64_t index) override {
    return Op("delete", space, msgpack::Value::Uint(index), msgpack::Value(std::move(key)));
  }
  Builder& AddGet(const std::string& space, sdk::Tuple key, uint64_t index) override {
    return Op("get", space, msgpack::Value::Uint(index), msgpack::Value(msgpack::Value::Array(std::move(key))));
  }
  Builder& AddInsert(const std::string& space, std::string tuple) override {
    return AddReplace(space, std::move(tuple));
  }
  Builder& AddReplace(const std::string& space, std::string tuple) override {
    return Op("replace", space, msgpack::Value(std::move(tuple)));
  }
  Builder& AddTruncate(const std::string& space) override { return Op("truncate", space); }
  Builder& AddUpdate(const std::string& space, std::string key, std::string ops, uint32_t index_base) override {
    return Op("update", space, msgpack::Value(std::move(key)), msgpack::Value(std::move(ops)),
              msgpack::Value::Uint(index_base));
  }
  Builder& AddUpsert(const std::string& space, std::string tuple, std::string ops, uint32_t index_base) override {
    return Op("upsert", space, msgpack::Value(std::move(tuple)), msgpack::Value(std::move(ops)),
              msgpack::Value::Uint(index_base));
  }
  Builder& AddStateRecord(const std::string& state_space, const std::string& uuid,
                          const std::optional<sdk::VClock>& vclock) override {
    // A nil vclock: a load in progress.
    return Op("state", state_space, msgpack::Value(uuid), vclock ? VClockArg(*vclock) : msgpack::Value());
  }
  Builder& ForSource(const std::string& uuid) override {
    current_ = uuid;
    (void)Unit(uuid);
    return *this;
  }

  std::optional<Query> Build() const override {
    if (size_ == 0 && !hasPosition_) return std::nullopt;
    return Query(args_, Fill(frame_, std::string(kDeclare).append(kRunUnits)));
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
    (*args_)[0] = msgpack::Value(state_space);
    msgpack::Value::Array& unit = Unit(uuid);
    unit.resize(3);
    unit[2] = VClockArg(vclock);
    hasPosition_ = true;
    return *this;
  }

  int64_t TSN() const override { return tsn_; }
  size_t Size() const override { return size_; }

 private:
  // The unit [operations, uuid] of `uuid`, made when new.
  msgpack::Value::Array& Unit(const std::string& uuid) {
    msgpack::Value::Array& units = (*args_)[1].GetArray();
    auto [it, made] = unitOf_.try_emplace(uuid, units.size());
    if (made) units.emplace_back(msgpack::Value::Array{msgpack::Value(msgpack::Value::Array{}), msgpack::Value(uuid)});
    return units[it->second].GetArray();
  }

  template <class... V>
  Builder& Op(std::string_view kind, const std::string& space, V&&... values) {
    msgpack::Value::Array op;
    op.reserve(2 + sizeof...(V));
    op.emplace_back(kind);
    op.emplace_back(space);
    (op.push_back(std::forward<V>(values)), ...);
    // Units live in a vector that may grow: the selected one is found again
    // by its uuid (a reference into it would not survive a new unit).
    Unit(current_)[0].GetArray().emplace_back(std::move(op));
    ++size_;
    return *this;
  }

  std::shared_ptr<msgpack::Value::Array> args_;
  std::map<std::string, size_t> unitOf_;  // uuid -> index into the units
  std::string current_;                   // the selected unit's uuid ("" before any ForSource)
  std::string frame_;
  size_t size_ = 0;
  bool isTxn_ = false;
  int64_t tsn_ = 0;
  bool hasPosition_ = false;
};

}  // namespace

std::unique_ptr<Builder> NewBuilder() { return std::make_unique<builder>(); }

std::string EncodeUpdateOps(const UpdateOps& ops) {
  std::string out;
  msgpack::Encoder enc(out);
  enc.WriteArrayHeader(static_cast<uint32_t>(ops.size()));
  for (const UpdateOp& op : ops) {
    enc.WriteArrayHeader(static_cast<uint32_t>(2 + op.operands.size()));
    enc.WriteStr(op.op);
    // A field number or name: encoding it cannot fail.
    (void)enc.WriteValue(op.field);
    for (const std::string& operand : op.operands) enc.WriteRaw(operand);
  }
  return out;
}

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
