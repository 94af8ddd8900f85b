#pragma once
// Wal: the scripted write-ahead log of one source replicaset, as the test
// source instances replay it to their replicas.
//
// A test appends whole transactions (Commit) and, when it needs odd rows,
// single rows with a header of its choice (AppendRaw). Commit gives the rows
// the next LSNs of the writing replica and the transaction fields a source
// writes: a transaction of one row carries neither a TSN nor flags; every
// row of a longer one carries its distance back to the transaction's first
// LSN (key 0x08) and the last one the commit flag (key 0x09, bit 0).
// Every row is encoded once, with msgpack-cxx, when it is appended.
//
// The snapshot that FETCH_SNAPSHOT serves is set apart (SetSnapshot): its
// rows and its vclock; by default it is empty at the vclock {}.
//
// Readers (the subscription streams of ReplicationServer) take the rows
// from a position on and wait for rows appended later.
//
// Purge plays the source's garbage collector after checkpoints: the rows up
// to a vclock leave the log, and the instances report that vclock as their
// oldest kept position (box.info.gc().vclock; {} while nothing was purged).
// A subscription from a position behind it is accepted and gets nothing but
// heartbeats, as a source answers one; so does a running one whose next row
// was purged.
//
//   auto wal = std::make_shared<Wal>();
//   wal->Commit({wal::Insert(512, tuple)});                     // LSN 1
//   wal->Commit({wal::Insert(512, a), wal::Nop(), wal::Truncate(512)});
//
// Thread-safety: every method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "tests/support/bxp_replication.h"

namespace gxr::testsupport {

// Row codes a source writes into its log.
inline constexpr uint32_t kRowInsert = 2;
inline constexpr uint32_t kRowReplace = 3;
inline constexpr uint32_t kRowUpdate = 4;
inline constexpr uint32_t kRowDelete = 5;
inline constexpr uint32_t kRowUpsert = 9;
inline constexpr uint32_t kRowNop = 12;
inline constexpr uint32_t kRowRaftPromote = 31;
inline constexpr uint32_t kRowRaftDemote = 32;
inline constexpr uint32_t kRowRaftConfirm = 40;
inline constexpr uint32_t kRowRaftRollback = 41;
// The system space whose rows record truncations: [space id, count].
inline constexpr uint32_t kTruncateSpaceId = 330;

// One row of a transaction: its code and encoded body ("" = no body).
struct WalOp {
  uint32_t code = kRowInsert;
  std::string body;
};

// Bodies (msgpack-cxx). Tuples, keys and operation lists come encoded.
std::string ReplaceBody(uint64_t space, std::string_view tuple);
std::string DeleteBody(uint64_t space, std::string_view key, uint64_t index = 0);
std::string UpdateBody(uint64_t space, std::string_view key, std::string_view ops, uint64_t index = 0,
                       uint64_t index_base = 1);
std::string UpsertBody(uint64_t space, std::string_view tuple, std::string_view ops);
// A synchronous-replication control row body {0x02: replica, 0x03: lsn[, 0x53: term]}.
std::string RaftBody(uint64_t replica_id, uint64_t lsn, std::optional<uint64_t> term = std::nullopt);

// A space with `fields` and a unique primary TREE index on field 0 (unsigned).
SpaceDef SimpleSpace(uint32_t id, std::string name, std::vector<FieldDef> fields);
// The space definition of the truncation records: fields "id" and "count".
SpaceDef TruncateSpaceDef();

namespace wal {
WalOp Insert(uint64_t space, std::string tuple);
WalOp Replace(uint64_t space, std::string tuple);
WalOp Delete(uint64_t space, std::string key);
WalOp Update(uint64_t space, std::string key, std::string ops);
WalOp Upsert(uint64_t space, std::string tuple, std::string ops);
WalOp Nop();
WalOp Confirm(uint64_t replica_id, uint64_t lsn);
WalOp Rollback(uint64_t replica_id, uint64_t lsn);
WalOp Promote(uint64_t replica_id, uint64_t lsn, uint64_t term);
WalOp Demote(uint64_t replica_id, uint64_t lsn, uint64_t term);
// The record of a truncation of `space`: a REPLACE into _truncate.
WalOp Truncate(uint64_t space, uint64_t count = 1);
}  // namespace wal

class Wal {
 public:
  // One row of the log, its frame ready to send.
  struct Entry {
    uint64_t replica_id = 0;  // 0 for a row without one
    uint64_t lsn = 0;         // 0 for a row without one
    std::string frame;
  };
  struct Snapshot {
    VclockMap vclock;
    std::vector<std::string> frames;
  };

  // `replica_id` writes the transactions of Commit unless it names another.
  explicit Wal(uint64_t replica_id = 1);
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  // Appends `ops` as one transaction of `replica_id` (0 = the default
  // writer). Returns the LSN of its last row. `ops` must not be empty.
  uint64_t Commit(const std::vector<WalOp>& ops, uint64_t replica_id = 0);
  // Appends one row as given; a row with a replica id and an LSN moves the
  // log's vclock when the LSN is above it.
  void AppendRaw(const RowHeader& header, std::string_view body);

  // The snapshot served by FETCH_SNAPSHOT: INSERT rows (without LSN) of
  // `rows`, answered with `vclock`.
  void SetSnapshot(const std::vector<WalOp>& rows, VclockMap vclock);
  Snapshot GetSnapshot() const;

  // The position after the last row of each replica id.
  VclockMap Vclock() const;
  // Rows appended so far, purged ones included: the index the next row
  // gets.
  size_t Size() const;

  // Drops the rows from the start of the log up to the last one that
  // `oldest` covers (a row of replica id i at LSN n when n <= oldest[i]) and
  // raises the oldest kept position to `oldest`, component by component.
  void Purge(const VclockMap& oldest);
  // The oldest kept position: {} until the first Purge.
  VclockMap Oldest() const;
  // True when the log still holds every row after `from`: no component of
  // the oldest kept position is above `from`'s (an absent one counts as 0).
  bool Holds(const VclockMap& from) const;
  // The index of the first row still held.
  size_t First() const;

  // The rows from index `pos` on. Waits until there is at least one, `ctx`
  // ends or `until` passes; answers what there is then (maybe nothing).
  // nullopt once row `pos` has been purged: that reader can never have it.
  std::optional<std::vector<Entry>> ReadFrom(size_t pos, const Context& ctx,
                                             std::chrono::steady_clock::time_point until) const;

 private:
  void AddLocked(uint64_t replica_id, uint64_t lsn, std::string frame);

  const uint64_t replica_id_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;  // every append
  std::vector<Entry> entries_;              // guarded by mu_: the rows from index purged_ on
  size_t purged_ = 0;                       // guarded by mu_
  VclockMap vclock_;                        // guarded by mu_
  VclockMap oldest_;                        // guarded by mu_
  Snapshot snapshot_;                       // guarded by mu_
};

}  // namespace gxr::testsupport
