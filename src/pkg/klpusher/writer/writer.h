#pragma once
// Writer: applies the change events of the gateway to one destination
// replicaset, through a connection to its master storage.
//
// The pusher makes one Writer per destination replicaset and feeds it a
// queue of wire events. The writer's worker thread collects the events of
// one source transaction into one server-side transaction (a chunk, see
// query/query.h) and evaluates it when the transaction ends: on its commit
// event, or on a commit marker (a NOP with the pending transaction's TSN,
// IsCommit and the transaction's final vclock, which the pusher sends to
// every other writer that received part of the transaction). The chunk
// stores the source replicaset's position in the state space `_cdc_state`
// in the same server-side transaction and applies nothing when the stored
// position already covers the transaction. So a retried commit whose reply
// was lost, the recommit of a recovered writer and a restart from an older
// position never apply anything twice.
//
// Rows are applied with the bytes the source stored (the event's new
// tuple, key and update operands), through the server's C functions; a
// destination space whose format places fields differently gets its
// tuples rebuilt from the fields' bytes by name (schema/transformer.h).
//
// State space `_cdc_state` (on every destination storage): format [uuid
// string, vclock array nullable], primary index `uuid`. One record per
// source replicaset: [uuid, vclock of its last applied transaction]. While
// a snapshot load runs the record is [uuid, nil] ("load unfinished"); the
// snapshot's closing NOP stores the snapshot's vclock.
//
// Events without a TSN are transactions of their own, with two exceptions
// that save evaluations: position-only NOPs are coalesced and their
// positions stored at most once a second (or after many of them): a worker
// whose queue ran empty waits no longer than until they are due, so the
// last position of a stream that went quiet is stored within about a
// second, also when an earlier try to store it failed; and snapshot rows
// are committed in batches, ended by the queue running empty, a batch
// limit, the snapshot's closing NOP (which joins the batch) or any other
// event. A batch may hold rows of several source replicasets: each
// source's rows form a unit of their own in the chunk, guarded by that
// source's record (query.h), so a closing NOP guards only its own rows. A
// closed queue stores the positions before the worker ends; when that
// fails, LeftWork says so and the pusher's drained stop does not count the
// writer as drained.
//
// A commit that fails every retry stops the worker and puts the writer's
// destination replicaset UUID on the recover queue; the pending transaction
// stays with the writer and RecoverWriter hands it to the replacement,
// which commits it first.
//
// Signatures: per source replicaset, the sum of the vclock of the last
// event seen. A writer sees a source transaction whole, in part (its rows
// of a transaction spread over the destination replicasets) or only as its
// final position (a commit marker or a position NOP), so the check asks of
// the first event of a transaction that the position before that
// transaction is the one the writer saw last (a row's TSN and LSN tell
// how many rows of the transaction came before it); position marks only
// never go back. "Signature mismatch" then means an event was lost or came
// twice.
//
// Threads: Start runs one worker thread, owned and joined by the writer
// (Stop, WaitUntilStopped or the destructor). Only the worker touches the
// pending transaction, the signatures' writes and the coalesced positions
// while it runs. GetWriterState, Rebootstrap, MarkLoadStarted and TruncateSpace run on the
// caller's thread over the same (thread-safe) connection, touching none of
// the worker's state; Rebootstrap, MarkLoadStarted and TruncateSpace may run while the
// worker waits for events, not while it processes them. Signature
// is safe from any thread. Setters are called before Start.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/closable_queue.h"
#include "base/context.h"
#include "base/result.h"
#include "connector/connector.h"
#include "log/logger.h"
#include "sdk/event.h"
#include "src/pkg/klpusher/metrics/metrics.h"
#include "src/pkg/klpusher/schema/space.h"
#include "src/pkg/klpusher/schema/transformer.h"
#include "src/pkg/klpusher/writer/query/query.h"
#include "src/proto/gateway.pb.h"

namespace gxr::klpusher::writer {

// The name of the state space.
inline constexpr char kStateSpace[] = "_cdc_state";

// Space descriptions by space name.
using SchemaMap = std::map<std::string, schema::Space>;

// Events travel shared: the pusher may hand the same event (a commit
// marker, a NOP) to several writers.
using EventPtr = std::shared_ptr<const gxr::Event>;
using EventQueue = ClosableQueue<EventPtr>;
// Destination replicaset UUIDs of writers whose commit failed.
using RecoverQueue = ClosableQueue<std::string>;

// One source replicaset's stored position.
struct State {
  std::string ReplicasetUUID;
  // The stored vclock; nullopt only where no storage holds a record (the
  // pusher's merge), never in GetWriterState's answer.
  std::optional<sdk::VClock> VClock;
  // The record says a snapshot load into this storage has not finished
  // ([uuid, nil]); VClock is then empty. Streaming must not resume from it.
  bool LoadUnfinished = false;

  friend bool operator==(const State&, const State&) = default;
};

class Writer {
 public:
  // A writer on `conn` (shared with the pusher's storage handle) with
  // skipSnapshot set, one commit attempt and no retry delays, the default
  // transformer and a console logger at debug level on standard error.
  // `ctx` (copied) governs commit retries and is the parent of the
  // worker's context.
  static std::unique_ptr<Writer> NewWriter(const Context& ctx, std::shared_ptr<korvel::Connector> conn,
                                           SchemaMap source_schema, SchemaMap dest_schema);
  // Called on a failed (stopped) writer: a new writer on the new connection
  // and schemas that takes over the pending transaction, the recommit flag,
  // skipSnapshot, the recover queue, logger, transformer and retry settings.
  // UUIDs and signatures start empty; no worker runs. Waits for this
  // writer's worker to end first (it ends on its own after a failed commit).
  std::unique_ptr<Writer> RecoverWriter(std::shared_ptr<korvel::Connector> conn, SchemaMap source_schema,
                                        SchemaMap dest_schema);

  // Stops the worker (without draining) and joins it.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Setters return the writer; call them before Start.
  Writer& SetStartRetryDelay(uint64_t ms);
  Writer& SetMaxRetryDelay(uint64_t ms);
  Writer& SetRetryAttempts(uint64_t attempts);
  uint64_t GetStartRetryDelay() const { return startRetryDelay_; }
  uint64_t GetMaxRetryDelay() const { return maxRetryDelay_; }
  uint64_t GetRetryAttempts() const { return retryAttempts_; }
  // Shared: the pusher installs one transformer in all of its writers.
  Writer& SetTransformer(std::shared_ptr<const schema::Transformer> transformer);
  // Shared by all writers of a pusher (its failure handler reads it).
  Writer& SetRecoverChan(std::shared_ptr<RecoverQueue> recover);
  // Logs through a child of `logger` named "Writer(<destination replicaset
  // UUID>)" (named when InitWriter has read the UUID).
  Writer& SetLogger(const log::Logger& logger);

  // Reads the storage's instance and replicaset UUIDs, then creates the
  // state space (or sets its format) and its index. Blocks on two
  // evaluations; returns the first error.
  Status InitWriter();
  const std::string& InstanceUUID() const { return instanceUUID_; }
  const std::string& ReplicasetUUID() const { return replicasetUUID_; }

  // Starts the worker on `events` (shared with the pusher, which pushes and
  // closes it). The worker first commits a transaction left by a failed
  // writer, then processes events until the queue is closed and drained or
  // the writer is stopped. Call once.
  void Start(std::shared_ptr<EventQueue> events);
  // Cancels the worker (queued events stay queued) and waits for its end.
  void Stop();
  // Waits for the worker's end (the pusher closes the queue first to drain
  // it) and joins it. Returns at once when no worker was started. Called by
  // the writer's owner only (not from two threads at once).
  void WaitUntilStopped();

  // The stored positions of the source replicasets `uuids`, in the order
  // asked, absent ones left out. A record with a nil vclock gives
  // LoadUnfinished and an empty vclock. Blocks on one evaluation.
  Result<std::vector<State>> GetWriterState(const std::vector<std::string>& uuids);
  // Empties every destination space with an id of 512 or more, then the
  // state space, and clears skipSnapshot. Returns the first error.
  Status Rebootstrap();
  // Stores the record [uuid, nil] ("load unfinished") of each of `uuids` in
  // one evaluation.
  Status MarkLoadStarted(const std::vector<std::string>& uuids);
  // Truncates `name` and stores the record ["", []] in one evaluation.
  Status TruncateSpace(const std::string& name);
  // A copy of the signatures (source replicaset UUID -> running sum of the
  // vclock components of its last event).
  std::map<std::string, uint64_t> Signature() const;

  // Builds and evaluates the pending transaction once; drops it on success.
  // Nothing pending: succeeds without evaluating.
  Status Commit();

  // Append one change of `ev` to the pending transaction (made when there
  // is none). Replace and Insert are the same.
  Status Replace(const gxr::Event& ev);
  Status Insert(const gxr::Event& ev);
  Status Delete(const gxr::Event& ev);
  Status Update(const gxr::Event& ev);
  Status Upsert(const gxr::Event& ev);
  // Refuses, adding nothing, a space that the destination schema lacks:
  // "truncate of space <name> refused: not a replicated space of this
  // destination".
  Status Truncate(const gxr::Event& ev);
  // A NOP: moves the transaction's position only.
  Status Nop(const gxr::Event& ev);

  // What a worker left for a next writer: a transaction to commit again (and
  // perhaps an event in hand), or positions it could not store.
  struct Unfinished {
    // The same for the same work across the writers that recovery makes
    // (one pending transaction, or one set of unstored positions); a
    // different key once that work was done. Empty: nothing is left.
    std::string key;
    // For logs and fatal messages: the source replicaset, TSN, vclock and
    // spaces of the transaction, or the positions.
    std::string what;
  };
  // After the worker ended (a failed commit stops it; a closed queue whose
  // last positions could not be stored ends it): what it left undone.
  Unfinished LeftWork() const;

  // The pending transaction's chunk text; empty when none (tests, logs).
  std::string PendingForTest() const;

 private:
  Writer(const Context& ctx, std::shared_ptr<korvel::Connector> conn, SchemaMap source_schema,
         SchemaMap dest_schema);

  void Work(const Context& ctx, std::shared_ptr<EventQueue> events);
  void ProcessEvent(EventPtr ev);
  void CheckSignature(const gxr::Event& ev);
  // Records `ev` as part of the pending transaction (for LeftWork).
  void NotePending(const gxr::Event& ev);
  Status WriteEvent(const gxr::Event& ev);
  void CommitStep();
  Status FlushPositions();
  void StopWorker(bool wait);
  query::Builder& Pending();
  Status AddPosition(const gxr::Event& ev);
  Result<std::pair<const schema::Space*, const schema::Space*>> Spaces(const std::string& name) const;
  query::Builder& Unit(const gxr::Event& ev);
  // The event's new tuple (its bytes) in the destination's field order.
  Result<std::string> NewTuple(const gxr::Event& ev) const;
  // The event's update operations as the server's encoded list: operands
  // with the bytes the source wrote, field numbers in the destination's
  // order (counted from the event's index base).
  Result<std::string> Ops(const gxr::Event& ev) const;

  Context ctx_;
  std::shared_ptr<RecoverQueue> recoverChan_;
  std::shared_ptr<korvel::Connector> conn_;
  std::string instanceUUID_;
  std::string replicasetUUID_;
  bool skipSnapshot_ = true;
  std::unique_ptr<query::Builder> qb_;  // worker thread while it runs
  bool recommit_ = false;                // worker thread while it runs
  log::Logger base_logger_;
  log::Logger logger_;
  const metrics::Metrics* metrics_;
  SchemaMap sourceSchema_;
  SchemaMap destSchema_;
  std::shared_ptr<const schema::Transformer> schemaTransformer_;
  uint64_t startRetryDelay_ = 0;
  uint64_t maxRetryDelay_ = 0;
  uint64_t retryAttempts_ = 1;

  mutable std::mutex sig_mu_;
  std::map<std::string, uint64_t> signatures_;  // guarded by sig_mu_
  // Per source replicaset, the TSN of the last event the signature check
  // saw (0: none); worker thread only.
  std::map<std::string, int64_t> signatureTSN_;

  // Coalesced positions of NOPs outside transactions, by source replicaset
  // (worker thread only).
  std::map<std::string, sdk::VClock> nopPositions_;
  size_t nopCount_ = 0;
  TimePoint lastFlush_{};  // when the coalesced positions were last stored
  // What the pending transaction holds, for LeftWork (worker thread only;
  // carried to the writer that recovery makes, with the transaction).
  struct PendingInfo {
    uint64_t seq = 0;  // counts pending transactions: one key per transaction
    std::string source;
    bool hastsn = false;
    int64_t tsn = 0;
    sdk::VClock vclock;
    std::set<std::string> spaces;
  };
  PendingInfo pendingInfo_;
  // Counts complete stores of the coalesced positions: one key per set of
  // positions that failed to be stored.
  uint64_t flushSeq_ = 0;
  // The last store of the coalesced positions failed.
  bool flushFailed_ = false;
  // Source replicasets whose load the pending transaction already marks.
  std::set<std::string> loadMarked_;
  // The pending transaction is a batch of snapshot rows that more rows may
  // join (worker thread only).
  bool batchOpen_ = false;
  // The event that was in hand when committing the batch before it failed;
  // the next writer processes it first.
  EventPtr carried_;

  std::unique_ptr<CancelSource> cancelWorker_;
  // The worker's context (a child of ctx_); governs commit retries. Set by
  // Start before the worker runs; background before.
  Context workCtx_;
  Notification stopped_;
  bool started_ = false;
  std::jthread worker_;  // last: joined before the state it uses goes away
};

}  // namespace gxr::klpusher::writer
