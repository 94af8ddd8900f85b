-- Spaces and indexes (a part of the model's storage: see tuple.lua).
local M = ...
local S = M.shared
local V = M
local raise, kind = V.raise, V.kind
local box = M.box
local new_tuple, raw_of, tuple_len, copy_fields = S.new_tuple, S.raw_of, S.tuple_len, S.copy_fields
local txn, statement = S.txn, S.statement

local spaces_by_id = {}
local spaces_by_name = {}
M.spaces_by_id, M.spaces_by_name = spaces_by_id, spaces_by_name
box.space = {}

local space_mt = {}
local space_methods = {}
space_mt.__index = space_methods
local index_mt = {}
local index_methods = {}
index_mt.__index = index_methods

local function check_writable()
  if M.read_only then raise('READONLY') end
end

local function index_key_of(index, tuple)
  local vals = {}
  for i, p in ipairs(index._parts) do vals[i] = tuple[p.fieldno] end
  return vals
end

-- Position of `tuple` in index order, extended by the primary key for
-- non-unique indexes.
local function index_cmp(index, a, b)
  for _, p in ipairs(index._parts) do
    local c = V.compare(a[p.fieldno], b[p.fieldno])
    if c ~= 0 then return c end
  end
  if not index.unique and index.id ~= 0 then
    local pk = index.space.index[0]
    for _, p in ipairs(pk._parts) do
      local c = V.compare(a[p.fieldno], b[p.fieldno])
      if c ~= 0 then return c end
    end
  end
  return 0
end

local function index_insert(index, tuple)
  local text = V.parts_text(index_key_of(index, tuple))
  if index.unique then
    index.map[text] = tuple
  else
    local list = index.map[text] or {}
    list[#list + 1] = tuple
    index.map[text] = list
  end
end

local function index_remove(index, tuple)
  local text = V.parts_text(index_key_of(index, tuple))
  if index.unique then
    if index.map[text] == tuple then index.map[text] = nil end
  else
    local list = index.map[text]
    if list == nil then return end
    for i, t in ipairs(list) do
      if t == tuple then table.remove(list, i) break end
    end
    if #list == 0 then index.map[text] = nil end
  end
end

-- Swaps `old` out and `new` in (either may be nil) in every index,
-- without checks (used by the undo log and after the checks).
function space_methods._raw_swap(space, old, new)
  for _, index in ipairs(space._indexes) do
    if old ~= nil then index_remove(index, old) end
  end
  for _, index in ipairs(space._indexes) do
    if new ~= nil then index_insert(index, new) end
  end
  if old ~= nil and new == nil then space._count = space._count - 1 end
  if old == nil and new ~= nil then space._count = space._count + 1 end
end

local function write(space, old, new)
  space:_raw_swap(old, new)
  txn.undo[#txn.undo + 1] = {space = space, old = old, new = new}
end

local function field_kind(t, i)
  local raw = raw_of[t]
  if raw ~= nil and raw[i] ~= nil then return V.raw_kind(raw[i]) end
  return kind(t[i])
end

-- Checks a tuple against the space format.
local function check_format(space, t, n)
  for i, f in ipairs(space._format) do
    local v = t[i]
    if i > n or rawequal(v, nil) then
      if not f.is_nullable then
        -- A field of an index part is required as well.
        raise('FIELD_MISSING', i)
      end
    else
      local k = field_kind(t, i)
      if not (f.is_nullable and k == 'nil') and not V.type_accepts(f.ntype, k) then
        raise('FIELD_TYPE', i, f.ntype)
      end
    end
  end
  for _, index in ipairs(space._indexes) do
    for _, p in ipairs(index._parts) do
      local v = t[p.fieldno]
      if p.fieldno > n or rawequal(v, nil) then
        if not p.is_nullable then raise('FIELD_MISSING', p.fieldno) end
      else
        local k = field_kind(t, p.fieldno)
        if not (p.is_nullable and k == 'nil') and not V.type_accepts(p.ntype, k) then
          raise('FIELD_TYPE', p.fieldno, p.ntype)
        end
      end
    end
  end
end

-- Finds a conflicting tuple in a unique index other than `except`.
local function conflict(space, tuple, except)
  for _, index in ipairs(space._indexes) do
    if index.unique then
      local other = index.map[V.parts_text(index_key_of(index, tuple))]
      if other ~= nil and other ~= except then return index end
    end
  end
  return nil
end

local function store(space, tuple, mode)
  local pk = space.index[0]
  if pk == nil then raise('NO_SUCH_INDEX_ID', 0, space.name) end
  local old = pk.map[V.parts_text(index_key_of(pk, tuple))]
  if mode == 'insert' and old ~= nil then raise('TUPLE_FOUND', pk.name, space.name) end
  local idx = conflict(space, tuple, old)
  if idx ~= nil then raise('TUPLE_FOUND', idx.name, space.name) end
  write(space, old, tuple)
end

local function normalize_key(key)
  if key == nil then return {} end
  if type(key) ~= 'table' or getmetatable(key) == V.ext_mt then return {key} end
  local out = {}
  for i = 1, tuple_len(key) do out[i] = key[i] == nil and V.NULL or key[i] end
  return out
end

local function check_key_types(index, key)
  for i, v in ipairs(key) do
    local p = index._parts[i]
    if p ~= nil then
      local k = kind(v)
      if not (k == 'nil' and p.is_nullable) and not V.type_accepts(p.ntype, k) then
        raise('KEY_PART_TYPE', i - 1, p.ntype)
      end
    end
  end
end

local function exact_lookup(index, key)
  key = normalize_key(key)
  if not index.unique then raise('MORE_THAN_ONE_TUPLE') end
  if #key ~= #index._parts then raise('EXACT_MATCH', #index._parts, #key) end
  check_key_types(index, key)
  return index.map[V.parts_text(key)]
end

local iterator_names = {EQ = 0, REQ = 1, ALL = 2, LT = 3, LE = 4, GE = 5, GT = 6}
box.index = {}
for k, v in pairs(iterator_names) do box.index[k] = v end

local function index_select(index, key, opts)
  key = normalize_key(key)
  opts = opts or {}
  local it = opts.iterator or 'EQ'
  if type(it) == 'string' then it = iterator_names[string.upper(it)] end
  if it == nil then raise('ILLEGAL_PARAMS', 'Invalid iterator type') end
  if #key > #index._parts then raise('KEY_PART_COUNT', #index._parts, #key) end
  check_key_types(index, key)
  if index.type == 'HASH' and not ((it == 0 and (#key == #index._parts or #key == 0)) or it == 2) then
    raise('ITERATOR_TYPE', index.name, 'HASH', index.space.name, 'memory')
  end
  local all = {}
  for _, v in pairs(index.map) do
    if index.unique then all[#all + 1] = v else for _, t in ipairs(v) do all[#all + 1] = t end end
  end
  table.sort(all, function(a, b) return index_cmp(index, a, b) < 0 end)
  local function kcmp(t)
    for i, v in ipairs(key) do
      local c = V.compare(t[index._parts[i].fieldno], v)
      if c ~= 0 then return c end
    end
    return 0
  end
  local out = {}
  local reverse = (it == 1 or it == 3 or it == 4)
  for _, t in ipairs(all) do
    local c = #key == 0 and 0 or kcmp(t)
    local ok
    if #key == 0 or it == 2 then ok = true
    elseif it == 0 or it == 1 then ok = c == 0
    elseif it == 3 then ok = c < 0
    elseif it == 4 then ok = c <= 0
    elseif it == 5 then ok = c >= 0
    elseif it == 6 then ok = c > 0 end
    if ok then out[#out + 1] = t end
  end
  if reverse then
    local r = {}
    for i = #out, 1, -1 do r[#r + 1] = out[i] end
    out = r
  end
  local offset = opts.offset or 0
  local limit = opts.limit or math.huge
  local res = {}
  for i = offset + 1, #out do
    if #res >= limit then break end
    res[#res + 1] = out[i]
  end
  return res
end

local function space_check(s)
  if type(s) ~= 'table' or getmetatable(s) ~= space_mt then
    error('Use space:method(...) instead of space.method(...)', 3)
  end
  if spaces_by_id[s.id] ~= s then raise('NO_SUCH_SPACE', s.name) end
end

local function get_index(space, i)
  local index = space.index[i or 0]
  if index == nil then
    if type(i) == 'number' then raise('NO_SUCH_INDEX_ID', i, space.name) end
    raise('ILLEGAL_PARAMS', string.format("No index '%s' is defined in space '%s'", tostring(i), space.name))
  end
  return index
end

local function put(s, tuple, mode)
  space_check(s)
  check_writable()
  return statement(function()
    local t, n = copy_fields(tuple)
    check_format(s, t, n)
    t = new_tuple(t)
    store(s, t, mode)
    return t
  end)
end
function space_methods.insert(s, tuple) return put(s, tuple, 'insert') end
function space_methods.replace(s, tuple) return put(s, tuple, 'replace') end
space_methods.put = space_methods.replace

local function do_delete(s, index, key)
  check_writable()
  return statement(function()
    local old = exact_lookup(index, key)
    if old == nil then return end
    write(s, old, nil)
    return old
  end)
end

function space_methods.delete(s, key) space_check(s) return do_delete(s, get_index(s, 0), key) end
function space_methods.get(s, key)
  space_check(s)
  local t = exact_lookup(get_index(s, 0), key)
  if t == nil then return end
  return t
end
function space_methods.select(s, key, opts)
  space_check(s)
  return index_select(get_index(s, 0), key, opts)
end
function space_methods.pairs(s, key, opts)
  space_check(s)
  local list = index_select(get_index(s, 0), key, opts)
  local i = 0
  return function()
    i = i + 1
    if list[i] == nil then return nil end
    return i, list[i]
  end, list, 0
end
function space_methods.count(s, key, opts)
  space_check(s)
  if key == nil or (type(key) == 'table' and next(key) == nil) then return s._count end
  return #index_select(get_index(s, 0), key, opts)
end
function space_methods.len(s) space_check(s) return s._count end
function space_methods.bsize(s) space_check(s) return 0 end
function space_methods.truncate(s)
  space_check(s)
  check_writable()
  return statement(function()
    local all = index_select(get_index(s, 0), {}, {iterator = 'ALL'})
    for _, t in ipairs(all) do write(s, t, nil) end
  end)
end

-- For the files after this one.
S.check_format, S.check_writable, S.conflict, S.do_delete = check_format, check_writable, conflict, do_delete
S.exact_lookup, S.get_index, S.index_insert, S.index_key_of = exact_lookup, get_index, index_insert, index_key_of
S.index_methods, S.index_mt, S.index_select, S.space_check = index_methods, index_mt, index_select, space_check
S.space_methods, S.space_mt, S.spaces_by_id, S.spaces_by_name = space_methods, space_mt, spaces_by_id, spaces_by_name
S.store, S.write = store, write
