/*
 * Reads the gateway's streams on a background thread and replays them into one model per
 * replicaset. Run retries GetSnapshots until a full snapshot loads, each replicaset ending with a
 * closing NOP. It then calls GetEvents again and again from the applied positions, grouping events
 * into transactions, skipping those already covered and applying the rest. Positions, the
 * transaction count and failures live under mu_, and cv_ wakes the test thread's waits and the
 * back-off pause whenever they change or Stop is called.
 */
#include "tests/e2e/stream_consumer.h"

#include <algorithm>
#include <utility>

#include "tests/support/e2e_workload.h"
#include "tests/support/e2e_model.h"

namespace gxr::testsupport {
namespace {

using namespace std::chrono_literals;

// Spaces whose names begin with "_" or "qvx" must not reach the reader, and Apply treats their
// events as errors.
bool Skipped(const std::string& name) { return name.starts_with("_") || name.starts_with("qvx"); }

// The operations of an event (records with "Operator", "FieldNumber",
// "Value", and "Position" / "Offset" when present) in the form a source
// logs them: [operator, field, (position, length,) value].
Result<std::string> SourceOps(std::string_view updates) {
  // Rebuilds each record as [operator, field, (position,) (offset,) value], so {Operator: "+",
  // FieldNumber: 1, Value: 5} gives ["+", 1, 5]. One malformed record, or a FieldType other than
  // the unsigned 0, fails the whole list.
  GXR_ASSIGN_OR_RETURN(Value list, Decode(updates));
  if (list.kind != Value::Kind::kArray) return Error(Code::kInvalidArgument, "operations are not a list");
  std::vector<Value> out;
  for (const Value& rec : list.items) {
    std::map<std::string, Value> f;
    for (size_t k = 0; k + 1 < rec.items.size(); k += 2) f[rec.items[k].s] = rec.items[k + 1];
    if (rec.kind != Value::Kind::kMap || f.count("Operator") == 0 || f.count("FieldNumber") == 0 ||
        f.count("Value") == 0) {
      return Error(Code::kInvalidArgument, "malformed operation record " + Text(rec));
    }
    if (f.count("FieldType") != 0 && !(f["FieldType"].kind == Value::Kind::kUint && f["FieldType"].u == 0)) {
      return Error(Code::kInvalidArgument, "operation on a named field " + Text(rec));
    }
    std::vector<Value> op = {f["Operator"], f["FieldNumber"]};
    if (f["PositionExist"].b) op.push_back(f["Position"]);
    if (f["OffsetExist"].b) op.push_back(f["Offset"]);
    op.push_back(f["Value"]);
    out.push_back(Value::Array(std::move(op)));
  }
  return Encode(Value::Array(std::move(out)));
}

}  // namespace

// Builds the first channel right away, and the replicaset index used everywhere afterwards follows
// the order of `replicasets`.
StreamConsumer::StreamConsumer(std::string address, std::vector<std::string> replicasets)
    : replicasets_(std::move(replicasets)), address_(std::move(address)), applied_(replicasets_.size()) {
  Connect();
}

void StreamConsumer::Connect() {
  // A fresh channel per call: a channel that saw the gateway down backs off
  // for seconds before it tries the restarted one.
  channel_ = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
  stub_ = Gateway::NewStub(channel_);
}

StreamConsumer::~StreamConsumer() { Stop(); }

void StreamConsumer::Start() { thread_ = std::thread([this] { Run(); }); }

// Cancelling current_ under the lock unblocks a Read in progress; the notify then ends a Pause
// before the thread is joined.
void StreamConsumer::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    if (current_) current_->TryCancel();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Waits until each replicaset's positions cover the matching entry of `want`; a recorded failure
// doesn't cut the wait short.
bool StreamConsumer::WaitCaughtUp(const std::vector<Positions>& want, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    for (size_t rs = 0; rs < want.size(); ++rs) {
      if (!Covers(applied_[rs], want[rs])) return false;
    }
    return true;
  });
}

// Any recorded failure also ends this wait with true, so callers check Failures afterwards.
bool StreamConsumer::WaitTransactions(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return transactions_ >= n || !failures_.empty(); });
}

size_t StreamConsumer::Transactions() const {
  std::lock_guard<std::mutex> l(mu_);
  return transactions_;
}

std::vector<std::string> StreamConsumer::Failures() const {
  std::lock_guard<std::mutex> l(mu_);
  return failures_;
}

std::map<std::string, std::map<std::string, std::string>> StreamConsumer::Replayed() const {
  return Merged(models_);
}

// Builds a status line for failure messages from the call count, the applied transactions, the
// positions and the failures.
std::string StreamConsumer::Progress() const {
  std::lock_guard<std::mutex> l(mu_);
  std::string out = "reader: " + std::to_string(calls_.load()) + " calls, " + std::to_string(transactions_) +
                    " transactions applied, positions";
  for (const Positions& p : applied_) {
    out += " {";
    for (const auto& [id, lsn] : p) out += " " + std::to_string(id) + ":" + std::to_string(lsn);
    out += " }";
  }
  for (const std::string& f : failures_) out += "\n  failure: " + f;
  return out;
}

// At most 20 failures are kept, but the notify still fires for each call.
void StreamConsumer::Fail(std::string what) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (failures_.size() < 20) failures_.push_back(std::move(what));
  }
  cv_.notify_all();
}

bool StreamConsumer::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  return !cv_.wait_for(l, d, [&] { return stop_; });
}

// If stop_ is already set, the new context is cancelled at once, so a call started just after Stop
// cannot hang the join.
std::shared_ptr<grpc::ClientContext> StreamConsumer::NewCall() {
  auto ctx = std::make_shared<grpc::ClientContext>();
  std::lock_guard<std::mutex> l(mu_);
  if (stop_) ctx->TryCancel();
  current_ = ctx;
  calls_.fetch_add(1);
  return ctx;
}

// Failed snapshot loads are retried, and once loading succeeds each pass is one GetEvents call. A
// 20 ms pause and a fresh channel follow every pass.
void StreamConsumer::Run() {
  while (true) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return;
    }
    if (!loaded_) {
      loaded_ = LoadSnapshots();
    } else {
      StreamOnce();
    }
    // Back-off before the next call (the gateway may be down).
    if (!Pause(20ms)) return;
    Connect();
  }
}

// A failed attempt leaves applied_ as it was, and the models are rebuilt at the start of each
// attempt so none of its rows survive. A NOP that is not a snapshot row is the closing event,
// carrying that replicaset's starting vclock.
bool StreamConsumer::LoadSnapshots() {
  models_.assign(replicasets_.size(), Model(Workload::ModelSpaces()));
  std::vector<Positions> closing(replicasets_.size());
  std::vector<bool> closed(replicasets_.size(), false);
  auto ctx = NewCall();
  State req;
  for (const std::string& uuid : replicasets_) req.add_receivers()->set_replicasetuuid(uuid);
  auto reader = stub_->GetSnapshots(ctx.get(), req);
  Event e;
  bool ok = true;
  while (ok && reader->Read(&e)) {
    size_t rs = 0;
    while (rs < replicasets_.size() && replicasets_[rs] != e.replicasetuuid()) ++rs;
    if (rs == replicasets_.size()) {
      Fail("snapshot event of an unknown replicaset " + e.replicasetuuid());
      ok = false;
    } else if (e.eventtype() == NOP && !e.issnap()) {
      closing[rs] = VclockOf(e);
      closed[rs] = true;
    } else if (closed[rs]) {
      Fail("snapshot row after the closing event of " + e.replicasetuuid());
      ok = false;
    } else if (Status st = Apply(rs, e); !st.ok()) {
      Fail("snapshot row refused: " + st.error().ToString());
      ok = false;
    }
  }
  grpc::Status st = reader->Finish();
  if (!ok || !st.ok()) return false;
  for (size_t rs = 0; rs < replicasets_.size(); ++rs) {
    if (!closed[rs]) {
      Fail("snapshot call ended well without the closing event of " + replicasets_[rs]);
      return false;
    }
  }
  // Success replaces every replicaset's positions with its closing vclock.
  std::lock_guard<std::mutex> l(mu_);
  applied_ = closing;
  return true;
}

// Each replicaset's vclock in the request is dense from id 0 to its highest id, so {2: 9} is sent
// as [0, 0, 9].
void StreamConsumer::StreamOnce() {
  auto ctx = NewCall();
  State req;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t rs = 0; rs < replicasets_.size(); ++rs) {
      Receiver* r = req.add_receivers();
      r->set_replicasetuuid(replicasets_[rs]);
      uint64_t top = applied_[rs].empty() ? 0 : applied_[rs].rbegin()->first;
      for (uint64_t id = 0; id <= top; ++id) {
        auto it = applied_[rs].find(id);
        r->add_vclock(it == applied_[rs].end() ? 0 : it->second);
      }
    }
  }
  auto reader = stub_->GetEvents(ctx.get(), req);
  std::vector<Event> open;  // the events of the open transaction
  size_t open_rs = 0;
  Event e;
  while (reader->Read(&e)) {
    size_t rs = 0;
    while (rs < replicasets_.size() && replicasets_[rs] != e.replicasetuuid()) ++rs;
    if (rs == replicasets_.size()) {
      Fail("event of an unknown replicaset " + e.replicasetuuid());
      break;
    }
    if (!open.empty() && rs != open_rs) {
      Fail("an event of " + e.replicasetuuid() + " inside an open transaction of " + replicasets_[open_rs]);
      break;
    }
    open_rs = rs;
    open.push_back(e);
    // A non-commit event that has a tsn keeps the transaction open, while a commit or an event
    // without a tsn closes it.
    if (e.hastsn() && !e.iscommit()) continue;
    // A whole transaction: it must be past what was applied.
    Positions pos = VclockOf(e);
    bool data = false;
    for (const Event& x : open) data = data || (x.eventtype() != NOP && x.eventtype() != VCLOCK);
    Positions applied;
    {
      std::lock_guard<std::mutex> l(mu_);
      applied = applied_[rs];
    }
    // A covered transaction is a resend, and it counts as a failure only when it carries data
    // beyond NOP or VCLOCK events.
    if (Covers(applied, pos)) {
      if (data) Fail("a transaction sent again: " + open.front().DebugString());
      open.clear();
      continue;
    }
    for (const Event& x : open) {
      if (Status st = Apply(rs, x); !st.ok()) Fail(st.error().ToString() + " in " + x.DebugString());
    }
    open.clear();
    {
      std::lock_guard<std::mutex> l(mu_);
      // Positions advance by a per-component max, so they never move back.
      for (const auto& [id, lsn] : pos) applied_[rs][id] = std::max(applied_[rs][id], lsn);
      ++transactions_;
    }
    cv_.notify_all();
  }
  // An unfinished transaction is discarded here and requested again by the next call.
  reader->Finish();
}

// Returns NotFound when no model space matches the name, with an id of 0 standing for no match.
// Update addresses the row by index 0 and the event's pk.
Status StreamConsumer::Apply(size_t rs, const Event& e) {
  if (e.eventtype() == NOP || e.eventtype() == VCLOCK) return OkStatus();
  if (Skipped(e.spacename())) return Error(Code::kInvalidArgument, "an event of a skipped space");
  Model& m = models_.at(rs);
  uint32_t space = 0;
  for (const ModelSpace& s : m.spaces()) {
    if (s.name == e.spacename()) space = s.id;
  }
  if (space == 0) return Error(Code::kNotFound, "an event of an unknown space " + e.spacename());
  switch (e.eventtype()) {
    case INSERT: return m.Insert(space, e.after());
    case REPLACE: return m.Replace(space, e.after());
    case DELETE: return m.Delete(space, e.deleteindex(), e.pk());
    case UPDATE: {
      GXR_ASSIGN_OR_RETURN(std::string ops, SourceOps(e.updates()));
      return m.Update(space, 0, e.pk(), ops, e.updatebaseindex());
    }
    case UPSERT: {
      GXR_ASSIGN_OR_RETURN(std::string ops, SourceOps(e.updates()));
      return m.Upsert(space, e.after(), ops, e.updatebaseindex());
    }
    case TRUNCATE: return m.Truncate(space);
    default: return Error(Code::kInvalidArgument, "unexpected event type");
  }
}

}  // namespace gxr::testsupport
