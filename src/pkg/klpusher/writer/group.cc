/*
 * Accumulates a writer's events into one query builder and chooses, for each event, the unit that
 * receives its operations. UnitFor sends an event into the open transaction, a new transaction
 * unit or the source's current snapshot unit, and sends a NOP outside transactions to
 * PositionUnit. Begin appends a unit, records its kind in last_ and its TSN info in units_, which
 * stays parallel to the builder's units. Commit evaluates the chunk once; on success Reset empties
 * the group and advances seq_.
 */
#include "src/pkg/klpusher/writer/internal/group.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "src/internal/reporter/reporter.h"

namespace gxr::klpusher::writer::internal {
namespace {

// Transactions a message names at most; the rest are counted.
constexpr size_t kDescribed = 32;

}  // namespace

// The builder is created lazily and set to transaction mode, so a non-null qb_ is what makes the
// group non-empty.
query::Builder& Group::Builder() {
  if (!qb_) {
    qb_ = query::NewBuilder();
    qb_->SetTxn();
  }
  return *qb_;
}

query::Builder& Group::Begin(const std::string& source, Kind kind, UnitInfo info) {
  query::Builder& qb = Builder();
  qb.BeginUnit(source);
  units_.push_back(info);
  // Overwrites the source's previous kind; later snapshot rows and NOPs of this source look only
  // at this latest kind.
  last_[source] = kind;
  return qb;
}

query::Builder& Group::UnitFor(const gxr::Event& ev) {
  const std::string& source = ev.replicasetuuid();
  // While a transaction is open, every event goes into its unit whatever the event's source or
  // kind, and only the last LSN is updated.
  if (open_) {
    open_last_lsn_ = ev.lsn();
    return *qb_;
  }
  if (ev.hastsn()) {
    open_ = true;
    open_tsn_ = ev.tsn();
    open_source_ = source;
    // Both LSNs start at this event, so a one-event transaction is described as LSN x to x.
    open_first_lsn_ = open_last_lsn_ = ev.lsn();
    return Begin(source, Kind::kTransaction, {true, ev.tsn()});
  }
  // A snapshot row joins the source's last unit only when that unit is a snapshot unit; otherwise
  // a new snapshot unit starts.
  if (ev.issnap() && ev.eventtype() != gxr::NOP) {
    auto last = last_.find(source);
    if (last != last_.end() && last->second == Kind::kSnapshot) return Builder().ForSource(source);
    return Begin(source, Kind::kSnapshot, {});
  }
  if (ev.eventtype() == gxr::NOP) return PositionUnit(source);
  // Any other event outside a transaction gets a unit of its own, with no TSN.
  return Begin(source, Kind::kTransaction, {});
}

query::Builder& Group::PositionUnit(const std::string& source) {
  auto last = last_.find(source);
  if (last != last_.end() && last->second == Kind::kSnapshot) {
    // The snapshot's closing NOP guards its rows; later rows start anew.
    last->second = Kind::kTransaction;
    return Builder().ForSource(source);
  }
  // Consecutive NOPs of one source share its position unit.
  if (last != last_.end() && last->second == Kind::kPosition) return Builder().ForSource(source);
  return Begin(source, Kind::kPosition, {});
}

void Group::CloseTransaction() { open_ = false; }

std::optional<query::Query> Group::Build() const {
  if (!qb_) return std::nullopt;
  return qb_->Build();
}

void Group::Reset() {
  qb_.reset();
  units_.clear();
  last_.clear();
  load_marked_.clear();
  events_ = 0;
  open_ = false;
  open_tsn_ = 0;
  // seq_ advances so that the emptied group is named by a new LeftWork key.
  ++seq_;
}

Status Group::Commit(korvel::Connector* conn) {
  std::optional<query::Query> q = Build();
  // An empty group counts as committed without contacting the server.
  if (!q) {
    Reset();
    return OkStatus();
  }
  Result<std::shared_ptr<const korvel::Response>> r = q->Execute(conn);
  // Counted before the result is checked, so failed evaluations are counted too.
  reporter::R().Inc("Committed");
  // On failure Reset is skipped, and the group keeps its chunk unchanged.
  if (!r.ok()) return r.error();
  Reset();
  return OkStatus();
}

std::string Group::Describe() const {
  const std::vector<query::UnitSummary> units = qb_ ? qb_->Summary() : std::vector<query::UnitSummary>{};
  auto one = [&](size_t i) {
    const query::UnitSummary& u = units[i];
    // units_ runs parallel to the builder's units by index; an index beyond units_ is shown
    // without a TSN.
    const UnitInfo info = i < units_.size() ? units_[i] : UnitInfo{};
    return fmt::format("transaction of source replicaset {}, TSN {}, vclock [{}], space {}",
                       u.uuid.empty() ? "(none)" : u.uuid, info.has_tsn ? std::to_string(info.tsn) : "(none)",
                       fmt::join(u.position.value_or(sdk::VClock{}), ", "),
                       u.spaces.empty() ? "(none)" : fmt::format("{}", fmt::join(u.spaces, ", ")));
  };
  // A single unit is described alone, without the group header.
  if (units.size() == 1) return one(0);
  std::string out = fmt::format("group of {} transactions:", units.size());
  // Only the first kDescribed units are named; for example, 40 units list 32 and end with "and 8
  // more".
  for (size_t i = 0; i < units.size() && i < kDescribed; ++i) out += (i == 0 ? " " : "; ") + one(i);
  if (units.size() > kDescribed) out += fmt::format("; and {} more", units.size() - kDescribed);
  return out;
}

std::string Group::DescribeOpen() const {
  return fmt::format("transaction of source replicaset {}, TSN {}, LSN {} to {}",
                     open_source_.empty() ? "(none)" : open_source_, open_tsn_, open_first_lsn_, open_last_lsn_);
}

}  // namespace gxr::klpusher::writer::internal
