/*
 * Reads the destination cluster's routing data from a skein router. The embedded Lua script is
 * evaluated remotely with a wait time in seconds. Its two results are a bucket list of replicaset
 * UUIDs and a UUID-to-master-URI map; both are shape-checked and copied into a ClusterInfo. The
 * script text is built once and shared for the life of the process.
 */
#include "src/pkg/klpusher/cluster_info.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

#include "msgpack/value.h"
#include "src/internal/korvel/korvel.h"

namespace gxr::klpusher {

// Both generations read the router's bucket map until it holds every bucket,
// pausing between reads so that the router's own discovery can go on, and
// fail once the wait is over instead of spinning for ever.
//
// Version 3 routes by replicaset name: masters come from routeall() and
// locate_master(), names are turned into UUIDs through box.info of every
// master (map_callrw), and each bucket's name through that table. Older
// servers give UUIDs directly, from the cluster framework's replicasets that
// have a storage role and from the buckets themselves.
const std::string& BucketDiscoveryCode() {
  // A heap string behind a function-local static, built on the first call and never freed. Its
  // first line takes the evaluation's first argument as the wait, or 30 when that argument is not
  // a number. The helper text is spliced in before the body, which uses `major` and `has_role`
  // without defining them. Inside, a master whose URI is not text is only warned about and left
  // out. A bucket without an owner fails the whole script. Without the fiber module, the wait loop
  // polls without sleeping.
  static const std::string* code = new std::string("local bucket_wait = tonumber((...)) or 30\n" +
                                                   internal_korvel::ShardingLuaHelpers() + R"lua(
local json = require('json')
local log = require('log')
local router = require('skein').router

local clock_ok, clock = pcall(require, 'clock')
local fiber_ok, fiber = pcall(require, 'fiber')
local function now()
  if clock_ok then return clock.monotonic() end
  return os.clock()
end

local function all_buckets()
  local total = router.bucket_count()
  local deadline = now() + bucket_wait
  while true do
    local info = router.buckets_info() or {}
    local known = 0
    for _ in pairs(info) do known = known + 1 end
    if known >= total then return info, total end
    if now() >= deadline then
      error(string.format('bucket discovery failed: %d of %d buckets known after %s s',
                          known, total, tostring(bucket_wait)))
    end
    if fiber_ok then fiber.sleep(0.01) end
  end
end

local buckets, hosts = {}, {}
if major == 3 then
  local masters = {}
  for name, rs in pairs(router.routeall()) do
    rs:locate_master()
    local uri = rs.master and rs.master.uri
    if type(uri) == 'table' then uri = uri.uri end
    if type(uri) == 'string' then
      masters[name] = uri
    else
      log.warn(string.format('bucket discovery failed: failed to get host %s uri due to unexpected type %q',
                             tostring(name), type(uri)))
    end
  end
  local infos, err = router.map_callrw('box.info', {}, {timeout = bucket_wait})
  if infos == nil then
    error(type(err) == 'table' and json.encode(err) or tostring(err))
  end
  local uuids = {}
  for _, answer in pairs(infos) do
    local info = type(answer) == 'table' and answer[1] or nil
    if type(info) == 'table' and type(info.replicaset) == 'table' then
      uuids[info.replicaset.name] = info.replicaset.uuid
    end
  end
  for name, uri in pairs(masters) do
    local uuid = uuids[name]
    if uuid == nil then
      error(string.format('uuid discovery failed: unknown replicaset %s', tostring(name)))
    end
    hosts[uuid] = uri
  end
  local info, total = all_buckets()
  for k = 1, total do
    local name = type(info[k]) == 'table' and info[k].name or nil
    if name == nil then
      error(string.format('bucket discovery failed: bucket %d name is unknown (%s)', k, json.encode(info[k])))
    end
    local uuid = uuids[name]
    if uuid == nil then
      error(string.format('bucket discovery failed: unknown replicaset %s', tostring(name)))
    end
    buckets[k] = uuid
  end
else
  for _, rs in pairs(require('lattica').admin_get_replicasets()) do
    if has_role(rs.roles, 'storage') or has_role(rs.roles, 'skein-storage') then
      local uri = rs.master and rs.master.uri
      if type(uri) == 'string' then
        hosts[rs.uuid] = uri
      else
        log.warn(string.format('bucket discovery failed: failed to get host %s uri due to unexpected type %q',
                               tostring(rs.uuid), type(uri)))
      end
    end
  end
  local info, total = all_buckets()
  for k = 1, total do
    local uuid = type(info[k]) == 'table' and info[k].uuid or nil
    if uuid == nil then
      local msg = string.format('bucket discovery failed: bucket %d uuid is unknown (%s)', k, json.encode(info[k]))
      log.error(msg)
      error(msg)
    end
    buckets[k] = uuid
  end
end
return buckets, hosts
)lua");
  // Every call returns a reference to the same string.
  return *code;
}

Result<std::string> ClusterInfo::Owner(int32_t bucket_id) const {
  // Bucket ids are one-based; with 3000 buckets, id 3000 reads element 2999, while 0 or 3001 give
  // the error. The cast happens only after the lower bound is checked, so a negative id never
  // reaches the unsigned comparison.
  if (bucket_id < 1 || static_cast<uint64_t>(bucket_id) > buckets.size()) {
    return Error(Code::kOutOfRange, fmt::format("Bucket id {} is out of range", bucket_id));
  }
  return buckets[static_cast<size_t>(bucket_id) - 1];
}

std::string MasterAddress(std::string_view uri) {
  // The last "@" is the one taken, so a password containing "@" still leaves only the address. For
  // example, "u:p@ss@h:3301" gives "h:3301", and "h:3301" stays as it is.
  const size_t at = uri.rfind('@');
  return std::string(at == std::string_view::npos ? uri : uri.substr(at + 1));
}

namespace {

// Builds the kDataLoss error for a result of the wrong shape, showing the offending value's text.
Error NotA(const msgpack::Value& v, std::string_view what) {
  return Error(Code::kDataLoss, fmt::format("GetBucket2Uris(): {} is not a {}", v.ToString(), what));
}

}  // namespace

Result<ClusterInfo> FetchClusterInfo(korvel::Connector& router, Duration bucket_wait) {
  // A fractional count of seconds, so 1500 ms is passed to the script as 1.5.
  const double seconds = std::chrono::duration<double>(bucket_wait).count();
  auto resp = router.Eval(BucketDiscoveryCode(), korvel::Payload{msgpack::Value(seconds)});
  if (!resp.ok()) return Error::Wrap("conn.Eval()", resp.error());
  const korvel::Response& r = **resp;
  // An answer without results reports the server's code and error text, because there is nothing
  // to parse.
  if (r.data.empty()) {
    return Error(Code::kDataLoss, fmt::format("conn.Eval() error: empty response; Code: {}, Error: {}",
                                              r.code, r.error));
  }
  ClusterInfo info;
  // The first result is the script's array for buckets 1 to total, so its element k-1 belongs to
  // bucket k.
  const msgpack::Value& buckets = r.data[0];
  if (!buckets.IsArray()) return NotA(buckets, "list");
  info.buckets.reserve(buckets.GetArray().size());
  for (const msgpack::Value& uuid : buckets.GetArray()) {
    // One entry that is not text rejects the whole answer; nothing partial is returned.
    if (!uuid.IsStr()) return NotA(uuid, "string");
    info.buckets.push_back(uuid.GetString());
  }
  // A missing second result becomes a default-constructed value and goes through the same checks
  // as a real one.
  const msgpack::Value hosts = r.data.size() > 1 ? r.data[1] : msgpack::Value();
  // An empty table comes back as an empty array.
  if (hosts.IsArray() && hosts.GetArray().empty()) return info;
  if (!hosts.IsMap()) return NotA(hosts, "map");
  for (const auto& [uuid, uri] : hosts.GetMap()) {
    if (!uuid.IsStr()) return NotA(uuid, "string");
    // A URI given as a table may hold credentials: only its kind is shown.
    if (!uri.IsStr()) return NotA(uri.IsMap() || uri.IsArray() ? msgpack::Value(uri.IsMap() ? "map[...]" : "[...]") : uri, "string");
    // Only the address part is kept, so credentials in the reported URI are never stored.
    info.masters[uuid.GetString()] = MasterAddress(uri.GetString());
  }
  return info;
}

}  // namespace gxr::klpusher
