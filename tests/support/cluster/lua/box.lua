-- Storage of the model: spaces with formats, unique and non-unique indexes,
-- tuples, the data operations with the update operators, transactions with
-- an undo log, and the schema calls.
local M = ...
local ffi = require('ffi')
local V = M
local raise, kind = V.raise, V.kind

local box = {NULL = V.NULL}
M.box = box

-- Tuples are tables with this metatable; they are never changed once stored.
local tuple_methods = {}
V.tuple_mt = {__index = tuple_methods, __serialize = 'seq'}
local function new_tuple(fields) return setmetatable(fields, V.tuple_mt) end

-- The stored bytes of the fields of tuples written as exact MessagePack
-- (through the C functions, see capi.lua): a list of each top-level
-- field's bytes, with holes for fields made by an update from a value.
-- Reading such a tuple out (results, dumps) writes those bytes unchanged,
-- and the kind of such a field is the kind its bytes say (a bin is not a
-- string, a float64 2.0 is not an integer).
local raw_of = setmetatable({}, {__mode = 'k'})
M.raw_of = raw_of
local function tuple_len(t)
  local n = 0
  for i in pairs(t) do if type(i) == 'number' and i > n then n = i end end
  return n
end
function tuple_methods.totable(t)
  local out = {}
  for i = 1, tuple_len(t) do out[i] = t[i] end
  return out
end
function tuple_methods.unpack(t) return unpack(t, 1, tuple_len(t)) end
function tuple_methods.tomap(t) return tuple_methods.totable(t) end

-- Copies an input tuple (table or tuple) into a fresh field list; nil
-- holes become NULL.
local function copy_fields(tbl)
  if type(tbl) ~= 'table' then raise('ILLEGAL_PARAMS', 'tuple must be a table') end
  local n = tuple_len(tbl)
  local out = {}
  for i = 1, n do
    local v = tbl[i]
    if v == nil then v = V.NULL end
    out[i] = v
  end
  return out, n
end

---------------------------------------------------------------------------
-- Transactions: one undo log per evaluation; entries {space, old, new}.

local txn = {active = false, undo = {}, aborted = false}
M.txn = txn
M.commits = 0

local function undo_to(pos)
  for i = #txn.undo, pos + 1, -1 do
    local e = txn.undo[i]
    e.space:_raw_swap(e.new, e.old)
    txn.undo[i] = nil
  end
end
M.undo_to = undo_to

-- Runs `fn` as one statement: all or nothing, and part of the open
-- transaction when there is one.
local function statement(fn, ...)
  if txn.aborted then raise('TRANSACTION_YIELD') end
  local mark = #txn.undo
  local r = {pcall(fn, ...)}
  if not r[1] then
    undo_to(mark)
    error(r[2], 0)
  end
  if not txn.active then
    txn.undo = {}
    M.commits = M.commits + 1
  end
  return unpack(r, 2, table.maxn(r))
end

function box.begin()
  if txn.active then raise('ACTIVE_TRANSACTION') end
  txn.active, txn.undo, txn.aborted = true, {}, false
end
function box.commit()
  if not txn.active then return end
  if txn.aborted then
    txn.active, txn.aborted, txn.undo = false, false, {}
    raise('TRANSACTION_YIELD')
  end
  txn.active, txn.undo = false, {}
  M.commits = M.commits + 1
end
function box.rollback()
  undo_to(0)
  txn.active, txn.aborted = false, false
end
function box.is_in_txn() return txn.active end
function box.savepoint()
  if not txn.active then raise('NO_TRANSACTION') end
  return {pos = #txn.undo}
end
function box.rollback_to_savepoint(sp)
  if not txn.active then raise('NO_TRANSACTION') end
  undo_to(sp.pos)
end
function box.atomic(fn, ...)
  box.begin()
  local r = {pcall(fn, ...)}
  if not r[1] then
    box.rollback()
    if type(r[2]) == 'string' then error(r[2], 2) end
    error(r[2], 0)
  end
  box.commit()
  return unpack(r, 2, table.maxn(r))
end
function box.on_commit()
  if not txn.active then
    error('Usage inside a transaction: box.on_commit([function | nil, [function | nil]])', 2)
  end
end
box.on_rollback = box.on_commit

-- Called when the code of a request yields (fiber.sleep): an open
-- transaction is aborted and every later statement of it fails.
function M.yield()
  if txn.active and not txn.aborted then
    undo_to(0)
    txn.aborted = true
  end
end

-- Ends a request: an open transaction is rolled back. Returns whether one
-- was open.
function M.end_request()
  local was = txn.active
  if txn.active then box.rollback() end
  txn.undo, txn.aborted = {}, false
  return was
end

---------------------------------------------------------------------------
-- Spaces and indexes.

local spaces_by_id = {}
local spaces_by_name = {}
M.spaces_by_id, M.spaces_by_name = spaces_by_id, spaces_by_name
box.space = {}
local max_id = 511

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

---------------------------------------------------------------------------
-- Update operators.

local arith_ops = {['+'] = true, ['-'] = true, ['&'] = true, ['|'] = true, ['^'] = true}
local op_argc = {['+'] = 3, ['-'] = 3, ['&'] = 3, ['|'] = 3, ['^'] = 3, ['='] = 3, ['!'] = 3,
  ['#'] = 3, [':'] = 5}

local function field_str(op)
  if type(op.field) == 'string' then return "'" .. op.field .. "'" end
  return tostring(op.field)
end

local parse_path

-- Splits a JSON path ("obj.a", "arr[2]", "[7].a", 'm["k"]') into its top
-- field (a name or a number) and the components below it (keys and
-- 1-based indexes).
function parse_path(op, text)
  local pos = 1
  local function bad() raise('UPDATE_FIELD', field_str(op), 'invalid JSON in position ' .. pos) end
  local function ident()
    local name = text:match('^[%a_][%w_]*', pos)
    if name == nil then bad() end
    pos = pos + #name
    return name
  end
  local function bracket()
    pos = pos + 1
    local quoted = text:match('^"([^"]*)"%]', pos)
    if quoted ~= nil then
      pos = pos + #quoted + 3
      return quoted
    end
    local num = text:match('^(%d+)%]', pos)
    if num == nil or tonumber(num) == 0 then bad() end
    pos = pos + #num + 1
    return tonumber(num)
  end
  local top
  if text:sub(1, 1) == '[' then top = bracket() else top = ident() end
  local path = {}
  while pos <= #text do
    local c = text:sub(pos, pos)
    if c == '.' then
      pos = pos + 1
      path[#path + 1] = ident()
    elseif c == '[' then
      path[#path + 1] = bracket()
    else
      bad()
    end
  end
  return top, path
end

-- Reads and checks the operation list; errors here are raised also by
-- upsert.
local function read_ops(space, ops)
  if type(ops) ~= 'table' then raise('ILLEGAL_PARAMS', 'update operations must be an array {{op,..}, {op,..}}') end
  local out = {}
  for i = 1, tuple_len(ops) do
    local o = ops[i]
    if type(o) ~= 'table' or getmetatable(o) == V.ext_mt then
      raise('ILLEGAL_PARAMS', 'update operation must be an array {op,..}')
    end
    local name = o[1]
    if type(name) ~= 'string' or op_argc[name] == nil then
      raise('UNKNOWN_UPDATE_OP', i, '"' .. tostring(name) .. '"')
    end
    local argc = tuple_len(o)
    if argc ~= op_argc[name] then
      raise('UNKNOWN_UPDATE_OP', i, string.format('wrong number of arguments, expected %d, got %d', op_argc[name], argc))
    end
    local f = o[2]
    local op = {op = name, field = f, arg = o[3], arg4 = o[4], arg5 = o[5], raw_arg = rawget(o, 'raw_arg')}
    if type(f) == 'number' and f == math.floor(f) then
      op.pos = f
    elseif type(f) == 'string' then
      local fno = space._field_no[f]
      if fno == nil and f:find('[%.%[]') then
        local top, path = parse_path(op, f)
        if type(top) == 'string' then
          fno = space._field_no[top]
          if fno == nil then raise('NO_SUCH_FIELD_NAME', f) end
        else
          fno = top
        end
        op.path = path
      end
      if fno == nil then raise('NO_SUCH_FIELD_NAME', f) end
      op.pos = fno
    else
      raise('ILLEGAL_PARAMS', 'field id must be a number or a string')
    end
    if name == ':' then
      if kind(op.arg) ~= 'uint' and kind(op.arg) ~= 'int' then raise('UPDATE_ARG_TYPE', ':', field_str(op), 'an integer') end
      if op.arg == 0 then raise('SPLICE', field_str(op), 'offset is out of bound') end
    end
    out[i] = op
  end
  return out
end

-- Integer arithmetic with overflow checks over sign and magnitude.
local function int_add(an, am, bn, bm)
  if an == bn then
    local m = am + bm
    if m < am then return nil end
    if an and m > 9223372036854775808ULL then return nil end
    return an, m
  end
  if am >= bm then
    local m = am - bm
    if m == 0 then return false, m end
    return an, m
  end
  local m = bm - am
  if bn and m > 9223372036854775808ULL then return nil end
  return bn, m
end

function M.arith(op, cur)
  local o = op.op
  local ka, kb = kind(cur), kind(op.arg)
  if o == '+' or o == '-' then
    if not V.is_numeric_kind(ka) or ka == 'decimal' then raise('UPDATE_ARG_TYPE', o, field_str(op), 'a number') end
    if not V.is_numeric_kind(kb) or kb == 'decimal' then raise('UPDATE_ARG_TYPE', o, field_str(op), 'a number') end
    local an, am = V.int_parts(cur)
    local bn, bm = V.int_parts(op.arg)
    local ai = (ka == 'uint' or ka == 'int')
    local bi = (kb == 'uint' or kb == 'int')
    if ai and bi then
      if o == '-' then bn = not bn; if bm == 0 then bn = false end end
      local rn, rm = int_add(an, am, bn, bm)
      if rn == nil then raise('UPDATE_INTEGER_OVERFLOW', o, field_str(op)) end
      return V.make_int(rn, rm)
    end
    local a, b = V.to_double(cur), V.to_double(op.arg)
    local r = o == '+' and a + b or a - b
    return {double = r}
  end
  -- Bit operations on unsigned integers.
  if ka ~= 'uint' then raise('UPDATE_ARG_TYPE', o, field_str(op), 'a positive integer') end
  if kb ~= 'uint' then raise('UPDATE_ARG_TYPE', o, field_str(op), 'a positive integer') end
  local _, am = V.int_parts(cur)
  local _, bm = V.int_parts(op.arg)
  local r
  if o == '&' then r = bit.band(am, bm) elseif o == '|' then r = bit.bor(am, bm) else r = bit.bxor(am, bm) end
  return V.make_int(false, ffi.cast('uint64_t', r))
end

function M.splice(op, cur)
  if kind(cur) ~= 'string' then raise('UPDATE_ARG_TYPE', ':', field_str(op), 'a string') end
  local kl = kind(op.arg4)
  if kl ~= 'uint' and kl ~= 'int' then raise('UPDATE_ARG_TYPE', ':', field_str(op), 'an integer') end
  if kind(op.arg5) ~= 'string' then raise('UPDATE_ARG_TYPE', ':', field_str(op), 'a string') end
  local len = #cur
  local offset = tonumber(op.arg)
  if offset < 0 then
    if -offset > len + 1 then raise('SPLICE', field_str(op), 'offset is out of bound') end
    offset = offset + len + 1
  else
    offset = offset - 1
    if offset > len then offset = len end
  end
  local cut = tonumber(op.arg4)
  if cut < 0 then
    if -cut > len - offset then cut = 0 else cut = cut + len - offset end
  elseif cut > len - offset then
    cut = len - offset
  end
  return cur:sub(1, offset) .. op.arg5 .. cur:sub(offset + cut + 1)
end

local function deep_copy(v)
  if type(v) ~= 'table' or getmetatable(v) == V.ext_mt then return v end
  local out = {}
  for k, x in pairs(v) do out[k] = deep_copy(x) end
  return setmetatable(out, getmetatable(v))
end

-- The float form of an arithmetic result: float32 when exact there.
local function float_result(d, as_double)
  if as_double then return ffi.new('double', d) end
  if d == d and d ~= math.huge and d ~= -math.huge and tonumber(ffi.new('float', d)) == d then
    return ffi.new('float', d)
  end
  return ffi.new('double', d)
end

-- Applies an operation on a path inside the field value `root` (a copy).
local function apply_path(op, root)
  local container = root
  local path = op.path
  local function missing() raise('NO_SUCH_FIELD_NAME', field_str(op)) end
  local function check_container(c, comp)
    local k = kind(c)
    if type(comp) == 'string' and k ~= 'map' then
      raise('UPDATE_FIELD', field_str(op), 'can not access by key a non-map field')
    end
    if type(comp) == 'number' and k ~= 'array' then
      raise('UPDATE_FIELD', field_str(op), 'can not access by index a non-array field')
    end
  end
  for i = 1, #path - 1 do
    check_container(container, path[i])
    local nxt = container[path[i]]
    if rawequal(nxt, nil) then missing() end
    container = nxt
  end
  local last = path[#path]
  check_container(container, last)
  local cur = container[last]
  local arg = op.arg == nil and V.NULL or op.arg
  if type(last) == 'number' then
    local n = tuple_len(container)
    if op.op == '!' then
      if last > n + 1 then missing() end
      table.insert(container, last, arg)
    elseif op.op == '=' then
      if last > n + 1 then missing() end
      container[last] = arg
    elseif op.op == '#' then
      if last > n then missing() end
      for _ = 1, math.min(tonumber(op.arg), n - last + 1) do table.remove(container, last) end
    end
  else
    if op.op == '!' then
      if not rawequal(cur, nil) then raise('UPDATE_FIELD', field_str(op), 'the key exists already') end
      container[last] = arg
    elseif op.op == '=' then
      container[last] = arg
    elseif op.op == '#' then
      if rawequal(cur, nil) then missing() end
      container[last] = nil
    end
  end
  if op.op == '!' or op.op == '=' or op.op == '#' then return root end
  if rawequal(cur, nil) then missing() end
  local v
  if op.op == ':' then v = M.splice(op, cur) else v = M.arith(op, cur) end
  if type(v) == 'table' and v.double ~= nil then v = float_result(v.double, false) end
  container[last] = v
  return root
end

-- Applies read operations to a copy of `fields`. With `suppress`, an
-- operation that fails is skipped (upsert).
local function apply_ops(space, fields, ops, suppress)
  local cells = {}
  local raw = raw_of[fields]
  for i = 1, tuple_len(fields) do cells[i] = {v = fields[i], raw = raw and raw[i]} end
  for _, op in ipairs(ops) do
    local ok, err = pcall(function()
      local n = #cells
      local pos = op.pos
      if op.path ~= nil then
        if pos < 0 then pos = n + 1 + pos end
        local cell = cells[pos]
        if cell == nil then raise('NO_SUCH_FIELD_NAME', field_str(op)) end
        if cell.touched then raise('UPDATE_FIELD', field_str(op), 'double update of the same field') end
        cell.paths = cell.paths or {}
        if cell.paths[op.field] then raise('UPDATE_FIELD', field_str(op), 'double update of the same field') end
        local v = apply_path(op, deep_copy(cell.v))
        cell.paths[op.field] = true
        cell.v, cell.raw = v, nil
        return
      end
      if op.op == '!' then
        if pos < 0 then pos = n + 2 + pos end
        if pos < 1 or pos > n + 1 then raise('NO_SUCH_FIELD_NO', op.field) end
        table.insert(cells, pos, {v = op.arg == nil and V.NULL or op.arg, raw = op.raw_arg, touched = true})
        return
      end
      if pos < 0 then pos = n + 1 + pos end
      if pos == 0 or pos < 1 then raise('NO_SUCH_FIELD_NO', op.field) end
      if op.op == '=' then
        if pos > n + 1 then raise('NO_SUCH_FIELD_NO', op.field) end
        if cells[pos] ~= nil and cells[pos].touched then raise('UPDATE_FIELD', field_str(op), 'double update of the same field') end
        cells[pos] = {v = op.arg == nil and V.NULL or op.arg, raw = op.raw_arg, touched = true}
        return
      end
      if pos > n then raise('NO_SUCH_FIELD_NO', op.field) end
      if op.op == '#' then
        local kc = kind(op.arg)
        if kc ~= 'uint' then raise('UPDATE_ARG_TYPE', '#', field_str(op), 'a positive integer') end
        local count = tonumber(op.arg)
        if count == 0 then raise('UPDATE_FIELD', field_str(op), 'cannot delete 0 fields') end
        for _ = 1, math.min(count, n - pos + 1) do table.remove(cells, pos) end
        return
      end
      local cell = cells[pos]
      if cell.touched then raise('UPDATE_FIELD', field_str(op), 'double update of the same field') end
      local v
      if op.op == ':' then v = M.splice(op, cell.v) else v = M.arith(op, cell.v) end
      if type(v) == 'table' and v.double ~= nil then
        local f = space._format[pos]
        v = float_result(v.double, f ~= nil and f.ntype == 'double')
      end
      cells[pos] = {v = v, touched = true}
    end)
    if not ok then
      if not suppress then error(err, 0) end
    end
  end
  local out, out_raw, exact = {}, {}, false
  for i, c in ipairs(cells) do
    out[i], out_raw[i] = c.v, c.raw
    exact = exact or c.raw ~= nil
  end
  if exact then raw_of[out] = out_raw end
  return out
end

local function same_key(index, a, b)
  for _, p in ipairs(index._parts) do
    if V.compare(a[p.fieldno], b[p.fieldno]) ~= 0 then return false end
    if V.kind(a[p.fieldno]) ~= V.kind(b[p.fieldno]) and V.key_text(a[p.fieldno]) ~= V.key_text(b[p.fieldno]) then return false end
  end
  return true
end

local function do_update(s, index, key, ops)
  check_writable()
  return statement(function()
    local old = exact_lookup(index, key)
    local rops = read_ops(s, ops)
    if old == nil then return end
    local fields = apply_ops(s, old, rops, false)
    check_format(s, fields, #fields)
    local pk = s.index[0]
    if not same_key(pk, old, fields) then raise('CANT_UPDATE_PRIMARY_KEY', pk.name, s.name) end
    local t = new_tuple(fields)
    local idx = conflict(s, t, old)
    if idx ~= nil then raise('TUPLE_FOUND', idx.name, s.name) end
    write(s, old, t)
    return t
  end)
end

function space_methods.update(s, key, ops) space_check(s) return do_update(s, get_index(s, 0), key, ops) end

local function do_upsert(s, fields_of, ops)
  check_writable()
  return statement(function()
    local t = fields_of()
    check_format(s, t, tuple_len(t))
    local rops = read_ops(s, ops)
    local pk = get_index(s, 0)
    local old = pk.map[V.parts_text(index_key_of(pk, t))]
    if old == nil then
      store(s, new_tuple(t), 'insert')
      return
    end
    local fields = apply_ops(s, old, rops, true)
    check_format(s, fields, #fields)
    if not same_key(pk, old, fields) then return end
    local nt = new_tuple(fields)
    local idx = conflict(s, nt, old)
    if idx ~= nil then raise('TUPLE_FOUND', idx.name, s.name) end
    write(s, old, nt)
  end)
end

function space_methods.upsert(s, tuple, ops)
  space_check(s)
  return do_upsert(s, function() return (copy_fields(tuple)) end, ops)
end

---------------------------------------------------------------------------
-- The data operations of the server's C functions (capi.lua): tuples, keys
-- and operation lists arrive as their MessagePack bytes.

local function c_space(id)
  local s = spaces_by_id[tonumber(id)]
  if s == nil then raise('NO_SUCH_SPACE', tostring(id)) end
  return s
end

local function is_array_bytes(b)
  local c = b:byte(1)
  return c ~= nil and ((c >= 0x90 and c <= 0x9f) or c == 0xdc or c == 0xdd)
end

-- The fields of an encoded tuple, keeping each field's bytes.
local function exact_fields(s, b)
  if not is_array_bytes(b) then
    local f = s._format[1]
    raise('FIELD_TYPE', 1, f ~= nil and f.ntype or 'array')
  end
  local fields = copy_fields((M.msgpack_decode(b)))
  raw_of[fields] = M.msgpack_split(b)
  return fields
end

local function decode_key(b) return (M.msgpack_decode(b)) end

-- An encoded operation list: field numbers counted from `index_base` (0 as
-- on the binary protocol, 1 as in the server's language) are brought to
-- 1-based, and the operand of '=' and '!' keeps its bytes.
local function exact_ops(b, index_base)
  local ops = M.msgpack_decode(b)
  if type(ops) ~= 'table' then return ops end
  local raw = M.msgpack_split(b) or {}
  for i = 1, tuple_len(ops) do
    local o = ops[i]
    if type(o) == 'table' and getmetatable(o) ~= V.ext_mt then
      if index_base == 0 and type(o[2]) == 'number' and o[2] >= 0 then o[2] = o[2] + 1 end
      local parts = raw[i] ~= nil and M.msgpack_split(raw[i]) or nil
      if parts ~= nil and (o[1] == '=' or o[1] == '!') then o.raw_arg = parts[3] end
    end
  end
  return ops
end

function M.c_put(id, b, mode)
  local s = c_space(id)
  check_writable()
  return statement(function()
    local t = exact_fields(s, b)
    check_format(s, t, tuple_len(t))
    store(s, new_tuple(t), mode)
  end)
end
function M.c_delete(id, index_id, key)
  local s = c_space(id)
  return do_delete(s, get_index(s, tonumber(index_id)), decode_key(key))
end
function M.c_update(id, index_id, key, ops, index_base)
  local s = c_space(id)
  return do_update(s, get_index(s, tonumber(index_id)), decode_key(key), exact_ops(ops, index_base))
end
function M.c_upsert(id, b, ops, index_base)
  local s = c_space(id)
  return do_upsert(s, function() return exact_fields(s, b) end, exact_ops(ops, index_base))
end

---------------------------------------------------------------------------
-- Index objects.

local function index_check(i)
  if type(i) ~= 'table' or getmetatable(i) ~= index_mt then
    error('Use index:method(...) instead of index.method(...)', 3)
  end
  space_check(i.space)
end
function index_methods.get(i, key)
  index_check(i)
  local t = exact_lookup(i, key)
  if t == nil then return end
  return t
end
function index_methods.select(i, key, opts) index_check(i) return index_select(i, key, opts) end
function index_methods.pairs(i, key, opts)
  index_check(i)
  local list = index_select(i, key, opts)
  local n = 0
  return function()
    n = n + 1
    if list[n] == nil then return nil end
    return n, list[n]
  end, list, 0
end
function index_methods.count(i, key, opts) index_check(i) return #index_select(i, key, opts) end
function index_methods.len(i) index_check(i) return i.space._count end
function index_methods.delete(i, key) index_check(i) return do_delete(i.space, i, key) end
function index_methods.update(i, key, ops) index_check(i) return do_update(i.space, i, key, ops) end
function index_methods.min(i, key)
  index_check(i)
  local r = index_select(i, key, {iterator = 'GE', limit = 1})
  return r[1]
end
function index_methods.max(i, key)
  index_check(i)
  local r = index_select(i, key, {iterator = 'LE', limit = 1})
  return r[1]
end
function index_methods.drop(i)
  index_check(i)
  local s = i.space
  s.index[i.id], s.index[i.name] = nil, nil
  for n, x in ipairs(s._indexes) do if x == i then table.remove(s._indexes, n) break end end
end

---------------------------------------------------------------------------
-- Schema.

local collations = {none = 0, unicode = 1, unicode_ci = 2, binary = 3}

-- Parses a format list into fields; raises the database's errors.
local function parse_format(space_name, format)
  if type(format) ~= 'table' then raise('ILLEGAL_PARAMS', 'format must be a table') end
  local fields, seen = {}, {}
  for i = 1, tuple_len(format) do
    local f = format[i]
    if type(f) ~= 'table' then raise('ILLEGAL_PARAMS', 'format[' .. i .. '] must be a table') end
    local name = f.name or f[1]
    local tname = f.type or f[2] or 'any'
    local ntype = V.norm_type(tname)
    if ntype == nil then
      raise('CREATE_SPACE', space_name, string.format('field %d has unknown field type', i))
    end
    if type(name) ~= 'string' then
      raise('CREATE_SPACE', space_name, string.format('field %d name is not a string', i))
    end
    if seen[name] then raise('SPACE_FIELD_IS_DUPLICATE', name) end
    seen[name] = true
    local shown = setmetatable({name = name, type = tname}, V.map_mt)
    if f.is_nullable ~= nil then shown.is_nullable = f.is_nullable end
    if f.collation ~= nil then shown.collation = collations[f.collation] or f.collation end
    fields[i] = {name = name, type = tname, ntype = ntype, is_nullable = f.is_nullable == true, shown = shown}
  end
  return fields
end

local function numeric_family(t)
  return t == 'unsigned' or t == 'integer' or t == 'number' or t == 'double'
end
local function types_compatible(format_type, part_type)
  if format_type == part_type or format_type == 'any' or part_type == 'any' then return true end
  if format_type == 'scalar' or part_type == 'scalar' then return true end
  return numeric_family(format_type) and numeric_family(part_type)
end

local function check_parts_against_format(fields, parts)
  for _, p in ipairs(parts) do
    local f = fields[p.fieldno]
    if f ~= nil and not types_compatible(f.ntype, p.ntype) then
      raise('FORMAT_MISMATCH_INDEX_PART', p.fieldno, f.ntype, p.ntype)
    end
  end
end

local function set_field_names(space)
  space._field_no = {}
  for i, f in ipairs(space._format) do space._field_no[f.name] = i end
end

function space_methods.format(s, new)
  space_check(s)
  if new == nil then
    local out = {}
    for i, f in ipairs(s._format) do out[i] = f.shown end
    return out
  end
  check_writable()
  local fields = parse_format(s.name, new)
  for _, index in ipairs(s._indexes) do check_parts_against_format(fields, index._parts) end
  local old = s._format
  s._format = fields
  local ok, err = pcall(function()
    if s.index[0] == nil then return end
    for _, t in ipairs(index_select(s.index[0], {}, {iterator = 'ALL'})) do check_format(s, t, tuple_len(t)) end
  end)
  if not ok then
    s._format = old
    error(err, 0)
  end
  set_field_names(s)
end

function space_methods.create_index(s, name, opts)
  space_check(s)
  opts = opts or {}
  local existing = s.index[name]
  if existing ~= nil then
    if opts.if_not_exists then return existing end
    raise('INDEX_EXISTS', name)
  end
  check_writable()
  local id = 0
  for _, i in ipairs(s._indexes) do if i.id >= id then id = i.id + 1 end end
  if opts.id ~= nil then id = opts.id end
  local parts = {}
  local part_list = opts.parts or {{1, 'unsigned'}}
  for n = 1, tuple_len(part_list) do
    local p = part_list[n]
    local field, ptype, nullable
    if type(p) == 'table' then
      field = p.field or p[1]
      ptype = p.type or p[2]
      nullable = p.is_nullable
    else
      field = p
    end
    if type(field) == 'string' then
      local fno = s._field_no[field]
      if fno == nil then raise('ILLEGAL_PARAMS', "options.parts[" .. n .. "]: field was not found by name '" .. field .. "'") end
      field = fno
    end
    local f = s._format[field]
    if ptype == nil then ptype = f ~= nil and f.type or 'unsigned' end
    if nullable == nil then nullable = f ~= nil and f.is_nullable or false end
    local ntype = V.norm_type(ptype)
    if ntype == nil then raise('ILLEGAL_PARAMS', 'unknown index part type') end
    parts[n] = {fieldno = field, type = ptype, ntype = ntype, is_nullable = nullable}
  end
  check_parts_against_format(s._format, parts)
  local shown_parts = {}
  for n, p in ipairs(parts) do
    shown_parts[n] = setmetatable({type = p.type, is_nullable = p.is_nullable, fieldno = p.fieldno}, V.map_mt)
  end
  local unique = opts.unique
  if unique == nil then unique = true end
  if id == 0 then unique = true end
  local index = setmetatable({id = id, name = name, type = string.upper(opts.type or 'TREE'), unique = unique,
    parts = shown_parts, _parts = parts, space_id = s.id, space = s, map = {}}, index_mt)
  local source = s.index[0] and index_select(s.index[0], {}, {iterator = 'ALL'}) or {}
  for _, t in ipairs(source) do
    if unique and index.map[V.parts_text(index_key_of(index, t))] ~= nil then
      raise('TUPLE_FOUND', name, s.name)
    end
    index_insert(index, t)
  end
  s.index[id], s.index[name] = index, index
  s._indexes[#s._indexes + 1] = index
  table.sort(s._indexes, function(a, b) return a.id < b.id end)
  return index
end

index_mt.__serialize = function(i)
  return {id = i.id, name = i.name, type = i.type, unique = i.unique, parts = i.parts, space_id = i.space_id}
end

function space_methods.drop(s)
  space_check(s)
  check_writable()
  spaces_by_id[s.id] = nil
  spaces_by_name[s.name] = nil
  box.space[s.id], box.space[s.name] = nil, nil
end

function space_methods.rename(s, name)
  space_check(s)
  spaces_by_name[s.name], box.space[s.name] = nil, nil
  s.name = name
  spaces_by_name[name], box.space[name] = s, s
end

box.schema = {space = {}}
function box.schema.space.create(name, opts)
  opts = opts or {}
  if type(name) ~= 'string' then raise('ILLEGAL_PARAMS', 'name should be a string') end
  if spaces_by_name[name] ~= nil then
    if opts.if_not_exists then return spaces_by_name[name] end
    raise('SPACE_EXISTS', name)
  end
  check_writable()
  local fields = parse_format(name, opts.format or {})
  local id = opts.id
  if id == nil then
    id = max_id + 1
    while spaces_by_id[id] ~= nil do id = id + 1 end
    max_id = id
  end
  local s = setmetatable({id = id, name = name, engine = 'memory', field_count = opts.field_count or 0,
    index = {}, _indexes = {}, _format = fields, _count = 0}, space_mt)
  set_field_names(s)
  spaces_by_id[id], spaces_by_name[name] = s, s
  box.space[id], box.space[name] = s, s
  return s
end
box.schema.create_space = box.schema.space.create

-- The system space every storage has: the destination reads its format
-- like any replicated space's. System spaces (ids below 512) stay out of
-- dumps.
do
  local s = box.schema.space.create('_truncate', {id = 330,
    format = {{name = 'id', type = 'unsigned'}, {name = 'count', type = 'unsigned'}}})
  s:create_index('primary', {parts = {{1, 'unsigned'}}})
end

-- The rows of every non-system space in primary-key order, for dumps.
function M.dump()
  local out = setmetatable({}, V.map_mt)
  for name, s in pairs(spaces_by_name) do
    if s.id >= 512 then
      out[name] = s.index[0] ~= nil and index_select(s.index[0], {}, {iterator = 'ALL'}) or {}
    end
  end
  return out
end

function box.tuple_new(...)
  local a = ...
  if select('#', ...) == 1 and type(a) == 'table' then
    return new_tuple((copy_fields(a)))
  end
  return new_tuple((copy_fields({...})))
end
box.tuple = {new = box.tuple_new}
function box.tuple.is(v) return type(v) == 'table' and getmetatable(v) == V.tuple_mt end
