-- The server's C functions that evaluated code reaches through the FFI
-- (`ffi.C.box_insert` and the others, declared by the code with ffi.cdef):
-- they take the exact MessagePack bytes of tuples, keys and operation
-- lists, act on this node's storage as part of the open transaction (so
-- box.rollback() undoes them with everything else), answer 0 or -1, and
-- leave a failure in box.error.last(). The server declares box_tuple_t
-- itself; code may declare the functions again.
--
-- `require('ffi')` answers a module whose `C` serves these functions and
-- resolves any other name as the real one does, and whose `cdef` notes
-- which of them code has declared.
local M = ...
local ffi = require('ffi')
local V = M
local box = M.box

pcall(ffi.cdef, 'typedef struct tuple box_tuple_t;')

local last_error = nil
box.error.last = function() return last_error end

local function bytes(p, e) return ffi.string(p, tonumber(e - p)) end

local function c_call(fn, ...)
  local ok, err = pcall(fn, ...)
  if ok then return 0 end
  if not V.is_error(err) then err = V.new_error(32, tostring(err)) end
  last_error = err
  return -1
end

local functions = {}
function functions.box_insert(space_id, t, t_end, _)
  return c_call(M.c_put, space_id, bytes(t, t_end), 'insert')
end
function functions.box_replace(space_id, t, t_end, _)
  return c_call(M.c_put, space_id, bytes(t, t_end), 'replace')
end
function functions.box_delete(space_id, index_id, k, k_end, _)
  return c_call(M.c_delete, space_id, index_id, bytes(k, k_end))
end
function functions.box_update(space_id, index_id, k, k_end, ops, ops_end, index_base, _)
  return c_call(M.c_update, space_id, index_id, bytes(k, k_end), bytes(ops, ops_end), tonumber(index_base))
end
function functions.box_upsert(space_id, _, t, t_end, ops, ops_end, index_base, _)
  return c_call(M.c_upsert, space_id, bytes(t, t_end), bytes(ops, ops_end), tonumber(index_base))
end

-- As on a server, a function is reached only once code has declared it;
-- each declaration also takes entries of the FFI's type table, which
-- overflows after some thousands ("table overflow"), as a server's does.
local declared = {}
local real_C = ffi.C
local C = setmetatable({}, {__index = function(_, name)
  local f = functions[name]
  if f ~= nil then
    if not declared[name] then error("missing declaration for symbol '" .. name .. "'", 2) end
    return f
  end
  return real_C[name]
end})
local function cdef(text, ...)
  ffi.cdef(text, ...)
  for name in text:gmatch('(box_[%w_]+)%s*%(') do declared[name] = true end
end
package.loaded.ffi = setmetatable({C = C, cdef = cdef}, {__index = ffi})
