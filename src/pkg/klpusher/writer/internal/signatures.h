#pragma once
// Signatures: per source replicaset, the sum of the vclock of the last event
// a writer saw, and the check that no event was lost or came twice.
//
// A writer sees a source transaction whole, in part (its rows of a
// transaction spread over the destination replicasets) or only as its final
// position (a commit marker or a position NOP), so the check asks of the
// first event of a transaction that the position before that transaction is
// the one seen last (a row's TSN and LSN tell how many rows of the
// transaction came before it); position marks only never go back. A
// mismatch is a warning "Signature mismatch" through the process logger and
// one count of "SignatureMismatch".
//
// Thread-safety: Check runs on the writer's worker thread only; Copy on any
// thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "src/proto/gateway.pb.h"

namespace gxr::klpusher::writer::internal {

class Signatures {
 public:
  // Checks `ev` (unless a transaction is open: its later rows are not
  // checked) and records its sum. `replicaset` is the writer's destination
  // replicaset, for the warning.
  void Check(const gxr::Event& ev, bool transaction_open, const std::string& replicaset);
  // Source replicaset UUID -> sum of the vclock of its last event.
  std::map<std::string, uint64_t> Copy() const;

 private:
  // What the check saw last of a source replicaset: the sum of its vclock
  // and its TSN (0: none).
  struct Last {
    uint64_t sum = 0;
    int64_t tsn = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Last> last_;  // guarded by mu_; by source replicaset UUID
};

}  // namespace gxr::klpusher::writer::internal
