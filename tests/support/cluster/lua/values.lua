-- Values of the server-side model: NULL, 64-bit integers, float32 and
-- explicit doubles as cdata, decimal and UUID extension values, the kind of
-- a value as the storage types see it, comparison and key texts, the error
-- objects and their catalogue, and a small JSON encoder.
local M = ...
local ffi = require('ffi')

local NULL = ffi.cast('void *', 0)
local int64_t = ffi.typeof('int64_t')
local uint64_t = ffi.typeof('uint64_t')
local double_t = ffi.typeof('double')
local float_t = ffi.typeof('float')
local voidp_t = ffi.typeof('void *')
M.NULL = NULL
M.int64_t, M.uint64_t, M.double_t, M.float_t = int64_t, uint64_t, double_t, float_t

local kSafe = 9007199254740991 -- 2^53 - 1

M.map_mt = {__serialize = 'map'}
M.seq_mt = {__serialize = 'seq'}
-- Extension values other than the ones Lua can hold: {ext = type, data = bytes}.
M.ext_mt = {}

function M.is_null(v)
  return v == nil or (type(v) == 'cdata' and ffi.istype(voidp_t, v) and v == NULL)
end

-- The 64-bit integer behind an integral value as sign and magnitude
-- (magnitude a uint64_t), or nil when `v` is not an integer.
function M.int_parts(v)
  local t = type(v)
  if t == 'number' then
    if v ~= v or v == math.huge or v == -math.huge or v ~= math.floor(v) then return nil end
    if v >= 0 then
      if v >= 18446744073709551616 then return nil end
      return false, ffi.new(uint64_t, v)
    end
    if v < -9223372036854775808 then return nil end
    return true, ffi.new(uint64_t, -v)
  elseif t == 'cdata' then
    if ffi.istype(uint64_t, v) then return false, ffi.new(uint64_t, v) end
    if ffi.istype(int64_t, v) then
      if v >= 0 then return false, ffi.cast(uint64_t, v) end
      return true, 0ULL - ffi.cast(uint64_t, v)
    end
  end
  return nil
end

-- An integer from sign and magnitude: a Lua number when it is exact there.
function M.make_int(neg, mag)
  if mag <= kSafe then
    local n = tonumber(mag)
    if neg then return -n end
    return n
  end
  if neg then return ffi.cast(int64_t, 0ULL - mag) end
  return mag
end

local function is_decimal(v) return type(v) == 'table' and getmetatable(v) == M.ext_mt and v.ext == 1 end
local function is_uuid(v) return type(v) == 'table' and getmetatable(v) == M.ext_mt and v.ext == 2 end
M.is_decimal, M.is_uuid = is_decimal, is_uuid

-- Is a table encoded as a map? Same rule as the encoder.
function M.table_is_map(t)
  local mt = getmetatable(t)
  if mt ~= nil and mt.__serialize ~= nil then
    local s = mt.__serialize
    return s == 'map' or s == 'mapping'
  end
  local n, max = 0, 0
  for k in pairs(t) do
    if type(k) ~= 'number' or k < 1 or k ~= math.floor(k) then return true end
    n = n + 1
    if k > max then max = k end
  end
  return max > 10 and max > 2 * n
end

-- The kind of a value: nil, boolean, uint, int, float (float32), double,
-- string, array, map, decimal, uuid, ext, tuple, other.
function M.kind(v)
  local t = type(v)
  if v == nil then return 'nil' end
  if t == 'boolean' then return 'boolean' end
  if t == 'string' then return 'string' end
  if t == 'number' then
    local neg = M.int_parts(v)
    if neg == nil then return 'double' end
    return neg and 'int' or 'uint'
  end
  if t == 'cdata' then
    if ffi.istype(voidp_t, v) and v == NULL then return 'nil' end
    if ffi.istype(uint64_t, v) then return 'uint' end
    if ffi.istype(int64_t, v) then return v < 0 and 'int' or 'uint' end
    if ffi.istype(double_t, v) then return 'double' end
    if ffi.istype(float_t, v) then return 'float' end
    return 'other'
  end
  if t == 'table' then
    local mt = getmetatable(v)
    if mt == M.ext_mt then
      if v.ext == 1 then return 'decimal' end
      if v.ext == 2 then return 'uuid' end
      return 'ext'
    end
    if mt == M.tuple_mt then return 'array' end
    if M.table_is_map(v) then return 'map' end
    return 'array'
  end
  return 'other'
end

-- The kind of one encoded value, by its first bytes, as M.kind names it
-- (plus 'binary' for bin values). An integer in a signed encoding is 'int'
-- whatever its value, as the storage types see it.
function M.raw_kind(b)
  local c = b:byte(1)
  if c == nil then return 'other' end
  if c <= 0x7f or (c >= 0xcc and c <= 0xcf) then return 'uint' end
  if c >= 0xe0 or (c >= 0xd0 and c <= 0xd3) then return 'int' end
  if c == 0xc0 then return 'nil' end
  if c == 0xc2 or c == 0xc3 then return 'boolean' end
  if c >= 0xc4 and c <= 0xc6 then return 'binary' end
  if c == 0xca then return 'float' end
  if c == 0xcb then return 'double' end
  if (c >= 0xa0 and c <= 0xbf) or (c >= 0xd9 and c <= 0xdb) then return 'string' end
  if (c >= 0x90 and c <= 0x9f) or c == 0xdc or c == 0xdd then return 'array' end
  if (c >= 0x80 and c <= 0x8f) or c == 0xde or c == 0xdf then return 'map' end
  -- Extensions: the type byte follows the header.
  local at = (c >= 0xd4 and c <= 0xd8) and 2 or (c == 0xc7 and 3) or (c == 0xc8 and 4) or (c == 0xc9 and 6) or nil
  if at == nil then return 'other' end
  local t = b:byte(at)
  if t == 1 then return 'decimal' end
  if t == 2 then return 'uuid' end
  return 'ext'
end

function M.is_numeric_kind(k)
  return k == 'uint' or k == 'int' or k == 'float' or k == 'double' or k == 'decimal'
end

-- Does a value of kind `k` fit a field or key part of type `ftype`?
-- `ftype` is normalised (see norm_type).
function M.type_accepts(ftype, k)
  if ftype == 'any' then return true end
  if k == 'nil' then return false end
  if ftype == 'unsigned' then return k == 'uint' end
  if ftype == 'integer' then return k == 'uint' or k == 'int' end
  if ftype == 'number' then return M.is_numeric_kind(k) end
  if ftype == 'double' then return k == 'double' end
  if ftype == 'string' then return k == 'string' end
  if ftype == 'boolean' then return k == 'boolean' end
  if ftype == 'scalar' then
    return k ~= 'array' and k ~= 'map' and k ~= 'uuid' and k ~= 'ext' and k ~= 'other'
  end
  if ftype == 'map' then return k == 'map' end
  if ftype == 'array' then return k == 'array' end
  if ftype == 'varbinary' then return k == 'binary' end
  if ftype == 'decimal' then return k == 'decimal' end
  if ftype == 'uuid' then return k == 'uuid' end
  return false
end

local type_names = {
  any = 'any', ['*'] = 'any', unsigned = 'unsigned', integer = 'integer', number = 'number',
  num = 'number', double = 'double', string = 'string', str = 'string', boolean = 'boolean',
  scalar = 'scalar', map = 'map', array = 'array', varbinary = 'varbinary', decimal = 'decimal',
  uuid = 'uuid',
}
-- The type a type name stands for, or nil for an unknown name.
function M.norm_type(name)
  if type(name) ~= 'string' then return nil end
  return type_names[string.lower(name)]
end

-- A double from any numeric value (decimal excluded).
function M.to_double(v)
  if type(v) == 'number' then return v end
  return tonumber(v)
end

-- Compares two values of key parts: -1, 0 or 1. Numbers compare by value
-- across their encodings; other kinds by a fixed kind order.
local kind_rank = {['nil'] = 0, boolean = 1, uint = 2, int = 2, float = 2, double = 2, decimal = 2,
  string = 3, uuid = 4, array = 5, map = 6, ext = 7, other = 8}
function M.compare(a, b)
  local ka, kb = M.kind(a), M.kind(b)
  local ra, rb = kind_rank[ka], kind_rank[kb]
  if ra ~= rb then return ra < rb and -1 or 1 end
  if ra == 2 then
    local na, ma = M.int_parts(a)
    local nb, mb = M.int_parts(b)
    if na ~= nil and nb ~= nil then
      if na ~= nb then return na and -1 or 1 end
      if ma == mb then return 0 end
      if na then return ma > mb and -1 or 1 end
      return ma < mb and -1 or 1
    end
    local da, db = M.to_double(a), M.to_double(b)
    if da == db then return 0 end
    return da < db and -1 or 1
  end
  if ka == 'boolean' then
    if a == b then return 0 end
    return a and 1 or -1
  end
  if ka == 'string' then
    if a == b then return 0 end
    return a < b and -1 or 1
  end
  if ka == 'uuid' then
    if a.data == b.data then return 0 end
    return a.data < b.data and -1 or 1
  end
  return 0
end

-- A text that is equal for equal key values (used as a hash key).
function M.key_text(v)
  local k = M.kind(v)
  if k == 'uint' or k == 'int' then
    local neg, mag = M.int_parts(v)
    return (neg and '-' or '+') .. tostring(mag)
  end
  if k == 'float' or k == 'double' then
    local d = M.to_double(v)
    local neg, mag = M.int_parts(d)
    if neg ~= nil then return (neg and '-' or '+') .. tostring(mag) end
    return 'd' .. string.format('%.17g', d)
  end
  if k == 'string' then return 's' .. #v .. ':' .. v end
  if k == 'boolean' then return v and 'T' or 'F' end
  if k == 'nil' then return 'N' end
  if k == 'decimal' or k == 'uuid' then return 'x' .. v.ext .. ':' .. #v.data .. ':' .. v.data end
  return 'o' .. tostring(v)
end

function M.parts_text(values)
  local out = {}
  for i = 1, #values do out[i] = M.key_text(values[i]) end
  return table.concat(out, '|')
end

---------------------------------------------------------------------------
-- Errors.

M.error_mt = {}
M.error_mt.__index = function(e, k)
  if k == 'unpack' then return function(self) return {code = self.code, type = self.type, message = self.message} end end
  return nil
end
M.error_mt.__tostring = function(e) return e.message end

local catalogue = {
  ILLEGAL_PARAMS = {1, 'Illegal parameters, %s'},
  TUPLE_FOUND = {3, "Duplicate key exists in unique index '%s' in space '%s'"},
  READONLY = {7, "Can't modify data because this instance is in read-only mode."},
  CREATE_SPACE = {9, "Failed to create space '%s': %s"},
  SPACE_EXISTS = {10, "Space '%s' already exists"},
  KEY_PART_TYPE = {18, 'Supplied key type of part %s does not match index part type: expected %s'},
  EXACT_MATCH = {19, 'Invalid key part count in an exact match (expected %s, got %s)'},
  KEY_PART_COUNT = {20, 'Invalid key part count (expected [0..%s], got %s)'},
  FIELD_TYPE = {23, 'Tuple field %s type does not match one required by operation: expected %s'},
  SPLICE = {25, 'SPLICE error on field %s: %s'},
  UPDATE_ARG_TYPE = {26, "Argument type in operation '%s' on field %s does not match field type: expected %s"},
  FORMAT_MISMATCH_INDEX_PART = {27, "Field %s has type '%s' in space format, but type '%s' in index definition"},
  UNKNOWN_UPDATE_OP = {28, 'Unknown UPDATE operation #%s: %s'},
  UPDATE_FIELD = {29, 'Field %s UPDATE error: %s'},
  FUNCTION_TX_ACTIVE = {30, 'Transaction is active at return from function'},
  PROC_LUA = {32, '%s'},
  NO_SUCH_PROC = {33, "Procedure '%s' is not defined"},
  NO_SUCH_INDEX_ID = {35, "No index #%s is defined in space '%s'"},
  NO_SUCH_SPACE = {36, "Space '%s' does not exist"},
  NO_SUCH_FIELD_NO = {37, 'Field %s was not found in the tuple'},
  FIELD_MISSING = {39, 'Tuple field %s required by space format is missing'},
  MORE_THAN_ONE_TUPLE = {41, "Get() doesn't support partial keys and non-unique indexes"},
  ACCESS_DENIED = {42, "%s access to %s '%s' is denied for user '%s'"},
  ACTIVE_TRANSACTION = {79, 'Operation is not permitted when there is an active transaction '},
  INDEX_EXISTS = {85, "Index '%s' already exists"},
  CANT_UPDATE_PRIMARY_KEY = {94, "Attempt to modify a tuple field which is part of index '%s' in space '%s'"},
  UPDATE_INTEGER_OVERFLOW = {95, "Integer overflow when performing '%s' operation on field %s"},
  ITERATOR_TYPE = {112, "Index '%s' (%s) of space '%s' (%s) does not support requested iterator type"},
  NO_TRANSACTION = {114, 'No active transaction'},
  SPACE_FIELD_IS_DUPLICATE = {149, "Space field '%s' is duplicate"},
  TRANSACTION_YIELD = {154, 'Transaction has been aborted by a fiber yield'},
  NO_SUCH_FIELD_NAME = {201, "Field '%s' was not found in the tuple"},
}
M.catalogue = catalogue
local by_code = {}
for name, e in pairs(catalogue) do by_code[e[1]] = e end

-- A new error object from a code and the arguments of its message template.
function M.new_error(code, ...)
  local e = by_code[code]
  local msg
  if e == nil then
    msg = select('#', ...) > 0 and tostring((...)) or 'Unknown error'
  else
    local n = select(2, e[2]:gsub('%%s', ''))
    local args = {...}
    for i = 1, n do
      if args[i] == nil then args[i] = '' end
      args[i] = tostring(args[i])
    end
    msg = string.format(e[2], unpack(args, 1, n))
  end
  return setmetatable({code = code, type = 'ClientError', message = msg}, M.error_mt)
end

-- Raises a catalogued error by name.
function M.raise(name, ...)
  error(M.new_error(catalogue[name][1], ...), 0)
end

function M.is_error(v) return type(v) == 'table' and getmetatable(v) == M.error_mt end

---------------------------------------------------------------------------
-- JSON text (enough for log messages and results of server-side code).

local function json_str(s)
  return '"' .. s:gsub('[%c"\\]', function(c)
    local map = {['"'] = '\\"', ['\\'] = '\\\\', ['\n'] = '\\n', ['\r'] = '\\r', ['\t'] = '\\t'}
    return map[c] or string.format('\\u%04x', c:byte())
  end) .. '"'
end

function M.json_encode(v, depth)
  depth = depth or 0
  if depth > 32 then error('json: too deep', 0) end
  local k = M.kind(v)
  if k == 'nil' then return 'null' end
  if k == 'boolean' then return tostring(v) end
  if k == 'uint' or k == 'int' then
    local neg, mag = M.int_parts(v)
    return (neg and '-' or '') .. tostring(mag):gsub('ULL$', '')
  end
  if k == 'float' or k == 'double' then
    local d = M.to_double(v)
    if d ~= d then return 'nan' end
    if d == math.huge then return 'inf' end
    if d == -math.huge then return '-inf' end
    return string.format('%.14g', d)
  end
  if k == 'string' then return json_str(v) end
  if k == 'decimal' or k == 'uuid' then return json_str(tostring(v)) end
  if k == 'array' then
    local out = {}
    local n = 0
    for i in pairs(v) do if type(i) == 'number' and i > n then n = i end end
    for i = 1, n do out[i] = M.json_encode(v[i], depth + 1) end
    return '[' .. table.concat(out, ',') .. ']'
  end
  if k == 'map' then
    local keys = {}
    for key in pairs(v) do keys[#keys + 1] = key end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    local out = {}
    for _, key in ipairs(keys) do
      out[#out + 1] = json_str(tostring(key)) .. ':' .. M.json_encode(v[key], depth + 1)
    end
    return '{' .. table.concat(out, ',') .. '}'
  end
  return json_str(tostring(v))
end

---------------------------------------------------------------------------
-- Helpers of the C++ codec.

-- What a cdata value is: 'null'; 'u' or 'i' with the high and low 32 bits
-- of the 64-bit pattern; 'd' or 'f' with the number; 'other'.
function M.cdata_info(v)
  if ffi.istype(voidp_t, v) then
    if v == NULL then return 'null' end
    return 'other'
  end
  if ffi.istype(uint64_t, v) then
    return 'u', tonumber(bit.rshift(v, 32)), tonumber(bit.band(v, 0xffffffffULL))
  end
  if ffi.istype(int64_t, v) then
    local u = ffi.cast(uint64_t, v)
    return 'i', tonumber(bit.rshift(u, 32)), tonumber(bit.band(u, 0xffffffffULL))
  end
  if ffi.istype(double_t, v) then return 'd', tonumber(v) end
  if ffi.istype(float_t, v) then return 'f', tonumber(v) end
  local ok, n = pcall(tonumber, v)
  if ok and n ~= nil then return 'n', n end
  return 'other'
end
function M.make_u64(hi, lo) return ffi.new(uint64_t, hi) * 4294967296ULL + lo end
function M.make_i64(hi, lo) return ffi.cast(int64_t, ffi.new(uint64_t, hi) * 4294967296ULL + lo) end
function M.make_float(n) return ffi.new(float_t, n) end
