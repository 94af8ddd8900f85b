#pragma once
// Group: a writer's pending evaluation. Whole source transactions (and
// batches of snapshot rows, and positions) taken from the queue, in order,
// applied by one server-side transaction: all of them or nothing.
//
// Each source transaction is a unit of its own in the chunk (query.h),
// guarded by its source's record, so a record that covers some of a
// source's transactions in the group skips those and applies the rest, and
// each source's record is stored once, after its last applied unit. Rows of
// a snapshot share one unit per source until a position (the snapshot's
// closing NOP) guards them; positions without rows (NOPs) share one
// position unit per source.
//
// At most one transaction is open (its last event not taken yet), and it is
// the group's last unit; the writer starts a transaction in a group that
// holds others only when the whole transaction is at hand, so a group is
// committed at transaction boundaries.
//
// Thread-safety: used by one thread at a time (the writer's worker); moved
// whole to the writer that recovery makes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "connector/connector.h"
#include "src/pkg/klpusher/writer/query/query.h"
#include "src/proto/gateway.pb.h"

namespace gxr::klpusher::writer::internal {

class Group {
 public:
  // `seq` names the group in LeftWork's key (one key per group).
  explicit Group(uint64_t seq = 0) : seq_(seq) {}
  Group(Group&&) = default;
  Group& operator=(Group&&) = default;

  // Nothing taken since the last commit.
  bool empty() const { return qb_ == nullptr; }
  // Events taken (the group's size for the limit).
  size_t events() const { return events_; }
  // A transaction whose last event was not taken yet, and its TSN.
  bool open() const { return open_; }
  int64_t open_tsn() const { return open_tsn_; }
  uint64_t seq() const { return seq_; }
  // The group holds a unit of source replicaset `source`.
  bool Holds(const std::string& source) const { return last_.contains(source); }

  // The builder with the unit that `ev` writes into selected: the open
  // transaction's, a new one for a transaction that starts (or an event of
  // no transaction), the source's snapshot unit for a snapshot row, the
  // source's snapshot or position unit for a NOP outside transactions.
  query::Builder& UnitFor(const gxr::Event& ev);
  // The builder with the unit of a position of `source` that ends no
  // transaction selected: the source's snapshot unit (the position closes
  // the snapshot) or its position unit.
  query::Builder& PositionUnit(const std::string& source);
  // The open transaction's last event was taken.
  void CloseTransaction();
  // One more event taken.
  void Count() { ++events_; }
  // True the first time per group for `source`: its snapshot rows then
  // mark its load unfinished.
  bool FirstLoadMark(const std::string& source) { return load_marked_.insert(source).second; }

  // The chunk; nullopt when there is nothing to run.
  std::optional<query::Query> Build() const;
  // Evaluates the chunk once through `conn` (not owned); on success, or
  // when there is nothing to run, the group starts over empty (next seq).
  // Counts "Committed" after every evaluation, a failed one included.
  Status Commit(korvel::Connector* conn);
  // What the group holds, for LeftWork: its transactions with their source
  // replicaset, TSN, vclock and spaces.
  std::string Describe() const;
  // The open transaction, for messages: "transaction of source replicaset
  // <uuid>, TSN <tsn>, LSN <first> to <last>" (the LSNs of the first and
  // the last event taken of it).
  std::string DescribeOpen() const;

 private:
  // The kind of a source's last unit.
  enum class Kind { kTransaction, kSnapshot, kPosition };
  struct UnitInfo {
    bool has_tsn = false;
    int64_t tsn = 0;
  };

  query::Builder& Builder();
  query::Builder& Begin(const std::string& source, Kind kind, UnitInfo info);
  void Reset();

  uint64_t seq_ = 0;
  std::unique_ptr<query::Builder> qb_;  // null: empty
  std::vector<UnitInfo> units_;         // the builder's units, in order
  std::map<std::string, Kind> last_;    // by source: its last unit's kind
  std::set<std::string> load_marked_;
  size_t events_ = 0;
  bool open_ = false;
  int64_t open_tsn_ = 0;
  std::string open_source_;
  int64_t open_first_lsn_ = 0;
  int64_t open_last_lsn_ = 0;
};

}  // namespace gxr::klpusher::writer::internal
