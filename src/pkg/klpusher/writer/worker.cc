// The writer's worker: takes events from the queue, turns them into units
// of the pending group, and commits groups, with retries; the coalesced
// positions of NOPs outside transactions.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "src/pkg/klpusher/writer/writer.h"
#include "src/proto/event_type.h"

namespace gxr::klpusher::writer {
namespace {

// Positions of NOPs outside transactions are stored when the queue runs
// empty, at most once per interval, or after this many of them when it
// never does.
constexpr size_t kMaxCoalescedNops = 1024;
constexpr Duration kPositionInterval = std::chrono::seconds(1);

// An event, for messages.
std::string EventText(const gxr::Event& ev) {
  return fmt::format("{} of source replicaset {}, TSN {}, LSN {}", EventTypeName(ev.eventtype()), ev.replicasetuuid(),
                     ev.hastsn() ? std::to_string(ev.tsn()) : "(none)", ev.lsn());
}

}  // namespace

void Writer::Start(std::shared_ptr<EventQueue> events) {
  logger_.Info("Starting worker...");
  cancelWorker_ = std::make_unique<CancelSource>(ctx_);
  work_ctx_ = cancelWorker_->ctx();
  started_ = true;
  // Set before the thread runs, so that its final 0 cannot come first.
  metrics_->WriterStatus.WithLabelValues({replicasetUUID_}).Set(1);
  worker_ = std::jthread([this, events = std::move(events)] { Work(work_ctx_, events); });
  logger_.Info("Worker successfully started");
}

void Writer::StopWorker(bool wait) {
  logger_.Info("Stopping worker...");
  if (cancelWorker_) cancelWorker_->Cancel();
  if (wait) WaitUntilStopped();
}

void Writer::Stop() { StopWorker(true); }

void Writer::WaitUntilStopped() {
  if (!started_) return;
  stopped_.WaitForNotification();
  // The worker has nothing left to do once it notified; joining here makes
  // its end visible to the caller (and to TSan) without a second signal.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void Writer::TakeWaiting(EventQueue& events, const Context& now) {
  if (next_ == in_hand_.size()) {
    in_hand_.clear();
    next_ = 0;
  }
  // An ended context makes PopBatch take what is there and never wait.
  (void)events.PopBatch(now, in_hand_, std::max<size_t>(1, options_.commit_group_size));
}

void Writer::Work(const Context& ctx, std::shared_ptr<EventQueue> events) {
  // A group left by a failed writer commits first, as it was.
  if (recommit_) CommitStep();
  CancelSource ended;
  ended.Cancel();
  while (!ctx.Done()) {
    if (next_ == in_hand_.size()) TakeWaiting(*events, ended.ctx());
    if (next_ == in_hand_.size()) {
      // Nothing waits: the group is complete and commits now (a lone
      // transaction commits at once). A transaction still open waits for
      // the rest of its events.
      if (!group_.empty() && !group_.open()) CommitStep();
      if (ctx.Done()) break;
      // Store the coalesced positions when they are due. Positions still
      // unstored (not due yet, or the store failed) bound the wait: a
      // stream that went quiet sends nothing that would wake the worker,
      // and its last position must still be stored (one evaluation per
      // interval at most, not one per transaction of a slow stream).
      if (!nop_positions_.empty() && Clock::now() >= last_flush_ + kPositionInterval) {
        (void)FlushPositions();
      }
      Context wait = ctx;
      std::optional<CancelSource> until;
      if (!nop_positions_.empty()) {
        until.emplace(ctx, last_flush_ + kPositionInterval);
        wait = until->ctx();
      }
      const auto got = events->PopBatch(wait, in_hand_, std::max<size_t>(1, options_.commit_group_size));
      if (got == PopResult<EventPtr>::State::kCancelled && !ctx.Done()) continue;  // the positions are due
      if (got == PopResult<EventPtr>::State::kCancelled) break;
      if (got == PopResult<EventPtr>::State::kClosed) {
        logger_.Info("eventsChan closed for the worker");
        // A failure leaves the positions for LeftWork: a drained stop must
        // not count this storage as up to date.
        if (!nop_positions_.empty()) (void)FlushPositions();
        break;
      }
    }
    EventPtr ev = std::move(in_hand_[next_++]);
    if (ev) ProcessEvent(std::move(ev));
  }
  // Whole transactions still waiting in a group are committed by the next
  // writer before anything else; an open one goes on with the queue.
  if (!group_.empty() && !group_.open()) recommit_ = true;
  metrics_->WriterStatus.WithLabelValues({replicasetUUID_}).Set(0);
  logger_.Info("Worker successfully stopped");
  stopped_.Notify();
}

Writer::SourceMetrics& Writer::MetricsOf(const std::string& source) {
  auto it = source_metrics_.find(source);
  if (it == source_metrics_.end()) {
    it = source_metrics_.emplace(source, SourceMetrics{&metrics_->WriterWritesTotal.WithLabelValues({source}), {}})
             .first;
  }
  return it->second;
}

size_t Writer::WholeAtHand(const gxr::Event& ev, size_t room) const {
  if (room == 0) return 0;
  if (!ev.hastsn() || ev.iscommit()) return 1;
  size_t n = 1;
  for (size_t i = next_; i < in_hand_.size() && n < room; ++i) {
    const EventPtr& e = in_hand_[i];
    if (!e || !e->hastsn() || e->tsn() != ev.tsn()) return 0;
    ++n;
    if (e->iscommit()) return n;
  }
  return 0;
}

void Writer::ProcessEvent(EventPtr evp) {
  const gxr::Event& ev = *evp;
  // A group that holds whole transactions takes the next one only when all
  // of it is at hand and it fits; otherwise the group commits first. So a
  // group is never more than the limit (unless one transaction is), and a
  // transaction whose rest has not arrived holds nothing else back.
  if (!group_.empty() && !group_.open()) {
    const size_t limit = std::max<size_t>(1, options_.commit_group_size);
    const size_t room = limit > group_.events() ? limit - group_.events() : 0;
    if (WholeAtHand(ev, room) == 0) {
      CommitStep();
      if (recommit_) {
        // The next writer takes this event up again after the group.
        in_hand_[--next_] = std::move(evp);
        return;
      }
    }
  }
  if (group_.open() && group_.open_tsn() != ev.tsn()) {
    logger_.Fatal("Uncommitted transaction found", log::String("Transaction", group_.DescribeOpen()),
                  log::String("Event", EventText(ev)));
  }
  signatures_.Check(ev, group_.open(), replicasetUUID_);
  if (ev.eventtype() == gxr::VCLOCK) {
    // Nothing to write. The last event of a transaction may be a VCLOCK
    // event: it ends what the transaction wrote here, or, when it wrote
    // nothing here (all of it VCLOCK events), moves the source's position
    // as a NOP would.
    if (!ev.hastsn()) return;
    if (group_.open()) {
      query::Builder& qb = group_.UnitFor(ev);
      if (!ev.iscommit()) return;
      if (Status s = AddPosition(ev, qb); !s.ok()) FailedToWrite(ev, s.error());
      group_.Count();
      group_.CloseTransaction();
    } else if (ev.iscommit()) {
      if (Status s = MovePosition(ev); !s.ok()) FailedToWrite(ev, s.error());
    }
    CommitIfFull();
    return;
  }
  if (Status s = WriteEvent(ev); !s.ok()) FailedToWrite(ev, s.error());
  SourceMetrics& m = MetricsOf(ev.replicasetuuid());
  for (int i = 0; i < ev.vclock_size(); ++i) {
    if (static_cast<size_t>(i) == m.vclock.size()) {
      m.vclock.push_back(&metrics_->VClock.WithLabelValues({ev.replicasetuuid(), std::to_string(i + 1)}));
    }
    m.vclock[static_cast<size_t>(i)]->Set(static_cast<double>(ev.vclock(i)));
  }
  m.writes->Increment();
  if (group_.open() && ev.iscommit()) group_.CloseTransaction();
  CommitIfFull();
}

Status Writer::WriteEvent(const gxr::Event& ev) {
  if (ev.vclock_size() == 0 && skipSnapshot_) {
    logger_.Debug("Skipping event from snapshot", log::String("SpaceName", ev.spacename()),
                  log::String("EventType", EventTypeName(ev.eventtype())));
    return OkStatus();
  }
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("Trying to write an event", log::String("SpaceName", ev.spacename()),
                  log::String("EventType", EventTypeName(ev.eventtype())),
                  log::String("SourceReplicasetUUID", ev.replicasetuuid()),
                  log::String("DestReplicasetUUID", replicasetUUID_),
                  log::Any("VClock", std::vector<uint64_t>(ev.vclock().begin(), ev.vclock().end())),
                  log::Int("LSN", ev.lsn()), log::Bool("HasTSN", ev.hastsn()), log::Int("TSN", ev.tsn()),
                  log::Bool("IsCommit", ev.iscommit()));
  }
  if (ev.eventtype() == gxr::NOP && !ev.hastsn()) return MovePosition(ev);
  Status s = OkStatus();
  switch (ev.eventtype()) {
    case gxr::NOP: s = Nop(ev); break;
    case gxr::INSERT:
    case gxr::REPLACE: s = Replace(ev); break;
    case gxr::UPDATE: s = Update(ev); break;
    case gxr::DELETE: s = Delete(ev); break;
    case gxr::UPSERT: s = Upsert(ev); break;
    case gxr::TRUNCATE: s = Truncate(ev); break;
    default:
      logger_.Error("unknown event type", log::String("EventType", EventTypeName(ev.eventtype())));
      // Part of a transaction all the same: its commit still ends it.
      if (ev.hastsn()) (void)group_.UnitFor(ev);
      return OkStatus();
  }
  if (s.ok()) group_.Count();
  return s;
}

Status Writer::MovePosition(const gxr::Event& ev) {
  if (ev.vclock_size() == 0) return OkStatus();
  // Unless the group holds something of its source (whose older position
  // a store of its own must not overtake), the position is kept and stored
  // later with others instead of costing an evaluation.
  if (!group_.Holds(ev.replicasetuuid())) {
    nop_positions_[ev.replicasetuuid()].assign(ev.vclock().begin(), ev.vclock().end());
    if (++nop_count_ >= kMaxCoalescedNops) (void)FlushPositions();
    return OkStatus();
  }
  GXR_RETURN_IF_ERROR(AddPosition(ev, group_.PositionUnit(ev.replicasetuuid())));
  group_.Count();
  return OkStatus();
}

void Writer::FailedToWrite(const gxr::Event& ev, const Error& error) {
  // The transaction, not the chunk: its text is the same for every chunk.
  const std::string what = group_.open() ? group_.DescribeOpen() : EventText(ev);
  logger_.Fatal("Failed to write event", log::Err(error), log::String("Transaction", what));
}

void Writer::CommitIfFull() {
  if (!group_.empty() && !group_.open() && group_.events() >= std::max<size_t>(1, options_.commit_group_size)) {
    CommitStep();
  }
}

void Writer::CommitStep() {
  if (recommit_) {
    logger_.Warn("Retrying to commit changes", log::String("ReplicasetUUID", replicasetUUID_));
  } else {
    logger_.Debug("Trying to commit changes", log::String("ReplicasetUUID", replicasetUUID_));
  }
  // Retries end when the worker is stopped, not only with the pusher.
  Status s = retry::Do(work_ctx_, options_.retry, [this] { return Commit(); });
  if (!s.ok()) {
    logger_.Error("Failed to commit changes", log::Err(s.error()));
    recommit_ = true;
    // A stop asked for from outside is not a failure of the storage: the
    // group waits for the next writer without a recovery.
    if (work_ctx_.Done()) return;
    StopWorker(false);
    if (recoverChan_) (void)recoverChan_->Push(ctx_, replicasetUUID_);
    return;
  }
  recommit_ = false;
  logger_.Debug("Changes committed", log::String("ReplicasetUUID", replicasetUUID_));
}

Status Writer::FlushPositions() {
  nop_count_ = 0;
  last_flush_ = Clock::now();
  if (nop_positions_.empty()) return OkStatus();
  // One evaluation for all sources, each position guarded by its record.
  auto qb = query::NewBuilder();
  qb->SetTxn();
  for (const auto& [source, vclock] : nop_positions_) qb->BeginUnit(source).SetPosition(kStateSpace, source, vclock);
  std::optional<query::Query> q = qb->Build();
  Status s = retry::Do(work_ctx_, options_.retry, [&]() -> Status {
    auto r = q->Execute(conn_.get());
    if (!r.ok()) return r.error();
    return OkStatus();
  });
  if (!s.ok()) {
    // Kept for the next try: positions only, no data waits on them.
    logger_.Error("Failed to store position", log::Err(s.error()));
    flush_failed_ = true;
    return s;
  }
  nop_positions_.clear();
  ++flush_seq_;
  flush_failed_ = false;
  return OkStatus();
}

}  // namespace gxr::klpusher::writer
