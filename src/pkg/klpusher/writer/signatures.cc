#include "src/pkg/klpusher/writer/internal/signatures.h"

#include <utility>
#include <vector>

#include "log/logger.h"
#include "src/internal/reporter/reporter.h"
#include "src/proto/event_type.h"

namespace gxr::klpusher::writer::internal {

void Signatures::Check(const gxr::Event& ev, bool transaction_open, const std::string& replicaset) {
  uint64_t sum = 0;
  for (uint64_t c : ev.vclock()) sum += c;  // wraps, as intended
  std::lock_guard lock(mu_);
  auto [it, added] = last_.try_emplace(ev.replicasetuuid());
  Last& last = it->second;
  const int64_t last_tsn = std::exchange(last.tsn, ev.hastsn() ? ev.tsn() : 0);
  if (!added && last.sum != 0 && !transaction_open) {
    const uint64_t stored = last.sum;
    // The least sum this event may have, and whether it must be exactly that.
    uint64_t expected = stored;
    bool exact = false;
    if (ev.issnap()) {
      exact = true;  // every row of a snapshot carries the snapshot's vclock
    } else if (ev.hastsn() && ev.tsn() != 0 && ev.tsn() == last_tsn) {
      // More of a transaction this writer saw part of (VCLOCK rows, say):
      // it only goes forward.
      expected = stored + 1;
    } else if (ev.tsn() > 0 && ev.lsn() >= ev.tsn()) {
      // The first event of a transaction here, perhaps not its first row
      // (the rows before it went to other replicasets): the position
      // before the transaction is the one seen last.
      expected = stored + static_cast<uint64_t>(ev.lsn() - ev.tsn() + 1);
      exact = true;
    } else if (ev.eventtype() != gxr::NOP && ev.lsn() > 0) {
      expected = stored + 1;  // a row of its own
      exact = true;
    }
    // Otherwise a position mark (a NOP with the final position of
    // transactions that had nothing here): positions never go back.
    const bool mismatch = exact && ev.eventtype() != gxr::VCLOCK ? sum != expected : sum < expected;
    if (mismatch) {
      log::L().Warn("Signature mismatch", log::Uint("Expected", expected), log::Uint("Actual", sum),
                    log::String("SpaceName", ev.spacename()),
                    log::String("EventType", EventTypeName(ev.eventtype())),
                    log::String("ReplicasetUUID", replicaset),
                    log::Any("VClock", std::vector<uint64_t>(ev.vclock().begin(), ev.vclock().end())));
      reporter::R().Inc("SignatureMismatch");
    }
  }
  last.sum = sum;
}

std::map<std::string, uint64_t> Signatures::Copy() const {
  std::lock_guard lock(mu_);
  std::map<std::string, uint64_t> sums;
  for (const auto& [source, last] : last_) sums.emplace_hint(sums.end(), source, last.sum);
  return sums;
}

}  // namespace gxr::klpusher::writer::internal
