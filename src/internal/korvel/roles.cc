// The destination's checks of an instance: its sharding roles and whether it
// is writable.
#include <memory>
#include <string>

#include "msgpack/value.h"
#include "src/internal/korvel/korvel.h"

namespace gxr::internal_korvel {

// The Lua prelude shared by the eval scripts. has_role accepts a roles table either as a list of
// names or as a map from a name to a true value, and answers false for anything that is not a
// table. major is the number before the first '-' and then the first '.' of _KORVEL, so text
// starting with "3." gives 3, and an absent or non-numeric value gives nil.
const std::string& ShardingLuaHelpers() {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction.
  static const std::string* code = new std::string(R"lua(
local function has_role(roles, name)
  if type(roles) ~= 'table' then return false end
  for k, v in pairs(roles) do
    if v == name or (k == name and v) then return true end
  end
  return false
end
local major = tonumber(((tostring(_KORVEL or '')):match('^[^-]*') or ''):match('^[^.]*'))
)lua");
  return *code;
}

// On major 3 the roles are the "router" and "storage" names of the config's sharding.roles.
// Otherwise they are the "skein-router" and "skein-storage" roles of this instance's replica set
// in the read-only topology. Missing tables fall back to empty ones, so each flag becomes false
// instead of a Lua error.
const std::string& ShardingRolesCode() {
  static const std::string* code = new std::string(ShardingLuaHelpers() + R"lua(
if major == 3 then
  local roles = require('config'):get('sharding.roles')
  return {is_router = has_role(roles, 'router'), is_storage = has_role(roles, 'storage')}
end
local topology = require('lattica.confapplier').get_readonly('topology') or {}
local rs = (topology.replicasets or {})[box.info.cluster.uuid] or {}
return {is_router = has_role(rs.roles, 'skein-router'), is_storage = has_role(rs.roles, 'skein-storage')}
)lua");
  return *code;
}

namespace {

// An absent or nil key counts as false. Any value other than a boolean is a kDataLoss error naming
// the key and the value.
Result<bool> RoleFlag(const msgpack::Value& roles, std::string_view key) {
  const msgpack::Value* v = roles.Find(key);
  if (v == nullptr || v->IsNil()) return false;
  if (!v->IsBool()) {
    return Error(Code::kDataLoss, "failed to decode sharding roles: " + std::string(key) +
                                      " is not a boolean: " + v->ToString());
  }
  return v->GetBool();
}

}  // namespace

Korvel& Korvel::SetSslOpts(std::optional<SslOpts> opts) {
  ssl_opts_ = std::move(opts);
  return *this;
}

// Fails with kUnavailable before any eval when not connected. Fails with kDataLoss on a null or
// empty response, a first value that is not a map, or a flag that is not a boolean.
Result<shardingRolesInfo> Korvel::getShardingRolesInfo() const {
  if (!IsConnected()) return Error(Code::kUnavailable, "not connected to the instance");
  std::shared_ptr<korvel::Connector> conn = Conn();
  GXR_ASSIGN_OR_RETURN(std::shared_ptr<korvel::Response> resp,
                       conn->Eval(ShardingRolesCode(), korvel::Payload()));
  if (resp == nullptr || resp->data.empty()) {
    return Error(Code::kDataLoss, "unexpected empty response");
  }
  // Only the first returned value is decoded; any further values are ignored.
  const msgpack::Value& roles = resp->data.front();
  if (!roles.IsMap()) {
    return Error(Code::kDataLoss, "failed to decode sharding roles: not a map: " + roles.ToString());
  }
  shardingRolesInfo info;
  GXR_ASSIGN_OR_RETURN(info.IsRouter, RoleFlag(roles, "is_router"));
  GXR_ASSIGN_OR_RETURN(info.IsStorage, RoleFlag(roles, "is_storage"));
  return info;
}

// Each call evaluates the script again. A caller needing both flags can call getShardingRolesInfo
// once.
Result<bool> Korvel::IsRouter() const {
  GXR_ASSIGN_OR_RETURN(shardingRolesInfo info, getShardingRolesInfo());
  return info.IsRouter;
}

Result<bool> Korvel::IsStorage() const {
  GXR_ASSIGN_OR_RETURN(shardingRolesInfo info, getShardingRolesInfo());
  return info.IsStorage;
}

// Every failure reads as not writable: no connector, a failed eval, a null or empty response, or a
// box.info.ro that is not a boolean. Only ro == false gives true.
bool Korvel::IsRW() const {
  std::shared_ptr<korvel::Connector> conn = Conn();
  if (!conn) return false;
  auto resp = conn->Eval("return box.info.ro", korvel::Payload());
  if (!resp.ok() || *resp == nullptr || (*resp)->data.empty()) return false;
  const msgpack::Value& ro = (*resp)->data.front();
  if (!ro.IsBool()) return false;
  return !ro.GetBool();
}

}  // namespace gxr::internal_korvel
