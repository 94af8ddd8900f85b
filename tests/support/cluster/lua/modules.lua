-- The rest of the server-side API: box.error, box.info, box.cfg, the
-- modules the programs require, and the router of a sharded cluster.
-- `M.node` holds the node's settings (set from C++ before this file runs
-- and changed by the fault switches); `M.call_storage` is a C function that
-- runs a function on another node (routers only).
local M = ...
local ffi = require('ffi')
local V = M
local box = M.box
_G.box = box

---------------------------------------------------------------------------
-- box.error

local error_api = {}
for name, e in pairs(V.catalogue) do error_api[name] = e[1] end
local function build_error(a, ...)
  if type(a) == 'table' and V.is_error(a) then return a end
  if type(a) == 'table' then
    return setmetatable({code = a.code or 0, type = 'ClientError', message = a.reason or ''}, V.error_mt)
  end
  if type(a) == 'number' then return V.new_error(a, ...) end
  return V.new_error(32, tostring(a))
end
function error_api.new(...) return build_error(...) end
function error_api.last() return nil end
setmetatable(error_api, {__call = function(_, ...) error(build_error(...), 2) end})
box.error = error_api

---------------------------------------------------------------------------
-- box.info and box.cfg

local function major()
  return tonumber((M.node.version:match('^(%d+)')))
end

-- box.info.gc is a table that a server lets one call: box.info.gc()
-- answers the garbage collector's state, whose vclock is the oldest
-- position the log still holds. Within box.info it shows as an empty map.
-- The model keeps no log, so nothing was ever collected.
local gc_mt = {__serialize = 'map', __call = function()
  return {vclock = {}, signature = 0}
end}

function M.refresh_info()
  local n = M.node
  local info = {
    id = 1, uuid = n.instance_uuid, ro = n.read_only, status = 'running',
    version = n.version, package = 'korvel', pid = 1, uptime = 1, lsn = 0, signature = 0,
    vclock = {[1] = 0}, cluster = {uuid = n.replicaset_uuid},
    replication = {[1] = {id = 1, uuid = n.instance_uuid, lsn = 0}},
    gc = setmetatable({}, gc_mt), memory = setmetatable({}, V.map_mt), sql = setmetatable({}, V.map_mt),
    replication_anon = {count = 0},
  }
  if major() >= 3 then
    -- From version 3 on, `cluster` describes the whole cluster and the
    -- replicaset's UUID is under `replicaset`.
    info.replicaset = {uuid = n.replicaset_uuid, name = n.replicaset_name}
    info.cluster = {name = 'cluster'}
    info.name = n.instance_name
  end
  box.info = setmetatable(info, {__call = function(self) return self end, __serialize = 'map'})
  M.read_only = n.read_only
  box.cfg = setmetatable({read_only = n.read_only}, {__call = function(self, opts)
    if opts ~= nil and opts.read_only ~= nil then
      n.read_only = opts.read_only
      M.refresh_info()
    end
  end})
end

_G._KORVEL = M.node.version

---------------------------------------------------------------------------
-- Modules

local preload = package.preload
local log_lines = {}
M.log_lines = log_lines
local function logger(level)
  return function(fmt, ...)
    local msg = fmt
    if select('#', ...) > 0 then msg = string.format(tostring(fmt), ...) end
    log_lines[#log_lines + 1] = level .. ': ' .. tostring(msg)
  end
end
preload['log'] = function()
  return {info = logger('I'), warn = logger('W'), error = logger('E'), debug = logger('D'),
    verbose = logger('V')}
end
preload['json'] = function()
  return {encode = function(v) return V.json_encode(v) end, NULL = V.NULL,
    decode = function() error('json.decode is not modelled by the cluster double', 2) end}
end
preload['msgpack'] = function()
  return {encode = M.msgpack_encode, decode = M.msgpack_decode, NULL = V.NULL,
    array_mt = V.seq_mt, map_mt = V.map_mt}
end
preload['fiber'] = function()
  return {sleep = function() M.yield() end, yield = function() M.yield() end,
    self = function() return {id = function() return 1 end} end}
end

-- decimal: values are kept as the extension's bytes; new() encodes a
-- decimal text.
local function encode_decimal(text)
  local s = tostring(text)
  local sign, digits, frac = s:match('^([+-]?)(%d*)%.?(%d*)$')
  if sign == nil or (digits == '' and frac == '') then error('decimal: invalid number ' .. s, 3) end
  local all = (digits .. frac):gsub('^0+', '')
  if all == '' then all = '0' end
  local scale = #frac
  local nibbles = all .. (sign == '-' and 'd' or 'c')
  if #nibbles % 2 == 1 then nibbles = '0' .. nibbles end
  local bytes = {}
  for i = 1, #nibbles, 2 do bytes[#bytes + 1] = string.char(tonumber(nibbles:sub(i, i + 1), 16)) end
  local scale_byte
  if scale < 128 then scale_byte = string.char(scale) else scale_byte = '\xcc' .. string.char(scale) end
  return setmetatable({ext = 1, data = scale_byte .. table.concat(bytes)}, V.ext_mt)
end
local function decimal_text(v)
  local data = v.data
  local scale, pos = data:byte(1), 2
  if scale == 0xcc then scale, pos = data:byte(2), 3 elseif scale == 0xd0 then
    scale = data:byte(2); if scale >= 128 then scale = scale - 256 end; pos = 3
  end
  local hex = {}
  for i = pos, #data do hex[#hex + 1] = string.format('%02x', data:byte(i)) end
  local h = table.concat(hex)
  local sign = h:sub(-1)
  local digits = h:sub(1, -2):gsub('^0+', '')
  if digits == '' then digits = '0' end
  if scale > 0 then
    if #digits <= scale then digits = string.rep('0', scale - #digits + 1) .. digits end
    digits = digits:sub(1, #digits - scale) .. '.' .. digits:sub(#digits - scale + 1)
  end
  return ((sign == 'd' or sign == 'b') and '-' or '') .. digits
end
local function uuid_text(v)
  local h = {}
  for i = 1, 16 do h[i] = string.format('%02x', v.data:byte(i)) end
  local s = table.concat(h)
  return s:sub(1, 8) .. '-' .. s:sub(9, 12) .. '-' .. s:sub(13, 16) .. '-' .. s:sub(17, 20) .. '-' .. s:sub(21)
end
V.ext_mt.__tostring = function(v)
  if v.ext == 1 then return decimal_text(v) end
  if v.ext == 2 then return uuid_text(v) end
  return 'ext'
end
V.ext_mt.__eq = function(a, b) return a.ext == b.ext and a.data == b.data end
preload['decimal'] = function()
  return {new = encode_decimal, is_decimal = V.is_decimal}
end
local function uuid_fromstr(s)
  local hex = tostring(s):gsub('-', '')
  if #hex ~= 32 or hex:find('[^%x]') then return nil end
  local bytes = {}
  for i = 1, 32, 2 do bytes[#bytes + 1] = string.char(tonumber(hex:sub(i, i + 1), 16)) end
  return setmetatable({ext = 2, data = table.concat(bytes)}, V.ext_mt)
end
preload['uuid'] = function()
  return {fromstr = uuid_fromstr, is_uuid = V.is_uuid, str = function() return M.node.instance_uuid end,
    NULL = uuid_fromstr('00000000-0000-0000-0000-000000000000')}
end

-- Version 3 nodes: the instance configuration.
preload['config'] = function()
  local cfg = {}
  function cfg.get(a, b)
    local key = b
    if a ~= cfg then key = a end
    if key == 'sharding.roles' then return M.node.roles end
    return nil
  end
  return cfg
end

-- Older nodes: the cluster framework's topology and replicaset list.
local function topology()
  local rs = {}
  for _, r in ipairs(M.node.topology or {}) do
    local roles = {}
    for _, role in ipairs(r.roles) do roles[role] = true end
    rs[r.uuid] = {alias = r.name, roles = roles, master = {r.master_uuid}}
  end
  return {replicasets = rs}
end
preload['lattica.confapplier'] = function()
  return {get_readonly = function(section)
    if section == 'topology' then return topology() end
    return nil
  end}
end
preload['lattica'] = function()
  return {admin_get_replicasets = function()
    local out = {}
    for _, r in ipairs(M.node.topology or {}) do
      out[#out + 1] = {uuid = r.uuid, alias = r.name, roles = r.roles,
        master = {uri = r.uri, uuid = r.master_uuid}}
    end
    return out
  end}
end

---------------------------------------------------------------------------
-- Router of a sharded cluster (nodes with a storage list only).
--
-- M.node.storages: list of {name, uuid, uri, uri_as_table, index}, where
-- `index` identifies the storage node for M.call_storage.
-- M.node.buckets: list of owner replicaset UUIDs, bucket id = position.
-- M.node.partial_answers: how many more buckets_info calls answer only
-- part of the buckets.

local function rs_id(st)
  if major() >= 3 then return st.name end
  return st.uuid
end

local function storage_by_uuid(uuid)
  for _, st in ipairs(M.node.storages or {}) do
    if st.uuid == uuid then return st end
  end
  return nil
end

local function replicaset_object(st)
  local rs = {uuid = st.uuid, name = st.name}
  if major() >= 3 and M.node.hide_uuids then rs.uuid = nil end
  local function master()
    if st.uri_as_table then return {uri = {uri = st.uri}, uuid = st.instance_uuid, name = st.instance_name} end
    return {uri = st.uri, uuid = st.instance_uuid, name = st.instance_name}
  end
  function rs.locate_master(self)
    self.master = master()
    return true, false, nil
  end
  function rs.callrw(self, fname, args)
    return M.call_storage(st.index, fname, args or {})
  end
  rs.callro = rs.callrw
  return rs
end

local router = {}
function router.bucket_count() return #(M.node.buckets or {}) end
function router.buckets_info(offset, limit)
  local buckets = M.node.buckets or {}
  offset = offset or 0
  limit = limit or #buckets
  local last = math.min(#buckets, offset + limit)
  if (M.node.partial_answers or 0) > 0 then
    M.node.partial_answers = M.node.partial_answers - 1
    last = offset + math.floor((last - offset) / 2)
  end
  local out = setmetatable({}, V.map_mt)
  for id = offset + 1, last do
    local owner = buckets[id]
    local st = storage_by_uuid(owner)
    local entry = {status = 'available'}
    if st ~= nil then
      if major() >= 3 then entry.name = st.name else entry.uuid = st.uuid end
    end
    out[id] = entry
  end
  return out
end
function router.routeall()
  local out = {}
  for _, st in ipairs(M.node.storages or {}) do out[rs_id(st)] = replicaset_object(st) end
  return out
end
function router.route(bucket_id)
  local owner = (M.node.buckets or {})[bucket_id]
  local st = storage_by_uuid(owner)
  if st == nil then return nil, box.error.new(box.error.NO_SUCH_SPACE, 'bucket') end
  return replicaset_object(st)
end
function router.map_callrw(fname, args)
  local out = {}
  for _, st in ipairs(M.node.storages or {}) do
    out[rs_id(st)] = {M.call_storage(st.index, fname, args or {})}
  end
  return out
end
function router.callrw(bucket_id, fname, args)
  local rs = router.route(bucket_id)
  return rs:callrw(fname, args)
end
router.callro = router.callrw
router.call = router.callrw

preload['skein'] = function()
  if M.node.storages == nil then error("module 'skein' not found", 2) end
  return {router = router}
end
preload['skein.router'] = function()
  if M.node.storages == nil then error("module 'skein.router' not found", 2) end
  return router
end
