#pragma once
// Workload: a deterministic, seeded stream of source transactions for the
// end-to-end tests, with the state they leave behind.
//
// Each source replicaset gets its own transactions; Next(rs) makes one,
// applies it to that replicaset's Model and returns its rows for the
// replicaset's write-ahead log (Wal::Commit). Rows cover inserts, replaces,
// updates with the arithmetic, bitwise, splice and assignment operators,
// one per field (by primary key), upserts, deletes (also
// through the unique secondary index), truncations inside
// and outside transactions, rows of spaces a copy skips ("_audit",
// "qvx_tmp") and NOP rows mixed in, and every value type: 64-bit extremes,
// whole-number and other doubles, decimals, UUIDs, binary, maps, arrays and
// nulls. Every row is valid for the state it applies to, so the log holds
// only committed, successful transactions.
//
// Spaces (the same on every replicaset):
//   512 "items"    [id unsigned, bucket_id unsigned, key string (unique
//                   index "by_key"), num number, flags unsigned,
//                   text string, val any]; ids of replicaset r are
//                   r * 10^9 + n, so replicasets never share a row;
//   513 "events_a" [id string, bucket_id unsigned, payload any], written
//                   and truncated by replicaset 0 only;
//   514 "events_b" the same for replicaset 1;
//   600 "_audit", 601 "qvx_tmp" [id unsigned]: skipped by a copy;
//   330 "_truncate": truncation records.
// A row's bucket id depends on its primary key only (updates keep it).
//
//   Workload w({.seed = 42, .scale = 0.1});
//   src.wal(0).Commit(w.Next(0));
//   ... compare w.Expected() with the destination.
//
// Thread-safety: none; one thread drives a workload.

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/bxp_test_server.h"
#include "tests/support/e2e_model.h"
#include "tests/support/source_wal.h"

namespace gxr::testsupport {

inline constexpr uint32_t kItems = 512;
inline constexpr uint32_t kEventsA = 513;
inline constexpr uint32_t kEventsB = 514;
inline constexpr uint32_t kAudit = 600;
inline constexpr uint32_t kQvxTmp = 601;

struct WorkloadOptions {
  uint64_t seed = 1;
  // Scales transaction sizes: the largest has max(1, 3000 * scale) rows.
  double scale = 1.0;
  uint32_t bucket_count = 30;
  size_t replicasets = 2;
};

// Applies one row of a source's log (as Workload::Next makes them) to
// `model`: truncation records truncate, rows of spaces the model does not
// have (skipped ones) and NOP rows change nothing.
Status ReplayRow(Model& model, const testsupport::WalOp& row);

class Workload {
 public:
  explicit Workload(WorkloadOptions options);

  // The source's space definitions and the model's view of the copied ones.
  static std::vector<testsupport::SpaceDef> SourceSpaces();
  static std::vector<ModelSpace> ModelSpaces();

  // One transaction of replicaset `rs` with `rows` rows (0: a size drawn
  // from the workload's mix, up to max_rows()), applied to its model.
  std::vector<testsupport::WalOp> Next(size_t rs, size_t rows = 0);
  size_t max_rows() const { return max_rows_; }

  // The copied rows of replicaset `rs` as snapshot INSERT rows, in space
  // and key order, plus rows of a skipped space.
  std::vector<testsupport::WalOp> SnapshotRows(size_t rs) const;
  const Model& model(size_t rs) const { return models_.at(rs); }
  // The state a copy of every replicaset must hold:
  // {space name: {canonical primary key: canonical tuple}}.
  std::map<std::string, std::map<std::string, std::string>> Expected() const;
  uint64_t seed() const { return options_.seed; }
  uint32_t bucket_count() const { return options_.bucket_count; }

  // The bucket id of an "items" id or an "events" key (1..bucket_count).
  uint64_t BucketOf(const std::string& pk_bytes) const;

 private:
  struct Side {
    uint64_t next_id = 1;
    uint64_t next_event = 1;
    uint64_t next_skipped = 1;
    std::map<uint32_t, uint64_t> truncations;
    std::vector<uint64_t> ids;          // item ids that may exist
    std::vector<std::string> events;    // event keys that may exist
  };

  // One valid row for replicaset `rs`, applied to its model.
  testsupport::WalOp Row(size_t rs);
  testsupport::WalOp TruncateRow(size_t rs);
  Value RandomValue(int depth = 0);
  Value ItemTuple(size_t rs, uint64_t id);
  Value EventTuple(const std::string& key);
  // Update operations valid for `tuple`, field numbers from `base`.
  Value ItemOps(const Value& tuple, uint32_t base);
  uint32_t EventsSpace(size_t rs) const { return rs == 0 ? kEventsA : kEventsB; }
  uint64_t Pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  void Apply(size_t rs, const Status& st);

  const WorkloadOptions options_;
  const size_t max_rows_;
  std::mt19937_64 rng_;
  std::vector<Model> models_;
  std::vector<Side> sides_;
};

}  // namespace gxr::testsupport
