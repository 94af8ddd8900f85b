#pragma once
// ReplicasetCDC: follows one source replicaset through one of its instances
// at a time and hands every row to the caller as a change event.
//
// NewReplicasetStreamer takes the addresses of instances of one replicaset
// and, for each, opens a connector connection (to read the instance's
// replicaset and instance UUIDs and its schema) and a replica driver with
// its own replication connection; all instances must report the same
// replicaset. GetEvents streams change events from a vclock to the caller's
// applier (fetching a snapshot first when no vclock is given) and moves to
// the next instance, in address order and wrapping around, when a
// subscription's connection ends between frames; on a write-ahead-log gap it
// fails with an XLogGapError, or with ForceSubscribe fetches a snapshot and
// goes on. GetSnapshot streams a full snapshot; GetSchema gives a deep copy
// of the source schema; GetOldestVClock reads the oldest position the
// current instance's log still holds.
//
// A position the log no longer holds: a source accepts a subscription from
// it and then sends nothing, reporting no error. A caller checks the
// position it starts from against GetOldestVClock (PositionBehind); GetEvents
// checks the position reached before it resumes on its own after an end of
// stream, and ends with a PositionNotHeldError when it is behind.
//
// Threads: the streamer starts none of its own. The driver's consumer runs
// a reader and an acknowledgement thread per request; every event reaches
// the applier on the thread that called GetEvents or GetSnapshot, in stream
// order.
//
// Thread-safety: one streaming call (GetEvents or GetSnapshot) at a time.
// GetHost, GetReplicasetUUID, GetCurrentInstanceUUID and GetSchema may be
// called from any thread at any time; GetOldestVClock from any thread, but
// not while or after Close runs (it is no streaming call that Close waits
// for). Close may be called from another thread while a streaming call
// runs: it ends that call (which then returns an error saying the streamer
// is closed), releases every connection and returns only once the call has
// returned, so the owner may destroy the streamer as soon as Close returns.
// Close must not be called from the applier of a running call (it would
// wait for that call).
//
// Ownership: the streamer owns its nodes (connections, factories, drivers)
// and releases them in Close and in its destructor. Events handed to the
// applier may outlive the streamer (their space schemas keep what they
// use alive).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/gate.h"
#include "base/result.h"
#include "connector/connection.h"
#include "log/kv.h"
#include "sdk/applier.h"
#include "sdk/event.h"
#include "sdk/internal/node.h"
#include "sdk/options.h"
#include "sdk/schema.h"

namespace gxr::sdk {

// A source replicaset seen through a list of its instances.
class ReplicasetStreamer {
 public:
  virtual ~ReplicasetStreamer() = default;
  // Streams events from just after `vclock` (nullopt: from a snapshot,
  // whose events come first) until the stream ends for good. Returns Ok
  // when `ctx` was cancelled, otherwise the error that ended it.
  virtual Status GetEvents(const Context& ctx, const std::optional<VClock>& vclock,
                           ReplicasetApplier& applier) = 0;
  // The current instance's address.
  virtual std::string GetHost() const = 0;
  virtual std::string GetReplicasetUUID() const = 0;
  // A deep copy of the current instance's schema.
  virtual sdk::Schema GetSchema() const = 0;
  // Streams a full snapshot of the current instance (events with IsSnap)
  // and returns its vclock.
  virtual Result<VClock> GetSnapshot(const Context& ctx, ReplicasetApplier& applier) = 0;
  // The oldest position the current instance's log still holds (the vclock
  // of its garbage collector, component 0 first); nullopt when the
  // instance reports none. Blocks for one request, at most until `ctx`
  // ends.
  virtual Result<std::optional<VClock>> GetOldestVClock(const Context& ctx) const = 0;
};

// True when a stream from `position` needs rows that an instance whose
// oldest kept position is `oldest` no longer holds: `position` is below
// `oldest` in some component other than 0 (the instance's local one). A
// component absent from either counts as 0.
bool PositionBehind(const VClock& position, const VClock& oldest);

// A stream that cannot go on: the instance no longer holds the position it
// would resume from. Errors carrying it have the code kOutOfRange.
class PositionNotHeldError final : public ErrorDetail {
 public:
  PositionNotHeldError(VClock requested, VClock oldest)
      : requested(std::move(requested)), oldest(std::move(oldest)) {}
  // "the instance no longer holds the position <requested>: its oldest kept
  // position is <oldest>"
  std::string Text() const override;

  const VClock requested;
  const VClock oldest;
};

class ReplicasetCDC final : public ReplicasetStreamer {
 public:
  // Opens the connections of every address in order (see the top comment).
  // Errors: "korvel.Connect(<addr>): ...", "conn.Ping(<addr>): ...", "can't
  // read replicasetUUID from korvel: ...", "got instances from different
  // replicasets: <uuid> and <uuid>", "can't read instanceUUID from korvel:
  // ...", "replica.NewReplica(<anonymous>): ..."; an empty list fails with
  // "no instance addresses". On failure every connection this call opened is
  // closed before it returns.
  static Result<std::unique_ptr<ReplicasetCDC>> NewReplicasetStreamer(
      const std::vector<std::string>& addresses, Options options);

  // Close(), ignoring its error.
  ~ReplicasetCDC() override;
  ReplicasetCDC(const ReplicasetCDC&) = delete;
  ReplicasetCDC& operator=(const ReplicasetCDC&) = delete;

  // Blocks while streaming. Without a vclock a snapshot runs first ("nil
  // vclock fetching snapshot: ..." on failure). The end of a subscription's
  // connection between frames resumes on the next instance from the vclock
  // reached (logged, not returned). An xlog gap gives an XLogGapError, or
  // with ForceSubscribe a snapshot ("error trying get snapshot in force
  // subscribe: ..." on failure) and streaming from its vclock on the next
  // instance. The applier's error, network errors (dial, read, write, I/O
  // deadline, an end inside a frame) and server errors are returned.
  // Before it resumes after an end of stream, it reads the oldest kept
  // position of the instance it resumes on: a failed read ends the call with
  // that error, a position reached that is behind it with a
  // PositionNotHeldError (kOutOfRange).
  Status GetEvents(const Context& ctx, const std::optional<VClock>& vclock,
                   ReplicasetApplier& applier) override;
  std::string GetHost() const override;
  std::string GetReplicasetUUID() const override { return replicaset_uuid_; }
  sdk::Schema GetSchema() const override;
  // Errors: "Replica.FetchSnapshot(<replicaset uuid>): <error text>".
  Result<VClock> GetSnapshot(const Context& ctx, ReplicasetApplier& applier) override;
  // Evaluates kOldestVClockExpression on the current instance's client
  // connection, within `ctx` and at most the I/O timeout (10 s). The answer
  // is a map {replica id: LSN} or an array of the LSNs of ids 1..n (nil
  // for an id without one); ids above 31 are refused. Errors: "can't read
  // the oldest kept position from korvel: ...".
  Result<std::optional<VClock>> GetOldestVClock(const Context& ctx) const override;

  std::string GetCurrentInstanceUUID() const;

  // Refuses new streaming calls, cancels the running ones, closes every
  // node (KLNode::close: its replication connection and its connector
  // connection, without waiting for answers) and then waits until the
  // running calls have returned. Every node is closed even when one fails;
  // the first failure is returned as "cant close connection to node:
  // <addr>". Later calls wait for the running calls too and return Ok.
  // Returns within a bounded time whatever the instances do (it waits for
  // no answer), once a running applier call has returned; must not be
  // called from an applier (see the top comment).
  Status Close();

  // Moves to the next instance (wrapping around).
  void switchCurrentNode();

  const KLNode& CurrentNodeForTest() const { return current(); }
  // Replaces the closing of each node in Close (which otherwise calls
  // KLNode::close).
  void SetNodeCloserForTest(std::function<Status(KLNode&)> closer) {
    std::lock_guard lock(mu_);
    closer_ = std::move(closer);
  }

 private:
  ReplicasetCDC() = default;
  const KLNode& current() const;
  // A streaming call's child context, registered so that Close can end it.
  class CallScope;
  Result<VClock> Snapshot(const Context& ctx, ReplicasetApplier& applier);
  Status GetEventsImpl(const Context& ctx, const std::optional<VClock>& vclock,
                       ReplicasetApplier& applier);
  // Ok when the current instance still holds `position` (or reports no
  // oldest position); otherwise the read's error or a PositionNotHeldError.
  Status CheckHeld(const Context& ctx, const VClock& position) const;

  std::string replicaset_uuid_;
  std::vector<std::string> instance_uuids_;  // in address order
  std::map<std::string, std::unique_ptr<KLNode>> nodes_;  // by instance UUID
  bool force_subscribe_ = false;
  Duration io_timeout_{};  // bounds the reads of the oldest kept position
  log::KvLogger logger_;  // with "replicaset_uuid"
  // Read by the accessors from any thread; moved only by the streaming
  // call.
  std::atomic<size_t> current_instance_index_{0};

  std::mutex mu_;
  bool closed_ = false;                       // guarded by mu_; set before calls_gate_ closes
  std::set<const CancelSource*> calls_;       // guarded by mu_: running streaming calls
  std::function<Status(KLNode&)> closer_;     // guarded by mu_
  // Every streaming call is inside it (CallScope) until it has returned;
  // Close closes it last and waits there.
  Gate calls_gate_;
};

// Evaluates `expression` (no arguments) and returns its first result as
// text; no result gives "". Errors: "conn.Eval(<expression>): ...", "can't
// convert <value> to string".
Result<std::string> getEvalString(korvel::Connection& connection, const std::string& expression);

// The code that the streamer evaluates on each instance.
// The replicaset UUID, from the instance's replicaset information when it
// has one, and from its cluster information otherwise.
extern const char* const kReplicasetUUIDExpression;
extern const char* const kInstanceUUIDExpression;  // "return box.info.uuid"
// The oldest position the instance's log still holds: the vclock of its
// garbage collector (box.info.gc().vclock), nil from a server without one.
extern const char* const kOldestVClockExpression;

}  // namespace gxr::sdk
