#pragma once
// Writer: applies the change events of the gateway to one destination
// replicaset, through a connection to its master storage.
//
// The pusher makes one Writer per destination replicaset and feeds it a
// queue of wire events. The writer's worker thread collects the events of
// each source transaction into a unit of a server-side transaction (a chunk,
// see query/query.h); a transaction ends on its commit event, or on a commit
// marker (a NOP with the transaction's TSN, IsCommit and final vclock, which
// the pusher sends to every other writer that received part of it). Each
// unit stores its source replicaset's position in the state space
// `_cdc_state` in the same server-side transaction and applies nothing when
// the stored position already covers it. So a retried commit whose reply
// was lost, the recommit of a recovered writer and a restart from an older
// position never apply anything twice.
//
// Group commit: the worker takes what waits in its queue in one go, and the
// whole transactions among it are applied by one evaluation (a group,
// internal/group.h), all or nothing, up to `commit_group_size` events; a
// transaction larger than that commits alone, never split. The worker never
// waits to fill a group: when nothing more waits, what it holds commits at
// once. A transaction joins a group that holds others only when all of it
// is at hand, so a group is committed at transaction boundaries.
//
// Rows are applied with the bytes the source stored (the event's new
// tuple, key and update operands), through the server's C functions; a
// destination space whose format places fields differently gets its
// tuples rebuilt from the fields' bytes by name (schema/transformer.h).
//
// State space `_cdc_state` (on every destination storage): format [uuid
// string, vclock array nullable], primary index `uuid`. One record per
// source replicaset: [uuid, vclock of its last applied transaction]. While
// a snapshot load runs the record is [uuid, nil] ("load unfinished", a
// mark): stored before the load's first row, and by a wipe before its first
// truncate; the snapshot's closing NOP stores the snapshot's vclock.
//
// A source transaction of VCLOCK events only (rows the source took from a
// destination) writes nothing: its commit event moves the source's position
// as a position-only NOP does.
//
// Events without a TSN are transactions of their own, with two exceptions:
// position-only NOPs of a source that the group holds nothing of are
// coalesced and their positions stored at most once a second (or after many
// of them): a worker whose queue ran empty waits no longer than until they
// are due, so the last position of a stream that went quiet is stored
// within about a second, also when an earlier try to store it failed; and
// the snapshot rows of a source in one group share one unit, which the
// snapshot's closing NOP (joining the group) guards, so a closing NOP
// guards only its own source's rows. A closed queue stores the positions
// before the worker ends; when that fails, LeftWork says so and the
// pusher's drained stop does not count the writer as drained.
//
// An event that cannot be written, and an event of another transaction
// while one is open, end the process with a fatal entry that names the
// transaction (source replicaset, TSN, first and last LSN taken).
//
// A commit that fails every retry stops the worker and puts the writer's
// destination replicaset UUID on the recover queue; the pending group (and
// the events taken from the queue but not processed yet) stay with the
// writer and RecoverWriter hands them to the replacement, which commits the
// same group first. A transaction that fails inside a group leaves nothing
// of the group.
//
// Signatures: per source replicaset, the sum of the vclock of the last
// event seen (internal/signatures.h); "Signature mismatch" means an event
// was lost or came twice.
//
// Files: worker.cc (the queue and the worker: intake, grouping, commit
// steps, positions), group.cc (the pending evaluation), translate.cc (an
// event's change as chunk operations), signatures.cc (the check), writer.cc
// (making writers and the storage's state space).
//
// Threads: Start runs one worker thread, owned and joined by the writer
// (Stop, WaitUntilStopped or the destructor). Only the worker touches the
// pending group, the events in hand, the signatures' writes and the
// coalesced positions while it runs. GetWriterState, RecordedSources,
// Rebootstrap, MarkLoadStarted and TruncateSpace run on the caller's thread
// over the same (thread-safe) connection, touching none of the worker's
// state; the last three may run while the worker waits for events, not while it processes
// them. Each of their evaluations gives up after Options::control_timeout
// ("the storage of replicaset <uuid> did not answer within <n> ms",
// kDeadlineExceeded) or when the writer's context ends.
// Signature is safe from any thread. Setters are called before Start.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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
#include "src/internal/retry/retry.h"
#include "src/pkg/klpusher/schema/transformer.h"
#include "src/pkg/klpusher/writer/internal/group.h"
#include "src/pkg/klpusher/writer/internal/signatures.h"
#include "src/pkg/klpusher/writer/query/query.h"
#include "src/proto/gateway.pb.h"

namespace gxr::klpusher::writer {

namespace internal {
class EventTranslator;
}  // namespace internal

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

// Events per evaluation by default (`commit_group_size`).
inline constexpr size_t kDefaultCommitGroupSize = 512;
// How long a storage may take to answer a request of the control path (a
// read of the positions, a mark, a truncate of a wipe) by default.
inline constexpr Duration kDefaultControlTimeout = std::chrono::seconds(30);

// How a writer commits.
struct Options {
  // The rule of commit retries (and of the position stores).
  retry::Options retry = retry::Options::FromMillis(0, 0, 1);
  // Events per evaluation at most (0 counts as 1): the whole transactions
  // waiting in the queue are applied together up to this many events, and
  // so are snapshot rows. A larger transaction commits alone.
  size_t commit_group_size = kDefaultCommitGroupSize;
  // Bound of each request of the control path (GetWriterState,
  // RecordedSources, MarkLoadStarted, Rebootstrap, TruncateSpace): a storage
  // that stops answering fails it instead of holding the start, and the
  // control requests that wait for it, for ever. Commits have no such bound.
  Duration control_timeout = kDefaultControlTimeout;
};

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
  Writer& SetOptions(Options options);
  const Options& GetOptions() const { return options_; }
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
  // The source replicasets that the state space holds a record of (a
  // position or a load mark), the empty UUID's left out, in key order.
  // Blocks on one evaluation.
  Result<std::vector<std::string>> RecordedSources();
  // Wipes the storage as one marked step: first, in one evaluation, every
  // record of the state space (but the empty UUID's) and one for each of
  // `uuids` becomes the mark [uuid, nil] ("load unfinished"); then every
  // destination space with an id of 512 or more is emptied, one evaluation
  // each. The marks stay: however the wipe is cut, this storage holds no
  // position, and only the snapshots' closing NOPs store them again.
  // Clears skipSnapshot. Returns the first error.
  Status Rebootstrap(const std::vector<std::string>& uuids);
  // Stores the record [uuid, nil] ("load unfinished") of each of `uuids` in
  // one evaluation.
  Status MarkLoadStarted(const std::vector<std::string>& uuids);
  // Truncates `name` and stores the record ["", []] in one evaluation.
  Status TruncateSpace(const std::string& name);
  // A copy of the signatures (source replicaset UUID -> running sum of the
  // vclock components of its last event).
  std::map<std::string, uint64_t> Signature() const;

  // Builds and evaluates the pending group once; drops it on success.
  // Nothing pending: succeeds without evaluating.
  Status Commit();

  // Append one change of `ev` to the pending group, in the unit of its
  // transaction (internal/group.h). Replace and Insert are the same.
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

  // What a worker left for a next writer: a group to commit again (and
  // perhaps events in hand), or positions it could not store.
  struct Unfinished {
    // The same for the same work across the writers that recovery makes
    // (one pending group, or one set of unstored positions); a different
    // key once that work was done. Empty: nothing is left.
    std::string key;
    // For logs and fatal messages: the source replicaset, TSN, vclock and
    // spaces of each transaction of the group, or the positions.
    std::string what;
  };
  // After the worker ended (a failed commit stops it; a closed queue whose
  // last positions could not be stored ends it): what it left undone.
  Unfinished LeftWork() const;

  // The pending group's chunk text; empty when none (tests, logs).
  std::string PendingForTest() const;

 private:
  Writer(const Context& ctx, std::shared_ptr<korvel::Connector> conn, SchemaMap source_schema,
         SchemaMap dest_schema);

  // worker.cc
  void Work(const Context& ctx, std::shared_ptr<EventQueue> events);
  // Moves what waits in `events` (at most a group's size) to the events in
  // hand without blocking; `now` is a context that has ended.
  void TakeWaiting(EventQueue& events, const Context& now);
  // Of the transaction that `ev` starts, the events at hand (`ev` and the
  // events in hand after it) when all of them are and they number at most
  // `room`; 0 otherwise.
  size_t WholeAtHand(const gxr::Event& ev, size_t room) const;
  void ProcessEvent(EventPtr ev);
  Status WriteEvent(const gxr::Event& ev);
  // Moves the source's position to that of `ev`, which ends no transaction
  // here: coalesced, or in the group when it holds the source.
  Status MovePosition(const gxr::Event& ev);
  // Logs the fatal entry of an event that could not be written, naming its
  // transaction, and ends the process.
  [[noreturn]] void FailedToWrite(const gxr::Event& ev, const Error& error);
  // Commits the group once it holds `commit_group_size` events and no open
  // transaction.
  void CommitIfFull();
  void CommitStep();
  Status FlushPositions();
  void StopWorker(bool wait);
  // Evaluates `qb` (something) once as a request of the control path,
  // bounded by control_timeout and ctx_; ControlWrite for a write whose
  // answer is not needed.
  Result<std::shared_ptr<const korvel::Response>> ControlEval(const query::Builder& qb);
  Status ControlWrite(const query::Builder& qb);
  // The position record of `ev` in the unit `qb` has selected.
  Status AddPosition(const gxr::Event& ev, query::Builder& qb);
  // Adds the operations of `ev` (made by `translate`) to the pending group
  // and moves its source's position.
  using TranslateFn = Status (internal::EventTranslator::*)(const gxr::Event&, query::Builder&) const;
  Status Apply(const gxr::Event& ev, TranslateFn translate);
  // A source replicaset's metrics, looked up once (their labels cost
  // allocations every time).
  struct SourceMetrics {
    prometheus::Counter* writes;
    std::vector<prometheus::Gauge*> vclock;  // by component
  };
  SourceMetrics& MetricsOf(const std::string& source);

  Context ctx_;
  std::shared_ptr<RecoverQueue> recoverChan_;
  std::shared_ptr<korvel::Connector> conn_;
  std::string instanceUUID_;
  std::string replicasetUUID_;
  bool skipSnapshot_ = true;
  log::Logger base_logger_;
  log::Logger logger_;
  const metrics::Metrics* metrics_;
  SchemaMap sourceSchema_;
  SchemaMap destSchema_;
  std::shared_ptr<const schema::Transformer> schemaTransformer_;
  Options options_;
  internal::Signatures signatures_;

  // The worker's state (worker thread only while it runs; carried to the
  // writer that recovery makes).
  internal::Group group_;  // the pending evaluation
  bool recommit_ = false;  // the last commit of group_ failed
  // Events taken from the queue and not processed yet: from next_ on.
  std::vector<EventPtr> in_hand_;
  size_t next_ = 0;
  std::map<std::string, SourceMetrics> source_metrics_;  // worker thread only
  // Coalesced positions of NOPs outside transactions, by source replicaset.
  std::map<std::string, sdk::VClock> nop_positions_;
  size_t nop_count_ = 0;
  TimePoint last_flush_{};  // when the coalesced positions were last stored
  // Counts complete stores of the coalesced positions: one key per set of
  // positions that failed to be stored.
  uint64_t flush_seq_ = 0;
  // The last store of the coalesced positions failed.
  bool flush_failed_ = false;

  std::unique_ptr<CancelSource> cancelWorker_;
  // The worker's context (a child of ctx_); governs commit retries. Set by
  // Start before the worker runs; background before.
  Context work_ctx_;
  Notification stopped_;
  bool started_ = false;
  std::jthread worker_;  // last: joined before the state it uses goes away
};

}  // namespace gxr::klpusher::writer
