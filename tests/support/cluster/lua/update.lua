-- Update operators (a part of the model's storage: see tuple.lua).
local M = ...
local S = M.shared
local ffi = require('ffi')
local V = M
local raise, kind = V.raise, V.kind
local new_tuple, raw_of, tuple_len, copy_fields = S.new_tuple, S.raw_of, S.tuple_len, S.copy_fields
local statement = S.statement
local space_methods, check_writable, index_key_of, write = S.space_methods, S.check_writable, S.index_key_of, S.write
local check_format, conflict, store, exact_lookup = S.check_format, S.conflict, S.store, S.exact_lookup
local space_check, get_index = S.space_check, S.get_index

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

-- For the files after this one.
S.do_update, S.do_upsert = do_update, do_upsert
