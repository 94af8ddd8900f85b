-- The data operations of the server's C functions (capi.lua): tuples, keys
-- and operation lists arrive as their MessagePack bytes. A part of the
-- model's storage: see tuple.lua.
local M = ...
local S = M.shared
local V = M
local raise = V.raise
local new_tuple, raw_of, tuple_len, copy_fields = S.new_tuple, S.raw_of, S.tuple_len, S.copy_fields
local statement = S.statement
local spaces_by_id, check_writable, check_format, store = S.spaces_by_id, S.check_writable, S.check_format, S.store
local get_index, do_delete = S.get_index, S.do_delete
local do_update, do_upsert = S.do_update, S.do_upsert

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
