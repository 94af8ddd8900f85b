#include "src/pkg/klpusher/writer/writer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "msgpack/decoder.h"
#include "msgpack/encoder.h"
#include "sdk/operation.h"
#include "src/internal/reporter/reporter.h"
#include "src/internal/retry/retry.h"
#include "src/internal/utils/event.h"
#include "src/internal/utils/vclock.h"
#include "src/proto/event_type.h"

namespace gxr::klpusher::writer {
namespace {

// Reads the instance's UUID and its replicaset's (older servers name the
// replicaset "cluster").
constexpr char kIdentifyCode[] =
    "local rs = box.info.replicaset if rs == nil then rs = box.info.cluster end "
    "return box.info.uuid, rs.uuid";

// Creates the state space named by the argument with its primary index,
// and sets its format every time (the index comes first: the format of an
// existing space is checked against its tuples through it).
constexpr char kCreateStateCode[] =
    "local name = ... "
    "local format = {{name = 'uuid', type = 'string'}, {name = 'vclock', type = 'array', is_nullable = true}} "
    "local s = box.schema.space.create(name, {if_not_exists = true, format = format}) "
    "s:create_index('uuid', {parts = {{1, 'string'}}, if_not_exists = true}) "
    "s:format(format) "
    "return s.id";

// Positions of NOPs outside transactions are stored when the queue runs
// empty, at most once per interval, or after this many of them when it
// never does.
constexpr size_t kMaxCoalescedNops = 1024;
constexpr Duration kPositionInterval = std::chrono::seconds(1);
// Snapshot rows per evaluation at most.
constexpr size_t kMaxSnapshotBatch = 512;

log::Logger DefaultLogger() {
  log::Settings s;
  s.level = log::Level::kDebug;
  s.encoding = log::Encoding::kConsole;
  s.sampling = false;
  Result<log::Logger> l = log::Build(s);
  return l.ok() ? std::move(l).value() : log::L();
}

std::vector<uint64_t> VClockOf(const gxr::Event& ev) { return {ev.vclock().begin(), ev.vclock().end()}; }

uint64_t SumOf(const gxr::Event& ev) {
  uint64_t sum = 0;
  for (uint64_t c : ev.vclock()) sum += c;  // wraps, as intended
  return sum;
}

Error Nil() { return Error(Code::kFailedPrecondition, "korvl connection is nil"); }

}  // namespace

Writer::Writer(const Context& ctx, std::shared_ptr<korvel::Connector> conn, SchemaMap source_schema,
               SchemaMap dest_schema)
    : ctx_(ctx),
      conn_(std::move(conn)),
      metrics_(&metrics::Get()),
      sourceSchema_(std::move(source_schema)),
      destSchema_(std::move(dest_schema)),
      schemaTransformer_(std::make_shared<schema::DefaultTransformer>()) {
}

std::unique_ptr<Writer> Writer::NewWriter(const Context& ctx, std::shared_ptr<korvel::Connector> conn,
                                          SchemaMap source_schema, SchemaMap dest_schema) {
  std::unique_ptr<Writer> w(new Writer(ctx, std::move(conn), std::move(source_schema), std::move(dest_schema)));
  w->base_logger_ = DefaultLogger();
  w->logger_ = w->base_logger_;
  return w;
}

std::unique_ptr<Writer> Writer::RecoverWriter(std::shared_ptr<korvel::Connector> conn, SchemaMap source_schema,
                                              SchemaMap dest_schema) {
  // The failed worker reports itself just before it ends; what it leaves
  // behind is taken over only once it has.
  WaitUntilStopped();
  std::unique_ptr<Writer> w(new Writer(ctx_, std::move(conn), std::move(source_schema), std::move(dest_schema)));
  w->recoverChan_ = recoverChan_;
  w->skipSnapshot_ = skipSnapshot_;
  w->qb_ = std::move(qb_);
  w->recommit_ = recommit_;
  w->loadMarked_ = loadMarked_;
  w->batchOpen_ = batchOpen_;
  w->carried_ = std::move(carried_);
  w->nopPositions_ = std::move(nopPositions_);
  w->nopCount_ = nopCount_;
  w->pendingInfo_ = pendingInfo_;
  w->flushSeq_ = flushSeq_;
  w->base_logger_ = base_logger_;
  w->logger_ = base_logger_;
  w->schemaTransformer_ = schemaTransformer_;
  w->startRetryDelay_ = startRetryDelay_;
  w->maxRetryDelay_ = maxRetryDelay_;
  w->retryAttempts_ = retryAttempts_;
  return w;
}

Writer::~Writer() {
  if (cancelWorker_) cancelWorker_->Cancel();
}

Writer& Writer::SetStartRetryDelay(uint64_t ms) {
  startRetryDelay_ = ms;
  return *this;
}
Writer& Writer::SetMaxRetryDelay(uint64_t ms) {
  maxRetryDelay_ = ms;
  return *this;
}
Writer& Writer::SetRetryAttempts(uint64_t attempts) {
  retryAttempts_ = attempts;
  return *this;
}
Writer& Writer::SetTransformer(std::shared_ptr<const schema::Transformer> transformer) {
  schemaTransformer_ = std::move(transformer);
  return *this;
}
Writer& Writer::SetRecoverChan(std::shared_ptr<RecoverQueue> recover) {
  recoverChan_ = std::move(recover);
  return *this;
}
Writer& Writer::SetLogger(const log::Logger& logger) {
  base_logger_ = logger;
  logger_ = replicasetUUID_.empty() ? logger : logger.Named(fmt::format("Writer({})", replicasetUUID_));
  return *this;
}

Status Writer::InitWriter() {
  if (!conn_) return Nil();
  GXR_ASSIGN_OR_RETURN(std::shared_ptr<const korvel::Response> ids, conn_->Eval(kIdentifyCode, korvel::Payload()));
  const auto& data = ids->data;
  if (data.empty() || !data[0].IsStr()) {
    return Error(Code::kDataLoss, "failed to convert instanceUUID to string");
  }
  if (data.size() < 2 || !data[1].IsStr()) {
    return Error(Code::kDataLoss, "failed to convert replicasetUUID to string");
  }
  instanceUUID_ = data[0].GetString();
  replicasetUUID_ = data[1].GetString();
  logger_ = base_logger_.Named(fmt::format("Writer({})", replicasetUUID_));

  logger_.Debug("Creating CDC State space...");
  auto created = conn_->Eval(kCreateStateCode, korvel::Payload({msgpack::Value(kStateSpace)}));
  if (!created.ok()) {
    logger_.Debug("Failed to create CDC State space", log::String("err", created.error().ToString()));
    return created.error();
  }
  return OkStatus();
}

void Writer::Start(std::shared_ptr<EventQueue> events) {
  logger_.Info("Starting worker...");
  cancelWorker_ = std::make_unique<CancelSource>(ctx_);
  workCtx_ = cancelWorker_->ctx();
  started_ = true;
  // Set before the thread runs, so that its final 0 cannot come first.
  metrics_->WriterStatus.WithLabelValues({replicasetUUID_}).Set(1);
  worker_ = std::jthread([this, events = std::move(events)] { Work(workCtx_, events); });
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

void Writer::Work(const Context& ctx, std::shared_ptr<EventQueue> events) {
  if (recommit_) CommitStep();
  // The event in hand when a failed writer stopped comes first.
  if (carried_ && !ctx.Done()) ProcessEvent(std::exchange(carried_, nullptr));
  while (!ctx.Done()) {
    std::optional<EventPtr> item = events->TryPop();
    if (!item) {
      // The queue ran empty: commit the open snapshot batch, and store the
      // coalesced positions when they are due. Positions still unstored
      // (not due yet, or the store failed) bound the wait: a stream that
      // went quiet sends nothing that would wake the worker, and its last
      // position must still be stored (one evaluation per interval at
      // most, not one per transaction of a slow stream).
      if (batchOpen_) CommitStep();
      if (!ctx.Done() && !nopPositions_.empty() && Clock::now() >= lastFlush_ + kPositionInterval) {
        (void)FlushPositions();
      }
      Context wait = ctx;
      std::optional<CancelSource> until;
      if (!nopPositions_.empty()) {
        until.emplace(ctx, lastFlush_ + kPositionInterval);
        wait = until->ctx();
      }
      PopResult<EventPtr> r = events->Pop(wait);
      if (r.cancelled() && !ctx.Done()) continue;  // the positions are due
      if (r.cancelled()) break;
      if (r.closed()) {
        logger_.Info("eventsChan closed for the worker");
        // A failure leaves the positions for LeftWork: a drained stop must
        // not count this storage as up to date.
        if (!nopPositions_.empty()) (void)FlushPositions();
        break;
      }
      item = std::move(r.item);
    }
    if (*item) ProcessEvent(std::move(*item));
  }
  // Snapshot rows still waiting in a batch are committed by the next writer
  // before anything else.
  if (batchOpen_) recommit_ = true;
  metrics_->WriterStatus.WithLabelValues({replicasetUUID_}).Set(0);
  logger_.Info("Worker successfully stopped");
  stopped_.Notify();
}

void Writer::CheckSignature(const gxr::Event& ev) {
  const uint64_t sum = SumOf(ev);
  const std::string& key = ev.replicasetuuid();
  const int64_t last_tsn = std::exchange(signatureTSN_[key], ev.hastsn() ? ev.tsn() : 0);
  std::lock_guard lock(sig_mu_);
  auto it = signatures_.find(key);
  if (it != signatures_.end() && it->second != 0 && !qb_) {
    const uint64_t stored = it->second;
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
                    log::String("ReplicasetUUID", replicasetUUID_), log::Any("VClock", VClockOf(ev)));
      reporter::R().Inc("SignatureMismatch");
    }
  }
  signatures_[key] = sum;
}

void Writer::NotePending(const gxr::Event& ev) {
  if (pendingInfo_.source.empty()) pendingInfo_.source = ev.replicasetuuid();
  if (ev.hastsn()) {
    pendingInfo_.hastsn = true;
    pendingInfo_.tsn = ev.tsn();
  }
  if (ev.vclock_size() > 0) pendingInfo_.vclock = VClockOf(ev);
  if (!ev.spacename().empty()) pendingInfo_.spaces.insert(ev.spacename());
}

void Writer::ProcessEvent(EventPtr evp) {
  const gxr::Event& ev = *evp;
  const bool snapshot_row = ev.issnap() && !ev.hastsn();
  const bool loose_nop = ev.eventtype() == gxr::NOP && !ev.hastsn();
  // An open snapshot batch ends before any other event (a NOP outside a
  // transaction joins it: that is how a snapshot's closing NOP commits it).
  if (batchOpen_ && !snapshot_row && !loose_nop) {
    CommitStep();
    if (recommit_) {
      carried_ = std::move(evp);
      return;
    }
  }
  if (qb_ && qb_->TSN() != ev.tsn()) {
    logger_.Fatal("Uncommitted transaction found", log::String("Transaction", PendingForTest()));
  }
  CheckSignature(ev);
  if (ev.eventtype() == gxr::VCLOCK) {
    // Nothing to write; but the last event of a transaction may be a VCLOCK
    // event, and then it commits what the transaction wrote here.
    if (qb_ && ev.iscommit()) {
      if (Status s = AddPosition(ev); !s.ok()) logger_.Fatal("Failed to write event", log::Err(s.error()));
      CommitStep();
    }
    return;
  }
  if (Status s = WriteEvent(ev); !s.ok()) logger_.Fatal("Failed to write event", log::Err(s.error()));
  if (qb_) NotePending(ev);
  const std::string& source = ev.replicasetuuid();
  for (int i = 0; i < ev.vclock_size(); ++i) {
    metrics_->VClock.WithLabelValues({source, std::to_string(i + 1)}).Set(static_cast<double>(ev.vclock(i)));
  }
  metrics_->WriterWritesTotal.WithLabelValues({source}).Increment();
  if (!qb_ || (ev.hastsn() && !ev.iscommit())) return;
  // Snapshot rows are idempotent replaces that store no position: they are
  // committed in batches instead of one evaluation each.
  if (snapshot_row && qb_->Size() < kMaxSnapshotBatch) {
    batchOpen_ = true;
    return;
  }
  CommitStep();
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
                  log::String("DestReplicasetUUID", replicasetUUID_), log::Any("VClock", VClockOf(ev)),
                  log::Int("LSN", ev.lsn()), log::Bool("HasTSN", ev.hastsn()), log::Int("TSN", ev.tsn()),
                  log::Bool("IsCommit", ev.iscommit()));
  }
  // A NOP that ends no pending transaction only moves a position: it is
  // kept and stored later with others instead of costing an evaluation.
  if (ev.eventtype() == gxr::NOP && !qb_) {
    if (ev.vclock_size() == 0) return OkStatus();
    nopPositions_[ev.replicasetuuid()] = VClockOf(ev);
    if (++nopCount_ >= kMaxCoalescedNops) (void)FlushPositions();
    return OkStatus();
  }
  GXR_RETURN_IF_ERROR(Pending().SetTSN(ev.tsn()));
  switch (ev.eventtype()) {
    case gxr::NOP: return Nop(ev);
    case gxr::INSERT:
    case gxr::REPLACE: return Replace(ev);
    case gxr::UPDATE: return Update(ev);
    case gxr::DELETE: return Delete(ev);
    case gxr::UPSERT: return Upsert(ev);
    case gxr::TRUNCATE: return Truncate(ev);
    default:
      logger_.Error("unknown event type", log::String("EventType", EventTypeName(ev.eventtype())));
      return OkStatus();
  }
}

query::Builder& Writer::Pending() {
  if (!qb_) {
    qb_ = query::NewBuilder();
    qb_->SetTxn();
    loadMarked_.clear();
    const uint64_t seq = pendingInfo_.seq + 1;
    pendingInfo_ = PendingInfo();
    pendingInfo_.seq = seq;
  }
  return *qb_;
}

query::Builder& Writer::Unit(const gxr::Event& ev) { return Pending().ForSource(ev.replicasetuuid()); }

Status Writer::AddPosition(const gxr::Event& ev) {
  const std::string& source = ev.replicasetuuid();
  if (ev.issnap()) {
    // Snapshot rows store no position: the record says a load runs until
    // the snapshot's closing NOP stores the snapshot's vclock.
    query::Builder& qb = Unit(ev);  // first: a new builder starts unmarked
    if (loadMarked_.insert(source).second) qb.AddStateRecord(kStateSpace, source, std::nullopt);
    return OkStatus();
  }
  // Without a position there is nothing to compare; the change is applied.
  if (ev.vclock_size() == 0) return OkStatus();
  Pending().SetPosition(kStateSpace, source, VClockOf(ev));
  // A NOP position of the same source kept from before is older.
  nopPositions_.erase(source);
  return OkStatus();
}

Result<std::pair<const schema::Space*, const schema::Space*>> Writer::Spaces(const std::string& name) const {
  auto src = sourceSchema_.find(name);
  auto dst = destSchema_.find(name);
  if (src == sourceSchema_.end() || dst == destSchema_.end()) {
    return Error(Code::kNotFound, fmt::format("space {} not found in schema", name));
  }
  return std::make_pair(&src->second, &dst->second);
}

Result<std::string> Writer::NewTuple(const gxr::Event& ev) const {
  GXR_ASSIGN_OR_RETURN(auto spaces, Spaces(ev.spacename()));
  if (ev.after().empty()) return Error(Code::kDataLoss, "event without a new tuple");
  Result<std::string> tuple = schemaTransformer_->Transform(ev.after(), *spaces.first, *spaces.second);
  if (!tuple.ok()) return Error::Wrap("decodeRawTuple", tuple.error());
  return tuple;
}

Result<std::string> Writer::Ops(const gxr::Event& ev) const {
  GXR_ASSIGN_OR_RETURN(auto spaces, Spaces(ev.spacename()));
  msgpack::Decoder dec(ev.updates());
  Result<std::vector<sdk::Operation>> decoded = sdk::DecodeOperations(dec);
  if (!decoded.ok()) return Error::Wrap("failed to decode updates", decoded.error());
  const int64_t base = static_cast<int64_t>(ev.updatebaseindex());
  query::UpdateOps ops;
  ops.reserve(decoded->size());
  for (sdk::Operation& op : *decoded) {
    query::UpdateOp o;
    o.op = std::move(op.Operator);
    if (op.FieldType != sdk::kFieldByNumber) {
      // A name (or a path) means the same in the destination's format.
      o.field = msgpack::Value(std::move(op.FieldString));
    } else {
      o.field = msgpack::Value::Int(schemaTransformer_->FieldNumber(op.FieldNumber, base, *spaces.first, *spaces.second));
    }
    auto encoded = [](int64_t n) {
      std::string b;
      msgpack::Encoder(b).WriteInt(n);
      return b;
    };
    if (op.PositionExist) o.operands.push_back(encoded(op.Position));
    if (op.OffsetExist) o.operands.push_back(encoded(op.Offset));
    if (op.ValueRaw.empty()) {
      // An operation that travelled without its bytes (an older gateway).
      std::string b;
      GXR_RETURN_IF_ERROR(msgpack::Encoder(b).WriteValue(op.Value));
      op.ValueRaw = std::move(b);
    }
    o.operands.push_back(std::move(op.ValueRaw));
    ops.push_back(std::move(o));
  }
  return query::EncodeUpdateOps(ops);
}

Status Writer::Replace(const gxr::Event& ev) {
  GXR_ASSIGN_OR_RETURN(std::string tuple, NewTuple(ev));
  Unit(ev).AddReplace(ev.spacename(), std::move(tuple));
  return AddPosition(ev);
}

Status Writer::Insert(const gxr::Event& ev) { return Replace(ev); }

Status Writer::Delete(const gxr::Event& ev) {
  if (auto spaces = Spaces(ev.spacename()); !spaces.ok()) return spaces.error();
  Unit(ev).AddDelete(ev.spacename(), ev.pk(), ev.deleteindex());
  return AddPosition(ev);
}

Status Writer::Update(const gxr::Event& ev) {
  GXR_ASSIGN_OR_RETURN(std::string ops, Ops(ev));
  Unit(ev).AddUpdate(ev.spacename(), ev.pk(), std::move(ops), ev.updatebaseindex());
  return AddPosition(ev);
}

Status Writer::Upsert(const gxr::Event& ev) {
  GXR_ASSIGN_OR_RETURN(std::string tuple, NewTuple(ev));
  GXR_ASSIGN_OR_RETURN(std::string ops, Ops(ev));
  Unit(ev).AddUpsert(ev.spacename(), std::move(tuple), std::move(ops), ev.updatebaseindex());
  return AddPosition(ev);
}

Status Writer::Truncate(const gxr::Event& ev) {
  // Refused before anything is committed: emptying a space of that name
  // that the copy does not own, or failing on one that does not exist,
  // would both be wrong.
  if (!destSchema_.contains(ev.spacename())) {
    return Error(Code::kFailedPrecondition,
                 fmt::format("truncate of space {} refused: not a replicated space of this destination",
                             ev.spacename()));
  }
  Unit(ev).AddTruncate(ev.spacename());
  return AddPosition(ev);
}

Status Writer::Nop(const gxr::Event& ev) { return AddPosition(ev); }

Status Writer::Commit() {
  if (!qb_) return OkStatus();
  std::optional<query::Query> q = qb_->Build();
  if (!q) {
    qb_.reset();
    batchOpen_ = false;
    return OkStatus();
  }
  Result<std::shared_ptr<const korvel::Response>> r = q->Execute(conn_.get());
  reporter::R().Inc("Committed");
  if (!r.ok()) return r.error();
  qb_.reset();
  batchOpen_ = false;
  return OkStatus();
}

void Writer::CommitStep() {
  if (recommit_) {
    logger_.Warn("Retrying to commit changes", log::String("ReplicasetUUID", replicasetUUID_));
  } else {
    logger_.Debug("Trying to commit changes", log::String("ReplicasetUUID", replicasetUUID_));
  }
  // Retries end when the worker is stopped, not only with the pusher.
  Status s = retry::Do(workCtx_, retry::Options::FromMillis(startRetryDelay_, maxRetryDelay_, retryAttempts_),
                       [this] { return Commit(); });
  if (!s.ok()) {
    logger_.Error("Failed to commit changes", log::Err(s.error()));
    recommit_ = true;
    // A stop asked for from outside is not a failure of the storage: the
    // transaction waits for the next writer without a recovery.
    if (workCtx_.Done()) return;
    StopWorker(false);
    if (recoverChan_) (void)recoverChan_->Push(ctx_, replicasetUUID_);
    return;
  }
  recommit_ = false;
  logger_.Debug("Changes committed", log::String("ReplicasetUUID", replicasetUUID_));
}

Status Writer::FlushPositions() {
  nopCount_ = 0;
  lastFlush_ = Clock::now();
  for (auto it = nopPositions_.begin(); it != nopPositions_.end();) {
    auto qb = query::NewBuilder();
    qb->SetTxn().SetPosition(kStateSpace, it->first, it->second);
    std::optional<query::Query> q = qb->Build();
    Status s = retry::Do(workCtx_, retry::Options::FromMillis(startRetryDelay_, maxRetryDelay_, retryAttempts_),
                         [&]() -> Status {
                           auto r = q->Execute(conn_.get());
                           if (!r.ok()) return r.error();
                           return OkStatus();
                         });
    if (!s.ok()) {
      // Kept for the next try: a position only, no data waits on it.
      logger_.Error("Failed to store position", log::Err(s.error()));
      flushFailed_ = true;
      return s;
    }
    it = nopPositions_.erase(it);
  }
  ++flushSeq_;
  flushFailed_ = false;
  return OkStatus();
}

Writer::Unfinished Writer::LeftWork() const {
  if (recommit_ || carried_ != nullptr) {
    const PendingInfo& p = pendingInfo_;
    return {fmt::format("transaction {}", p.seq),
            fmt::format("transaction of source replicaset {}, TSN {}, vclock [{}], space {}",
                        p.source.empty() ? "(none)" : p.source, p.hastsn ? std::to_string(p.tsn) : "(none)",
                        fmt::join(p.vclock, ", "), p.spaces.empty() ? "(none)" : fmt::format("{}", fmt::join(p.spaces, ", ")))};
  }
  if (flushFailed_ && !nopPositions_.empty()) {
    std::string what = "positions";
    for (const auto& [source, vclock] : nopPositions_) {
      what += fmt::format(" of source replicaset {} at vclock [{}]", source, fmt::join(vclock, ", "));
    }
    return {fmt::format("positions {}", flushSeq_), std::move(what)};
  }
  return {};
}

Result<std::vector<State>> Writer::GetWriterState(const std::vector<std::string>& uuids) {
  if (uuids.empty()) return Error(Code::kInvalidArgument, "uuids is empty");
  auto qb = query::NewBuilder();
  for (const std::string& uuid : uuids) qb->AddGet(kStateSpace, sdk::Tuple{msgpack::Value(uuid)}, 0);
  std::optional<query::Query> q = qb->Build();
  GXR_ASSIGN_OR_RETURN(std::shared_ptr<const korvel::Response> resp, q->Execute(conn_.get()));
  std::vector<State> out;
  if (resp->data.empty() || !resp->data[0].IsArray()) return out;
  for (const msgpack::Value& rec : resp->data[0].GetArray()) {
    if (!rec.IsArray()) return Error(Code::kDataLoss, "failed to convert state tuple to []interface{}");
    const auto& fields = rec.GetArray();
    if (fields.empty() || !fields[0].IsStr()) return Error(Code::kDataLoss, "failed to convert state uuid to string");
    State st;
    st.ReplicasetUUID = fields[0].GetString();
    st.VClock = sdk::VClock{};
    if (fields.size() < 2 || fields[1].IsNil()) {
      st.LoadUnfinished = true;
    } else if (fields[1].IsArray()) {
      for (const msgpack::Value& c : fields[1].GetArray()) {
        Result<uint64_t> n = utils::Num2uint64(c);
        if (!n.ok()) {
          logger_.Error("failed to extract cdc state: failed to convert lsn", log::Err(n.error()));
          st.VClock->clear();
          break;
        }
        st.VClock->push_back(*n);
      }
    } else {
      logger_.Error("failed to extract cdc state: Unknown vclock type",
                    log::String("type", std::to_string(static_cast<int>(fields[1].kind()))));
    }
    out.push_back(std::move(st));
  }
  return out;
}

Status Writer::Rebootstrap() {
  for (const auto& [name, space] : destSchema_) {
    if (space.Id < 512) continue;
    logger_.Infof("Truncating {} on {}", name, replicasetUUID_);
    GXR_RETURN_IF_ERROR(TruncateSpace(name));
  }
  logger_.Infof("Truncating {} on {}", kStateSpace, replicasetUUID_);
  GXR_RETURN_IF_ERROR(TruncateSpace(kStateSpace));
  skipSnapshot_ = false;
  return OkStatus();
}

Status Writer::MarkLoadStarted(const std::vector<std::string>& uuids) {
  if (uuids.empty()) return OkStatus();
  // A builder of its own, as for TruncateSpace.
  auto qb = query::NewBuilder();
  qb->SetTxn();
  for (const std::string& uuid : uuids) qb->AddStateRecord(kStateSpace, uuid, std::nullopt);
  Result<std::shared_ptr<const korvel::Response>> r = qb->Build()->Execute(conn_.get());
  if (!r.ok()) return r.error();
  return OkStatus();
}

Status Writer::TruncateSpace(const std::string& name) {
  // A builder of its own: the worker, waiting for events meanwhile, owns the
  // pending transaction.
  auto qb = query::NewBuilder();
  qb->SetTxn().AddTruncate(name).AddStateRecord(kStateSpace, "", sdk::VClock{});
  Result<std::shared_ptr<const korvel::Response>> r = qb->Build()->Execute(conn_.get());
  if (!r.ok()) return r.error();
  return OkStatus();
}

std::map<std::string, uint64_t> Writer::Signature() const {
  std::lock_guard lock(sig_mu_);
  return signatures_;
}

std::string Writer::PendingForTest() const {
  if (!qb_) return "";
  std::optional<query::Query> q = qb_->Build();
  return q ? q->String() : "";
}

}  // namespace gxr::klpusher::writer
