/*
 * Builds writers and prepares a destination storage for them: NewWriter makes a fresh writer,
 * while RecoverWriter moves a stopped writer's pending group, unprocessed events and coalesced
 * positions into a new writer on a new connection. InitWriter reads the storage's UUIDs and
 * creates the state space. The per-event methods turn each change into operations of the pending
 * group's unit for its transaction, plus that source's position record. The control-path methods
 * (state reads, load marks, wipes, truncates) build their own builders and run through
 * ControlEval, which is bounded by control_timeout, so they never touch the worker's pending
 * group.
 */
#include "src/pkg/klpusher/writer/writer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "src/internal/utils/vclock.h"
#include "src/pkg/klpusher/writer/internal/translate.h"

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

// A debug-level console logger without sampling; if building it fails, the writer falls back to
// log::L() rather than failing.
log::Logger DefaultLogger() {
  log::Settings s;
  s.level = log::Level::kDebug;
  s.encoding = log::Encoding::kConsole;
  s.sampling = false;
  Result<log::Logger> l = log::Build(s);
  return l.ok() ? std::move(l).value() : log::L();
}

// The state records among the answer of `qb`'s reads: each an array whose
// first field (the source replicaset UUID) is a string.
Result<msgpack::Value::Array> StateRecords(const korvel::Response& resp) {
  // An empty answer, or one whose first value is not an array, means no records. One malformed
  // record fails the whole read with kDataLoss, so callers may take fields[0] as a string without
  // checking it again.
  if (resp.data.empty() || !resp.data[0].IsArray()) return msgpack::Value::Array{};
  for (const msgpack::Value& rec : resp.data[0].GetArray()) {
    if (!rec.IsArray()) return Error(Code::kDataLoss, "failed to convert state tuple to []interface{}");
    const auto& fields = rec.GetArray();
    if (fields.empty() || !fields[0].IsStr()) return Error(Code::kDataLoss, "failed to convert state uuid to string");
  }
  return resp.data[0].GetArray();
}

Error Nil() { return Error(Code::kFailedPrecondition, "korvl connection is nil"); }

}  // namespace

// Metrics come from the process-wide registry and the transformer starts as the default one.
// Logger and options stay default here; NewWriter and RecoverWriter complete the setup.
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
  // The constructor is private, so plain new is used instead of make_unique. Both loggers are the
  // same until InitWriter names the working one after the replicaset.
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
  // ctx_ is copied from the stopped writer, so its retries and worker context keep the same
  // parent.
  std::unique_ptr<Writer> w(new Writer(ctx_, std::move(conn), std::move(source_schema), std::move(dest_schema)));
  w->recoverChan_ = recoverChan_;
  w->skipSnapshot_ = skipSnapshot_;
  // The old writer gets a fresh empty group with the same sequence number. LeftWork's key "group
  // <seq>" therefore stays the same for the same work across recoveries.
  w->group_ = std::move(group_);
  group_ = internal::Group(w->group_.seq());
  w->recommit_ = recommit_;
  // Only the events not processed yet move. For example, 5 in hand with next_ at 2 gives the new
  // writer 3 events, starting at its next_ of 0.
  w->in_hand_.assign(std::make_move_iterator(in_hand_.begin() + static_cast<std::ptrdiff_t>(next_)),
                     std::make_move_iterator(in_hand_.end()));
  in_hand_.clear();
  next_ = 0;
  // flush_seq_ travels with the positions, so an unstored set keeps its key "positions <n>".
  w->nop_positions_ = std::move(nop_positions_);
  w->nop_count_ = nop_count_;
  w->flush_seq_ = flush_seq_;
  w->base_logger_ = base_logger_;
  // The UUIDs start empty, so the logger stays unnamed until InitWriter runs on the new
  // connection.
  w->logger_ = base_logger_;
  w->schemaTransformer_ = schemaTransformer_;
  w->options_ = options_;
  return w;
}

Writer::~Writer() {
  // Only cancels the worker. The jthread member, destroyed first as the last declared, joins it
  // before the state it uses is gone.
  if (cancelWorker_) cancelWorker_->Cancel();
}

Writer& Writer::SetOptions(Options options) {
  options_ = std::move(options);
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
  // The name needs the UUID; before InitWriter, the logger is used unnamed and InitWriter names it
  // later from base_logger_.
  logger_ = replicasetUUID_.empty() ? logger : logger.Named(fmt::format("Writer({})", replicasetUUID_));
  return *this;
}

Status Writer::InitWriter() {
  if (!conn_) return Nil();
  // The code returns two values: the instance UUID, then the replicaset UUID.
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
  // Named from base_logger_, not logger_, so calling this again does not nest a second name.
  logger_ = base_logger_.Named(fmt::format("Writer({})", replicasetUUID_));

  logger_.Debug("Creating CDC State space...");
  // The space name reaches the Lua code as its argument (`...`).
  auto created = conn_->Eval(kCreateStateCode, korvel::Payload({msgpack::Value(kStateSpace)}));
  if (!created.ok()) {
    logger_.Debug("Failed to create CDC State space", log::String("err", created.error().ToString()));
    return created.error();
  }
  return OkStatus();
}

Status Writer::Apply(const gxr::Event& ev, TranslateFn translate) {
  // The unit is chosen before translating, so the change and its position land in the same unit of
  // the transaction.
  query::Builder& qb = group_.UnitFor(ev);
  // Built for each event; it only borrows the schemas and the transformer for this call.
  const internal::EventTranslator translator(sourceSchema_, destSchema_, *schemaTransformer_);
  GXR_RETURN_IF_ERROR((translator.*translate)(ev, qb));
  return AddPosition(ev, qb);
}

Status Writer::Replace(const gxr::Event& ev) { return Apply(ev, &internal::EventTranslator::Replace); }
// Both go through EventTranslator::Replace.
Status Writer::Insert(const gxr::Event& ev) { return Replace(ev); }
Status Writer::Delete(const gxr::Event& ev) { return Apply(ev, &internal::EventTranslator::Delete); }
Status Writer::Update(const gxr::Event& ev) { return Apply(ev, &internal::EventTranslator::Update); }
Status Writer::Upsert(const gxr::Event& ev) { return Apply(ev, &internal::EventTranslator::Upsert); }
Status Writer::Truncate(const gxr::Event& ev) { return Apply(ev, &internal::EventTranslator::Truncate); }

// Adds no row operation, only the position record in the event's unit.
Status Writer::Nop(const gxr::Event& ev) { return AddPosition(ev, group_.UnitFor(ev)); }

Status Writer::AddPosition(const gxr::Event& ev, query::Builder& qb) {
  const std::string& source = ev.replicasetuuid();
  if (ev.issnap()) {
    // Snapshot rows store no position: the record says a load runs until
    // the snapshot's closing NOP stores the snapshot's vclock.
    if (group_.FirstLoadMark(source)) qb.AddStateRecord(kStateSpace, source, std::nullopt);
    return OkStatus();
  }
  // Without a position there is nothing to compare; the change is applied.
  if (ev.vclock_size() == 0) return OkStatus();
  // The event's vclock becomes the unit's position, guarding the unit against a second apply.
  qb.SetPosition(kStateSpace, source, sdk::VClock(ev.vclock().begin(), ev.vclock().end()));
  // A NOP position of the same source kept from before is older.
  nop_positions_.erase(source);
  return OkStatus();
}

// A null connection is passed through as a null pointer; Group::Commit decides what that means.
Status Writer::Commit() { return group_.Commit(conn_.get()); }

Result<std::shared_ptr<const korvel::Response>> Writer::ControlEval(const query::Builder& qb) {
  std::optional<query::Query> q = qb.Build();
  // Build gives nullopt for a builder with no operations, so an empty control request fails
  // instead of calling the storage.
  if (!q) return Error(Code::kInternal, "nothing to evaluate");
  const CancelSource bound = CancelSource::WithTimeout(ctx_, options_.control_timeout);
  auto r = q->Execute(conn_.get(), bound.ctx());
  // Success, a failure not caused by this bound's deadline, or the end of the writer's own context
  // is returned as is. Only the bound's own timeout is rewritten; for example, with 30 s it reads
  // "did not answer within 30000 ms", with the original error as cause.
  if (r.ok() || !bound.ctx().Done() || ctx_.Done()) return r;
  return Error::WithCause(
      Code::kDeadlineExceeded,
      fmt::format("the storage of replicaset {} did not answer within {} ms", replicasetUUID_,
                  std::chrono::duration_cast<std::chrono::milliseconds>(options_.control_timeout).count()),
      r.error());
}

Status Writer::ControlWrite(const query::Builder& qb) {
  auto r = ControlEval(qb);
  if (!r.ok()) return r.error();
  return OkStatus();
}

Writer::Unfinished Writer::LeftWork() const {
  // A failed group takes precedence over unstored positions. Its key is, for example, "group 7".
  if (recommit_) return {fmt::format("group {}", group_.seq()), group_.Describe()};
  // Positions count as left only when the last store failed and some are still held.
  if (flush_failed_ && !nop_positions_.empty()) {
    std::string what = "positions";
    for (const auto& [source, vclock] : nop_positions_) {
      what += fmt::format(" of source replicaset {} at vclock [{}]", source, fmt::join(vclock, ", "));
    }
    return {fmt::format("positions {}", flush_seq_), std::move(what)};
  }
  // An empty key means nothing is left.
  return {};
}

Result<std::vector<State>> Writer::GetWriterState(const std::vector<std::string>& uuids) {
  // Rejected before any evaluation, since a request with no Get would not build.
  if (uuids.empty()) return Error(Code::kInvalidArgument, "uuids is empty");
  auto qb = query::NewBuilder();
  // One Get per UUID on index 0; absent records give no entry, so the answer may be shorter than
  // `uuids`.
  for (const std::string& uuid : uuids) qb->AddGet(kStateSpace, sdk::Tuple{msgpack::Value(uuid)}, 0);
  GXR_ASSIGN_OR_RETURN(std::shared_ptr<const korvel::Response> resp, ControlEval(*qb));
  GXR_ASSIGN_OR_RETURN(msgpack::Value::Array records, StateRecords(*resp));
  std::vector<State> out;
  for (const msgpack::Value& rec : records) {
    const auto& fields = rec.GetArray();
    State st;
    st.ReplicasetUUID = fields[0].GetString();
    st.VClock = sdk::VClock{};
    // A missing or nil vclock is the load mark: LoadUnfinished with an empty vclock.
    if (fields.size() < 2 || fields[1].IsNil()) {
      st.LoadUnfinished = true;
    } else if (fields[1].IsArray()) {
      for (const msgpack::Value& c : fields[1].GetArray()) {
        Result<uint64_t> n = utils::Num2uint64(c);
        if (!n.ok()) {
          logger_.Error("failed to extract cdc state: failed to convert lsn", log::Err(n.error()));
          // One unreadable component drops the whole vclock. The record is still returned with an
          // empty vclock, and LoadUnfinished stays false.
          st.VClock->clear();
          break;
        }
        st.VClock->push_back(*n);
      }
    } else {
      // Any other kind is logged, and the record is returned with an empty vclock.
      logger_.Error("failed to extract cdc state: Unknown vclock type",
                    log::String("type", std::to_string(static_cast<int>(fields[1].kind()))));
    }
    out.push_back(std::move(st));
  }
  return out;
}

Result<std::vector<std::string>> Writer::RecordedSources() {
  auto qb = query::NewBuilder();
  qb->AddGetAll(kStateSpace);
  GXR_ASSIGN_OR_RETURN(std::shared_ptr<const korvel::Response> resp, ControlEval(*qb));
  GXR_ASSIGN_OR_RETURN(msgpack::Value::Array records, StateRecords(*resp));
  std::vector<std::string> out;
  for (const msgpack::Value& rec : records) {
    std::string uuid = rec.GetArray()[0].GetString();
    // The empty UUID is the record that TruncateSpace stores, not a source.
    if (!uuid.empty()) out.push_back(std::move(uuid));
  }
  return out;
}

Status Writer::Rebootstrap(const std::vector<std::string>& uuids) {
  // Marked before anything is truncated, in one evaluation: from here on no
  // source replicaset has a position on this storage, whichever truncate a
  // crash cuts, and only a snapshot's closing NOP stores one again.
  auto mark = query::NewBuilder();
  // Unsetting the existing positions and adding the new marks run in one transaction, so both
  // apply or neither does.
  mark->SetTxn().AddUnsetPositions(kStateSpace);
  for (const std::string& uuid : uuids) mark->AddStateRecord(kStateSpace, uuid, std::nullopt);
  GXR_RETURN_IF_ERROR(ControlWrite(*mark));
  for (const auto& [name, space] : destSchema_) {
    // Ids below 512 are the server's system spaces in Tarantool's numbering, so they are never
    // truncated.
    if (space.Id < 512) continue;
    logger_.Infof("Truncating {} on {}", name, replicasetUUID_);
    // The first failure returns at once; the marks already stored stay, and skipSnapshot is not
    // cleared.
    GXR_RETURN_IF_ERROR(TruncateSpace(name));
  }
  // Cleared only after every truncate has succeeded.
  skipSnapshot_ = false;
  return OkStatus();
}

Status Writer::MarkLoadStarted(const std::vector<std::string>& uuids) {
  // An empty list makes no evaluation at all.
  if (uuids.empty()) return OkStatus();
  // A builder of its own, as for TruncateSpace.
  auto qb = query::NewBuilder();
  qb->SetTxn();
  for (const std::string& uuid : uuids) qb->AddStateRecord(kStateSpace, uuid, std::nullopt);
  return ControlWrite(*qb);
}

Status Writer::TruncateSpace(const std::string& name) {
  // A builder of its own: the worker, waiting for events meanwhile, owns the
  // pending transaction.
  auto qb = query::NewBuilder();
  // The truncate and the record ["", []] commit together, so the state space changes in the same
  // transaction as the truncate.
  qb->SetTxn().AddTruncate(name).AddStateRecord(kStateSpace, "", sdk::VClock{});
  return ControlWrite(*qb);
}

// A copy, so the caller keeps no reference into the signatures the worker writes.
std::map<std::string, uint64_t> Writer::Signature() const { return signatures_.Copy(); }

std::string Writer::PendingForTest() const {
  // Builds without committing or dropping anything; an empty pending group gives the empty string.
  std::optional<query::Query> q = group_.Build();
  return q ? q->String() : "";
}

}  // namespace gxr::klpusher::writer
