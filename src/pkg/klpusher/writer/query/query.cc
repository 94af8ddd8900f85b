#include "src/pkg/klpusher/writer/query/query.h"

#include <fmt/format.h>

#include <algorithm>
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
// server's error raised. `have` holds each source's running record (false:
// none or load unfinished), read on its first guarded unit; `dirty` marks
// the records to store at the end, in the order of `order`. The text is the
// same for every chunk, whatever its size.
constexpr std::string_view kRunUnits =
    "local C = ffi.C "
    "local function p(s) return ffi.cast('const char *', s) end "
    "local function check(rc) if rc ~= 0 then local e = box.error.last() box.rollback() error(e) end end "
    "local function space(name) local s = box.space[name] "
    "if s == nil then box.error(box.error.NO_SUCH_SPACE, name) end return s end "
    "local have, dirty, listed, order = {}, {}, {}, {} "
    "local function run(ops) for n = 1, #ops do local op = ops[n] local s = space(op[2]) local k = op[1] "
    "if k == 'replace' then local t = op[3] check(C.box_replace(s.id, p(t), p(t) + #t, nil)) "
    "elseif k == 'delete' then local key = op[4] check(C.box_delete(s.id, op[3], p(key), p(key) + #key, nil)) "
    "elseif k == 'update' then local key, o = op[3], op[4] "
    "check(C.box_update(s.id, 0, p(key), p(key) + #key, p(o), p(o) + #o, op[5], nil)) "
    "elseif k == 'upsert' then local t, o = op[3], op[4] "
    "check(C.box_upsert(s.id, 0, p(t), p(t) + #t, p(o), p(o) + #o, op[5], nil)) "
    "elseif k == 'truncate' then s:truncate() "
    "elseif k == 'get' then local t = s.index[op[3]]:get(op[4]) if t ~= nil then resp[#resp + 1] = t end "
    "elseif k == 'all' then for _, t in s:pairs() do resp[#resp + 1] = t end "
    "elseif k == 'state' then s:replace({op[3], op[4]}) "
    "if op[2] == args[1] then have[op[3]] = op[4] or false dirty[op[3]] = false end "
    "elseif k == 'unset' then local ids = {} for _, t in s:pairs() do if t[1] ~= '' then ids[#ids + 1] = t[1] end end "
    "for i = 1, #ids do s:replace({ids[i], box.NULL}) "
    "if op[2] == args[1] then have[ids[i]] = false dirty[ids[i]] = false end end end end end "
    "local units = args[2] local cdc_state "
    "for u = 1, #units do local unit = units[u] local want = unit[3] "
    "if want == nil then run(unit[1]) else local uuid = unit[2] local cur = have[uuid] "
    "if cur == nil then cdc_state = cdc_state or space(args[1]) local stored = cdc_state:get(uuid) "
    "cur = stored ~= nil and stored[2] or false have[uuid] = cur end "
    "local applied = type(cur) == 'table' if applied then for i = 2, #want do "
    "if (cur[i] or 0) < want[i] then applied = false break end end end "
    "if not applied then run(unit[1]) have[uuid] = want dirty[uuid] = true "
    "if not listed[uuid] then listed[uuid] = true order[#order + 1] = uuid end end end end "
    "for i = 1, #order do local uuid = order[i] if dirty[uuid] then "
    "cdc_state = cdc_state or space(args[1]) cdc_state:replace({uuid, have[uuid]}) end end";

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
  Builder& AddGetAll(const std::string& space) override { return Op("all", space); }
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
  Builder& AddUnsetPositions(const std::string& state_space) override { return Op("unset", state_space); }
  Builder& BeginUnit(const std::string& uuid) override {
    current_ = NewUnit(uuid);
    return *this;
  }
  Builder& ForSource(const std::string& uuid) override {
    current_ = Unit(uuid);
    return *this;
  }

  std::optional<Query> Build() const override {
    if (size_ == 0 && !has_position_) return std::nullopt;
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
    if (!has_position_) (*args_)[0] = msgpack::Value(state_space);
    msgpack::Value::Array& unit = Units()[Unit(uuid)].GetArray();
    unit.resize(3);
    unit[2] = VClockArg(vclock);
    has_position_ = true;
    return *this;
  }

  int64_t TSN() const override { return tsn_; }
  size_t Size() const override { return size_; }

  std::vector<UnitSummary> Summary() const override {
    std::vector<UnitSummary> out;
    for (const msgpack::Value& u : (*args_)[1].GetArray()) {
      const msgpack::Value::Array& unit = u.GetArray();
      UnitSummary s;
      s.uuid = unit[1].GetString();
      if (unit.size() > 2) {
        sdk::VClock& v = s.position.emplace();
        for (const msgpack::Value& c : unit[2].GetArray()) v.push_back(c.unsigned_bits());
      }
      for (const msgpack::Value& op : unit[0].GetArray()) {
        const msgpack::Value::Array& o = op.GetArray();
        if (o[0].GetString() == "state" || o[0].GetString() == "unset") continue;
        s.spaces.push_back(o[1].GetString());
      }
      std::sort(s.spaces.begin(), s.spaces.end());
      s.spaces.erase(std::unique(s.spaces.begin(), s.spaces.end()), s.spaces.end());
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  msgpack::Value::Array& Units() { return (*args_)[1].GetArray(); }

  // The index of the last unit of `uuid`, made when there is none.
  size_t Unit(const std::string& uuid) {
    auto it = last_unit_of_.find(uuid);
    return it != last_unit_of_.end() ? it->second : NewUnit(uuid);
  }
  // Appends a unit [operations, uuid]; answers its index.
  size_t NewUnit(const std::string& uuid) {
    msgpack::Value::Array& units = Units();
    msgpack::Value::Array unit;
    unit.reserve(3);  // room for a position
    unit.emplace_back(msgpack::Value::Array{});
    unit.emplace_back(uuid);
    units.emplace_back(std::move(unit));
    last_unit_of_[uuid] = units.size() - 1;
    return units.size() - 1;
  }

  template <class... V>
  Builder& Op(std::string_view kind, const std::string& space, V&&... values) {
    msgpack::Value::Array op;
    op.reserve(2 + sizeof...(V));
    op.emplace_back(kind);
    op.emplace_back(space);
    (op.push_back(std::forward<V>(values)), ...);
    // Units live in a vector that may grow: the selected one is kept by
    // its index (a reference into it would not survive a new unit).
    if (!current_) current_ = Unit("");
    Units()[*current_].GetArray()[0].GetArray().emplace_back(std::move(op));
    ++size_;
    return *this;
  }

  std::shared_ptr<msgpack::Value::Array> args_;
  std::map<std::string, size_t> last_unit_of_;  // uuid -> index of its last unit
  std::optional<size_t> current_;             // the selected unit (none before any)
  std::string frame_;
  size_t size_ = 0;
  bool isTxn_ = false;
  int64_t tsn_ = 0;
  bool has_position_ = false;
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

Result<std::string> Query::encodeArgs() const {
  // Encoded once here instead of copying every tuple into the request.
  std::string raw;
  msgpack::Encoder enc(raw);
  enc.WriteArrayHeader(static_cast<uint32_t>(args_->size()));
  for (const msgpack::Value& v : *args_) GXR_RETURN_IF_ERROR(enc.WriteValue(v));
  return raw;
}

Result<std::shared_ptr<const korvel::Response>> Query::Execute(korvel::Connector* conn) const {
  if (conn == nullptr) return Error(Code::kFailedPrecondition, "korvel connection is nil");
  GXR_ASSIGN_OR_RETURN(std::string raw, encodeArgs());
  return conn->Eval(luaExpression_, korvel::Payload::Raw(std::move(raw)));
}

Result<std::shared_ptr<const korvel::Response>> Query::Execute(korvel::Connector* conn, const Context& ctx) const {
  if (conn == nullptr) return Error(Code::kFailedPrecondition, "korvel connection is nil");
  GXR_ASSIGN_OR_RETURN(std::string raw, encodeArgs());
  return conn->Do(korvel::NewEvalRequest(luaExpression_).Args(korvel::Payload::Raw(std::move(raw))).Context(ctx))
      ->Get();
}

std::string Query::StringWithArgs() const {
  std::string out = luaExpression_;
  for (size_t i = 0; i < args_->size(); ++i) {
    out += fmt::format("\n args[{}]: {}", i, (*args_)[i].ToString());
  }
  return out;
}

}  // namespace gxr::klpusher::writer::query
