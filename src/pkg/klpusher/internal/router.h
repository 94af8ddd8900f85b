#pragma once
// Router: splits the gateway's change events into the shares of the
// destination replicasets' writers. The pusher's routing, apart from the
// queues, so that a run of events is routed in one pass and each writer's
// share is handed over at once.
//
//   Router router({"rs-1", "rs-2"});                 // the writers, in order
//   std::vector<std::vector<EventPtr>> shares;       // one per writer
//   size_t routed = 0;
//   Status s = router.Route(events, owner, shares, &routed);
//   // shares[i] now ends with what writer i gets of events[0..routed)
//
// Rules: INSERT, REPLACE and UPSERT go to the bucket's owner; NOP, UPDATE,
// DELETE, TRUNCATE and VCLOCK to every writer; other types are skipped (and
// shown to the `skipped` callback). The router remembers which writers received part of the current
// source transaction (the source replicaset and TSN of events with a TSN):
// when its commit event goes to some of them, every other participant gets a
// commit marker (a NOP with the transaction's replicaset, TSN, IsCommit and
// the commit's vclock), shared by all of them. A writer that got no part of
// a finished transaction, or of an event without a TSN that is no snapshot
// row, gets the event's position as a NOP without a TSN.
//
// Positions are coalesced within one Route call: a writer gets one position
// per source replicaset, the last one, placed before the next event of that
// source replicaset it receives or at the end of its share. Its writer
// coalesces them further, so the positions it stores are the same; what it
// sees before each transaction's first event is still the position of the
// transaction before. A position never goes inside a transaction: when a
// call ends (or stops at an unroutable event) while a transaction is open,
// the writers that received part of it get their positions owed after its
// commit event or marker, in a later call.
//
// Thread-safety: none; one routing thread (the pusher's event loop). The
// transaction state lives across calls, so a transaction may be routed in
// parts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "src/proto/gateway.pb.h"

namespace gxr::klpusher::internal {

using EventPtr = std::shared_ptr<const Event>;

class Router {
 public:
  // The bucket's owner (a destination replicaset UUID) or why it has none.
  using Owner = std::function<Result<std::string_view>(int32_t bucket_id)>;

  // Sees each event of an unknown type that Route skips.
  using Skipped = std::function<void(const Event& event)>;

  // `writers`: the destination replicaset UUIDs; share i belongs to
  // writers[i]. `skipped` may be null.
  explicit Router(std::vector<std::string> writers, Skipped skipped = nullptr);

  const std::vector<std::string>& Writers() const { return writers_; }

  // Whether Route hands events of `type` to some writer (it skips others).
  static bool Routes(int type);

  // Routes `events` in order, appending to shares[i] (resized to the number
  // of writers when smaller) what writers[i] gets. Sets `*routed` to the
  // number of leading events routed. Fails on the first event whose bucket
  // has no owner, or an owner that is no writer ("non existing bucket_id in
  // destination cluster"); what the events before it produced is in the
  // shares, and the transaction state is as they left it, so routing may
  // resume with that event.
  Status Route(std::span<const EventPtr> events, const Owner& owner,
               std::vector<std::vector<EventPtr>>& shares, size_t* routed);

 private:
  // A position owed to a writer: the last event (of one source replicaset)
  // whose position it has not received yet, or (held over a call) the
  // position made of it.
  struct Owed {
    size_t writer;
    const Event* last;
    EventPtr made;
  };

  // Hands writer `w` the position it is owed for `source`, if any.
  void SettlePosition(size_t w, std::string_view source, std::vector<std::vector<EventPtr>>& shares);
  // At the end of a call: appends to each writer's share the positions
  // still owed and forgets them, except those of the writers inside the
  // open transaction, which are made and kept.
  void SettleAll(std::vector<std::vector<EventPtr>>& shares);
  // At a transaction's end: appends the positions kept over a call.
  void SettleCarried(std::vector<std::vector<EventPtr>>& shares);
  static std::string_view SourceOf(const Owed& o);
  // The position event of `o`.
  EventPtr Made(const Owed& o);
  // A position NOP for `last`, shared by the writers owed the same one.
  EventPtr PositionOf(const Event& last);
  // Owes every writer not flagged in `reached` the position of `last`.
  void OwePositions(const Event& last);

  const std::vector<std::string> writers_;
  const Skipped skipped_;
  // The source transaction being routed: its key and, per writer, whether
  // it received part of it.
  std::string txn_replicaset_;
  int64_t txn_tsn_ = 0;
  // Its commit event was not routed yet.
  bool txn_open_ = false;
  std::vector<char> participant_;
  // Per writer, scratch: whether the current event reached it.
  std::vector<char> reached_;
  // Positions owed (few: one per writer and source replicaset); only those
  // of the writers inside an open transaction outlive a Route call.
  std::vector<Owed> owed_;
  // The last position made, for the event it was made of.
  const Event* position_of_ = nullptr;
  EventPtr position_;
};

}  // namespace gxr::klpusher::internal
