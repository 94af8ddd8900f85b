-- Transactions: one undo log per evaluation; entries {space, old, new}.
-- A part of the model's storage: see tuple.lua.
local M = ...
local S = M.shared
local V = M
local raise = V.raise
local box = M.box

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

-- For the files after this one.
S.statement, S.txn = statement, txn
