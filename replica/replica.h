#pragma once
// Replica: drives one replica of one source instance.
//
// It owns the current consumer (made by a ConsumerFactory that the caller
// owns), fetches a snapshot or follows the change stream from a vclock with
// a bounded number of connection attempts, keeps the running vclock, drops
// rows that the vclock already covers and hands every other row as a Record
// to the caller's Applier, on the caller's own thread, in stream order. Rows
// come from the consumer's reader in batches (those read together); after
// each batch, and before the call returns, the applier is flushed.
//
// Attempts: reconnectAttempts + 1 in all, reconnectSleep apart (a wait on
// the caller's context). A failure before the request has started (dial,
// JOIN before subscribing, request write, first reply) drops the consumer,
// so the next attempt dials anew; once the request has started, its end is
// the end of the call, whatever the outcome. After a stream the consumer is
// kept, so the next call's first attempt reuses that connection.
//
// A registered (non-anonymous) replica JOINs the source before its first
// snapshot or subscription on a connection; an anonymous one never does.
//
// Cancellation: the end of the caller's context ends the call promptly; the
// consumer's reader task has ended by the time the call returns.
//
// Thread-safety: not safe for concurrent calls; one FetchSnapshot or
// Subscribe at a time. The factory must outlive the Replica (its owner
// closes it).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/shared_string.h"
#include "log/kv.h"
#include "replica/consumer.h"
#include "replica/record.h"
#include "replica/vclock.h"

namespace gxr::replica {

struct ReplicaOpts {
  bool Anonymous = false;          // follow without registering (no JOIN)
  std::string UUID;                // the UUID this replica uses towards the source
  std::string ReplicasetUUID;      // the source replicaset
  uint64_t ReconnectAttempts = 0;  // extra attempts after the first
  Duration ReconnectSleep{};       // pause between attempts
  log::KvLogger Logger;            // debug lines; default: none
  Duration ReplicationTimeout{};   // acknowledgement period; zero: the consumer's 1 s
};

// The vclock reached by a call and the error that ended it.
struct StreamResult {
  replica::Vclock Vclock;
  gxr::Status Status;
  // Only for a Subscribe refused because its vclock has more components
  // than a Vclock holds: that vclock as it was given (Vclock is then
  // empty). Empty otherwise.
  std::vector<uint64_t> Unfollowable;
  bool ok() const { return Status.ok(); }
  // The vclock of the result as a list: Unfollowable when set, otherwise
  // Vclock's components.
  std::vector<uint64_t> Components() const {
    return Unfollowable.empty() ? Vclock.ToVector() : Unfollowable;
  }
};

class Replica {
 public:
  // `factories` must hold exactly one non-null factory ("replicaset must
  // contain a single valid factory"); UUID ("opts.UUID must exist") and
  // ReplicasetUUID ("opts.ReplicasetUUID must exist") must be set. Creates
  // the first consumer at once (a dial; its error is returned as it is).
  static Result<std::unique_ptr<Replica>> NewReplica(const std::vector<ConsumerFactory*>& factories,
                                                     ReplicaOpts opts);
  ~Replica();
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  bool Anonymous() const { return anonymous_; }

  // Fetches a snapshot (FETCH_SNAPSHOT, or JOIN for a registered replica)
  // and applies every row up to its end mark. Returns the source's vclock
  // raised by the rows.
  StreamResult FetchSnapshot(const Context& ctx, Applier& applier);

  // Follows the change stream from `vclock` (component 0 first; at most 32
  // components; empty: "vclock must exist"). Returns only when the
  // subscription ends, always with an error, and the vclock reached. A
  // vclock of more than 32 components fails with "vclock id 32 > cap(32)"
  // before any attempt and comes back as given (StreamResult::Unfollowable).
  StreamResult Subscribe(const Context& ctx, Applier& applier, std::span<const uint64_t> vclock);
  StreamResult Subscribe(const Context& ctx, Applier& applier, const Vclock& vclock) {
    return Subscribe(ctx, applier, vclock.Components());
  }

  // True when a registered replica counts as joined on its connection.
  bool JoinedForTest() const { return joined_; }

 private:
  class HandOff;
  using RowStep = std::function<Status(Packet&)>;

  Replica(ConsumerFactory* factory, ReplicaOpts opts);
  // What one attempt of a request came to: its status, and whether the
  // request had started (its first reply was read) before it ended.
  struct Attempt {
    gxr::Status status;
    bool started = false;
  };
  Status Wait(const Context& ctx, uint64_t attempt);
  Status Reconnect(const Context& ctx);
  // The attempt loop of both operations: up to reconnect_attempts_ + 1
  // times, wait (Wait), make sure of a consumer (Reconnect) and run
  // `attempt`, which uses consumer_. A request that failed before it
  // started drops the consumer and the next attempt follows; one that
  // started ends the loop with its status. Returns the last error (or the
  // context's), Ok when the started request ended well.
  Status RunAttempts(const Context& ctx, const std::function<Attempt()>& attempt);
  // Takes the packets of the running request until its last one; every
  // row goes through `step`. Ends the request on every way out.
  // After each batch of packets, and on the way out, `applier` is flushed.
  Status Process(const Context& ctx, CancelSource& request, HandOff& handoff, const RowStep& step,
                 Applier& applier);
  Status JoinAndSkip(const Context& ctx);
  Result<bool> UpdateVclock(Vclock& running, const Header& header);
  Result<Record> MakeRecord(const Vclock& running, Packet& packet);

  const bool anonymous_;
  // Shared with every record: copying them into one costs no allocation.
  const SharedString uuid_;
  const SharedString replicaset_uuid_;
  const uint64_t reconnect_attempts_;
  const Duration reconnect_sleep_;
  const Duration replication_timeout_;
  const log::KvLogger logger_;
  ConsumerFactory* const factory_;
  std::unique_ptr<Consumer> consumer_;  // the current consumer, or null
  bool joined_ = false;
};

}  // namespace gxr::replica
