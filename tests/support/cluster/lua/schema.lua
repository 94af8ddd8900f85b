-- Schema (a part of the model's storage: see tuple.lua).
local M = ...
local S = M.shared
local V = M
local raise = V.raise
local box = M.box
local new_tuple, tuple_len, copy_fields = S.new_tuple, S.tuple_len, S.copy_fields
local spaces_by_id, spaces_by_name, space_mt, space_methods = S.spaces_by_id, S.spaces_by_name, S.space_mt, S.space_methods
local index_mt, check_writable, index_key_of, index_insert = S.index_mt, S.check_writable, S.index_key_of, S.index_insert
local check_format, index_select, space_check = S.check_format, S.index_select, S.space_check

local collations = {none = 0, unicode = 1, unicode_ci = 2, binary = 3}
-- The id a space created without one is given is past the largest so far.
local max_id = 511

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
