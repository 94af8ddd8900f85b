-- Index objects (a part of the model's storage: see tuple.lua).
local M = ...
local S = M.shared
local index_mt, index_methods, exact_lookup, index_select = S.index_mt, S.index_methods, S.exact_lookup, S.index_select
local space_check, do_delete = S.space_check, S.do_delete
local do_update = S.do_update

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
