-- Storage of the model: spaces with formats, unique and non-unique indexes,
-- tuples, the data operations with the update operators, transactions with
-- an undo log, and the schema calls.
--
-- The storage of the model is loaded from these files in this order (the
-- list in CMakeLists.txt): tuple, txn, space, update, c_ops, index, schema.
-- Each file's locals that a later file uses are handed over in
-- `M.shared` at the file's end and taken out at the later file's start.
local M = ...
M.shared = {}
local S = M.shared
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

-- For the files after this one.
S.copy_fields, S.new_tuple, S.raw_of, S.tuple_len = copy_fields, new_tuple, raw_of, tuple_len
