/*
 * Builds row bodies and space definitions for the scripted log, and implements Wal: a
 * mutex-guarded list of encoded row frames with a per-replica vclock, an oldest kept position and
 * a snapshot to serve. Commit and AppendRaw append through AddLocked and then wake waiting
 * readers. Purge drops a prefix of entries_ and counts the dropped rows in purged_, so row
 * positions stay absolute indexes across purges. ReadFrom maps an absolute position into entries_
 * by subtracting purged_, and answers nullopt once that position has been purged.
 */
#include "tests/support/source_wal.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace gxr::testsupport {
namespace {

// Bit 0 of the row flags, set only on the last row of a multi-row transaction.
constexpr uint64_t kCommitFlag = 1;
// Rows carry a fixed, plausible write time (seconds since the epoch).
constexpr double kRowTime = 1700000000.5;

// Owning copy of an already encoded tuple, key or operation list, handed to BodyMap.
std::string Bytes(std::string_view v) { return std::string(v); }

}  // namespace

std::string ReplaceBody(uint64_t space, std::string_view tuple) {
  return BodyMap({{0x10, PackUint(space)}, {0x21, Bytes(tuple)}});
}

std::string DeleteBody(uint64_t space, std::string_view key, uint64_t index) {
  return BodyMap({{0x10, PackUint(space)}, {0x11, PackUint(index)}, {0x20, Bytes(key)}});
}

std::string UpdateBody(uint64_t space, std::string_view key, std::string_view ops, uint64_t index,
                       uint64_t index_base) {
  return BodyMap({{0x10, PackUint(space)},
                  {0x11, PackUint(index)},
                  {0x15, PackUint(index_base)},
                  {0x20, Bytes(key)},
                  {0x21, Bytes(ops)}});
}

std::string UpsertBody(uint64_t space, std::string_view tuple, std::string_view ops) {
  return BodyMap({{0x10, PackUint(space)}, {0x21, Bytes(tuple)}, {0x28, Bytes(ops)}});
}

// The term entry is added only when a term is given, which only Promote and Demote do.
std::string RaftBody(uint64_t replica_id, uint64_t lsn, std::optional<uint64_t> term) {
  std::vector<std::pair<uint64_t, std::string>> entries = {{0x02, PackUint(replica_id)},
                                                           {0x03, PackUint(lsn)}};
  if (term) entries.push_back({0x53, PackUint(*term)});
  return BodyMap(entries);
}

SpaceDef SimpleSpace(uint32_t id, std::string name, std::vector<FieldDef> fields) {
  SpaceDef s;
  s.id = id;
  s.name = std::move(name);
  // field_count always follows the number of fields passed in.
  s.field_count = static_cast<uint32_t>(fields.size());
  s.fields = std::move(fields);
  // Every simple space gets the same unique primary TREE index on field 0, typed unsigned.
  s.indexes = {IndexDef{0, "primary", "TREE", true, {{0, "unsigned"}}}};
  return s;
}

SpaceDef TruncateSpaceDef() {
  return SimpleSpace(kTruncateSpaceId, "_truncate", {{"id", "unsigned"}, {"count", "unsigned"}});
}

namespace wal {
WalOp Insert(uint64_t space, std::string tuple) { return {kRowInsert, InsertBody(space, tuple)}; }
WalOp Replace(uint64_t space, std::string tuple) { return {kRowReplace, ReplaceBody(space, tuple)}; }
WalOp Delete(uint64_t space, std::string key) { return {kRowDelete, DeleteBody(space, key)}; }
WalOp Update(uint64_t space, std::string key, std::string ops) {
  return {kRowUpdate, UpdateBody(space, key, ops)};
}
WalOp Upsert(uint64_t space, std::string tuple, std::string ops) {
  return {kRowUpsert, UpsertBody(space, tuple, ops)};
}
WalOp Nop() { return {kRowNop, PackEmptyMap()}; }
WalOp Confirm(uint64_t replica_id, uint64_t lsn) { return {kRowRaftConfirm, RaftBody(replica_id, lsn)}; }
WalOp Rollback(uint64_t replica_id, uint64_t lsn) { return {kRowRaftRollback, RaftBody(replica_id, lsn)}; }
WalOp Promote(uint64_t replica_id, uint64_t lsn, uint64_t term) {
  return {kRowRaftPromote, RaftBody(replica_id, lsn, term)};
}
WalOp Demote(uint64_t replica_id, uint64_t lsn, uint64_t term) {
  return {kRowRaftDemote, RaftBody(replica_id, lsn, term)};
}
WalOp Truncate(uint64_t space, uint64_t count) {
  // Encoded as a REPLACE of [space, count] into _truncate, so readers see a _truncate row rather
  // than a separate truncate code.
  return {kRowReplace, ReplaceBody(kTruncateSpaceId, ArrayOf({PackUint(space), PackUint(count)}))};
}
}  // namespace wal

Wal::Wal(uint64_t replica_id) : replica_id_(replica_id) {}

uint64_t Wal::Commit(const std::vector<WalOp>& ops, uint64_t replica_id) {
  // 0 selects the writer given to the constructor, so Commit never writes rows as replica 0.
  if (replica_id == 0) replica_id = replica_id_;
  std::lock_guard lock(mu_);
  // The lock is taken before reading the vclock, so concurrent Commits never get the same LSNs. A
  // new writer reads 0 from vclock_, so its first LSN is 1.
  const uint64_t first = vclock_[replica_id] + 1;
  uint64_t lsn = first;
  for (size_t i = 0; i < ops.size(); ++i, ++lsn) {
    RowHeader h;
    h.code = ops[i].code;
    h.replica_id = replica_id;
    h.lsn = lsn;
    h.timestamp = kRowTime;
    // A one-row transaction gets neither a TSN nor flags. With three ops and first = 5, the TSNs
    // are 0, 1 and 2, and only LSN 7 carries kCommitFlag.
    if (ops.size() > 1) {
      h.tsn = lsn - first;
      if (i + 1 == ops.size()) h.flags = kCommitFlag;
    }
    AddLocked(replica_id, lsn, RowFrame(h, ops[i].body));
  }
  cv_.notify_all();
  // lsn has already moved past the last row, so lsn - 1 is that row's LSN.
  return lsn - 1;
}

void Wal::AppendRaw(const RowHeader& header, std::string_view body) {
  std::lock_guard lock(mu_);
  // A missing replica id or LSN is stored as 0, and such a row leaves the vclock unchanged.
  AddLocked(header.replica_id.value_or(0), header.lsn.value_or(0), RowFrame(header, body));
  cv_.notify_all();
}

void Wal::AddLocked(uint64_t replica_id, uint64_t lsn, std::string frame) {
  if (replica_id != 0 && lsn != 0) {
    uint64_t& at = vclock_[replica_id];
    // Only raises the vclock: a raw row whose LSN is at or below it is appended without moving it.
    if (lsn > at) at = lsn;
  }
  entries_.push_back({replica_id, lsn, std::move(frame)});
}

// Snapshot rows get no replica id or LSN. They are encoded outside the lock, and only the swap
// into snapshot_ is guarded.
void Wal::SetSnapshot(const std::vector<WalOp>& rows, VclockMap vclock) {
  Snapshot snap;
  snap.vclock = std::move(vclock);
  for (const WalOp& op : rows) {
    RowHeader h;
    h.code = op.code;
    h.timestamp = kRowTime;
    snap.frames.push_back(RowFrame(h, op.body));
  }
  std::lock_guard lock(mu_);
  snapshot_ = std::move(snap);
}

Wal::Snapshot Wal::GetSnapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

VclockMap Wal::Vclock() const {
  std::lock_guard lock(mu_);
  return vclock_;
}

size_t Wal::Size() const {
  std::lock_guard lock(mu_);
  // Absolute count of rows ever appended, which is also the index the next row will get.
  return purged_ + entries_.size();
}

void Wal::Purge(const VclockMap& oldest) {
  std::lock_guard lock(mu_);
  auto covered = [&](const Entry& e) {
    auto it = oldest.find(e.replica_id);
    // A row without an LSN is never covered itself, but it is dropped with the prefix when a later
    // row is covered.
    return e.lsn != 0 && it != oldest.end() && e.lsn <= it->second;
  };
  size_t drop = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    // drop ends after the last covered row, not at the first uncovered one. Purging {1: 3} over
    // LSNs 1, 2, a raw row, 3 and 4 drops four rows and keeps LSN 4.
    if (covered(entries_[i])) drop = i + 1;
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
  purged_ += drop;
  // Component-wise max: a Purge with a lower LSN never moves the oldest kept position back, and
  // replica ids absent from oldest keep their values.
  for (const auto& [id, lsn] : oldest) oldest_[id] = std::max(oldest_[id], lsn);
  // Readers whose next row went wake up to find it gone.
  cv_.notify_all();
}

VclockMap Wal::Oldest() const {
  std::lock_guard lock(mu_);
  return oldest_;
}

bool Wal::Holds(const VclockMap& from) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, lsn] : oldest_) {
    auto it = from.find(id);
    // Replica id 0 is skipped, and a component missing from `from` counts as 0, so {} fails once
    // any nonzero LSN has been purged.
    if (id != 0 && (it == from.end() ? 0 : it->second) < lsn) return false;
  }
  return true;
}

size_t Wal::First() const {
  std::lock_guard lock(mu_);
  return purged_;
}

std::optional<std::vector<Wal::Entry>> Wal::ReadFrom(size_t pos, const Context& ctx,
                                                     std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(mu_);
  // Wakes when pos is purged or a row at or after pos exists; on a timeout or the end of ctx it
  // falls through with whatever is there.
  ctx.WaitUntil(cv_, lock, until, [&] { return pos < purged_ || purged_ + entries_.size() > pos; });
  // Checked before slicing, so pos - purged_ below can never underflow.
  if (pos < purged_) return std::nullopt;
  // After a timeout with no new rows, this returns an empty vector rather than nullopt.
  std::vector<Entry> out;
  // Bounded, so that a long log goes out in several writes.
  for (size_t i = pos - purged_; i < entries_.size() && out.size() < 4096; ++i) out.push_back(entries_[i]);
  return out;
}

}  // namespace gxr::testsupport
