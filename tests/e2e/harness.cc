/*
 * Implements the end-to-end harness: a seeded source side that writes workload transactions into a
 * scripted two-replicaset cluster, a runner that launches the gateway as a child process, and a
 * stream consumer that reads the gateway's snapshot and event streams on its own thread and
 * replays them into one model per replicaset. A test starts and preloads the source, starts the
 * gateway with every source address, then starts the consumer and can wait until the consumer's
 * applied positions cover the source's log ends. The consumer shares its positions, transaction
 * count and failures with the test thread under one mutex and condition variable, while its models
 * are written only by its own thread.
 */
#include "tests/e2e/harness.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <utility>

namespace gxr::e2e {
namespace {

using namespace std::chrono_literals;

// Bounds a child program's start, each wait for a reported port, and the reap after SIGKILL.
constexpr auto kCallWait = 60s;

// Space names starting with "_" or "qvx" are never expected on a stream; Apply reports an event of
// such a space as an error instead of dropping it.
bool Skipped(const std::string& name) { return name.starts_with("_") || name.starts_with("qvx"); }

// The operations of an event (records with "Operator", "FieldNumber",
// "Value", and "Position" / "Offset" when present) in the form a source
// logs them: [operator, field, (position, length,) value].
Result<std::string> SourceOps(std::string_view updates) {
  // A decode failure propagates through GXR_ASSIGN_OR_RETURN, and the decoded value must be one
  // array of records. Example: {Operator: "=", FieldNumber: 3, Value: 7} with no position flags
  // becomes ["=", 3, 7]; with PositionExist set it becomes ["=", 3, Position, 7].
  GXR_ASSIGN_OR_RETURN(Value list, Decode(updates));
  if (list.kind != Value::Kind::kArray) return Error(Code::kInvalidArgument, "operations are not a list");
  std::vector<Value> out;
  for (const Value& rec : list.items) {
    std::map<std::string, Value> f;
    // Reads the record's items as alternating key and value, so a repeated key keeps its last
    // value and an odd trailing item is ignored.
    for (size_t k = 0; k + 1 < rec.items.size(); k += 2) f[rec.items[k].s] = rec.items[k + 1];
    if (rec.kind != Value::Kind::kMap || f.count("Operator") == 0 || f.count("FieldNumber") == 0 ||
        f.count("Value") == 0) {
      return Error(Code::kInvalidArgument, "malformed operation record " + Text(rec));
    }
    // Only numbered fields are accepted: a FieldType that is present must be the unsigned 0, and
    // any other kind or value rejects the whole list.
    if (f.count("FieldType") != 0 && !(f["FieldType"].kind == Value::Kind::kUint && f["FieldType"].u == 0)) {
      return Error(Code::kInvalidArgument, "operation on a named field " + Text(rec));
    }
    std::vector<Value> op = {f["Operator"], f["FieldNumber"]};
    // Position and Offset are added only when their Exist flags are set, Position first, so each
    // op has three, four or five items.
    if (f["PositionExist"].b) op.push_back(f["Position"]);
    if (f["OffsetExist"].b) op.push_back(f["Offset"]);
    op.push_back(f["Value"]);
    out.push_back(Value::Array(std::move(op)));
  }
  // One bad record fails the whole list, so no partial list is ever returned.
  return Encode(Value::Array(std::move(out)));
}

}  // namespace

// Takes the seed from GXR_E2E_SEED in base 10 when it is set and non-empty, otherwise one draw of
// std::random_device; strtoull yields 0 for text with no leading digits. The seed is printed so
// that a failing run can be repeated with the same workload.
uint64_t RunSeed() {
  uint64_t seed = 0;
  if (const char* env = std::getenv("GXR_E2E_SEED"); env != nullptr && *env != '\0') {
    seed = std::strtoull(env, nullptr, 10);
  } else {
    seed = std::random_device()();
  }
  std::cout << "e2e seed: " << seed << " (repeat with GXR_E2E_SEED=" << seed << ")" << std::endl;
  return seed;
}

// Index i of the event's vclock is replica id i, and zero components are left out, so [0, 7, 0, 2]
// becomes {1: 7, 3: 2}.
Positions VclockOf(const Event& e) {
  Positions p;
  for (int i = 0; i < e.vclock_size(); ++i) {
    if (e.vclock(i) != 0) p[static_cast<uint64_t>(i)] = e.vclock(i);
  }
  return p;
}

// Components of `want` that are 0 are ignored, and ids found only in `have` don't matter. Example:
// have {1: 5, 2: 3} against want {1: 5, 2: 4} gives false because 3 < 4, while want {1: 5, 4: 0}
// gives true.
bool Covers(const Positions& have, const Positions& want) {
  for (const auto& [id, lsn] : want) {
    auto it = have.find(id);
    if (lsn != 0 && (it == have.end() || it->second < lsn)) return false;
  }
  return true;
}

// Replicaset 0 gets two instances writing as replica id 1, and replicaset 1 gets one instance
// writing as replica id 2; frame logging is off. The cluster is only built here, and Start must
// run before anything connects.
SourceSide::SourceSide(uint64_t seed, double scale) : workload_({.seed = seed, .scale = scale}) {
  bxptest::SourceClusterOptions o;
  bxptest::SourceReplicasetOptions rs1;
  rs1.uuid = kRs[0];
  rs1.instances = {"e2e00000-0000-4000-8000-00000000b001", "e2e00000-0000-4000-8000-00000000b002"};
  rs1.replica_id = 1;
  bxptest::SourceReplicasetOptions rs2;
  rs2.uuid = kRs[1];
  rs2.instances = {"e2e00000-0000-4000-8000-00000000b003"};
  rs2.replica_id = 2;
  o.replicasets = {rs1, rs2};
  o.spaces = Workload::SourceSpaces();
  o.log_frames = false;
  cluster_ = std::make_unique<bxptest::SourceCluster>(o);
}

Status SourceSide::Start() { return cluster_->Start(); }

// Each log first gets `transactions` commits. The snapshot is then set to the workload's rows with
// the log's current vclock, so it sits exactly after the preloaded transactions and later Write
// calls land past it.
void SourceSide::Preload(size_t transactions) {
  for (size_t rs = 0; rs < 2; ++rs) {
    for (size_t n = 0; n < transactions; ++n) cluster_->wal(rs).Commit(workload_.Next(rs));
    cluster_->wal(rs).SetSnapshot(workload_.SnapshotRows(rs), cluster_->wal(rs).Vclock());
  }
}

// Each round commits one transaction to replicaset 0, then one to replicaset 1, then calls `each`
// with the zero-based round. A fault injected at round n therefore comes after 2(n+1) new
// transactions.
void SourceSide::Write(size_t transactions, const std::function<void(size_t)>& each) {
  for (size_t n = 0; n < transactions; ++n) {
    for (size_t rs = 0; rs < 2; ++rs) cluster_->wal(rs).Commit(workload_.Next(rs));
    if (each) each(n);
  }
}

// Passes the workload's max_rows as the size, for one transaction per replicaset.
void SourceSide::WriteLargest() {
  for (size_t rs = 0; rs < 2; ++rs) cluster_->wal(rs).Commit(workload_.Next(rs, workload_.max_rows()));
}

// Element r is replicaset r's log vclock, in the order of kRs, which is the shape WaitCaughtUp
// compares against.
std::vector<Positions> SourceSide::Ends() const {
  return {cluster_->wal(0).Vclock(), cluster_->wal(1).Vclock()};
}

// Order matters here: the source is started and preloaded before the gateway is built with every
// instance address. The seed is recorded as the test property "seed". A failed ASSERT only returns
// from this function, so callers must check for a fatal failure before going on.
void E2eTest::StartSourceAndGateway(double scale, size_t preload) {
  seed_ = RunSeed();
  RecordProperty("seed", std::to_string(seed_));
  src_ = std::make_unique<SourceSide>(seed_, scale);
  ASSERT_TRUE(src_->Start().ok());
  src_->Preload(preload);
  gw_ = std::make_unique<GatewayRunner>(dir_, src_->Addresses());
  std::string why;
  ASSERT_TRUE(gw_->Start(&why)) << why;
}

ProgramRunner::ProgramRunner(const testutil::TempDir& dir, std::string name, std::string bin_env)
    : dir_(dir), name_(std::move(name)), bin_env_(std::move(bin_env)) {}

// Fails without starting anything when the environment variable naming the binary is unset. The
// previous process object is released before the new one is made. Each start writes its own log,
// name-N.log with N counting starts from 1, so the wait for `ready` cannot match text from an
// earlier start.
bool ProgramRunner::Launch(const std::vector<std::string>& args, const std::string& ready, std::string* why) {
  const char* bin = std::getenv(bin_env_.c_str());
  if (bin == nullptr) {
    *why = bin_env_ + " is not set";
    return false;
  }
  proc_.reset();
  log_ = dir_.path() + "/" + name_ + "-" + std::to_string(++starts_) + ".log";
  proc_ = std::make_unique<testutil::ChildProcess>(bin, args, log_);
  if (!testutil::WaitForText(log_, ready, kCallWait)) {
    *why = "the " + name_ + " does not start\n" + Output();
    return false;
  }
  return true;
}

// Reads the port from this start's log, waiting up to kCallWait; 0 means no port followed `text`,
// and `why` then carries the output.
int ProgramRunner::BoundPort(const std::string& text, std::string* why) const {
  const int port = testutil::ListenPort(log_, text, kCallWait);
  if (port == 0) *why = "the " + name_ + " reports no \"" + text + "\"\n" + Output();
  return port;
}

// Does nothing before the first Launch; otherwise the process gets SIGKILL and its exit is awaited
// for up to kCallWait.
void ProgramRunner::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait(kCallWait);
}

// Returns nullopt when no start has happened; otherwise returns whatever the child's Wait yields
// within `wait`.
std::optional<int> ProgramRunner::Exited(std::chrono::milliseconds wait) {
  if (!proc_) return std::nullopt;
  return proc_->Wait(wait);
}

// Only the current start's log is searched, since log_ changes on every Launch.
bool ProgramRunner::WaitOutput(const std::string& text, std::chrono::milliseconds timeout, size_t count) const {
  return testutil::WaitForText(log_, text, timeout, count);
}

// A log over 20000 bytes is cut to its first and last 10000 bytes with "\n...\n" between them, so
// a 25000-byte log loses its middle 5000 bytes. The header names the start count so that output
// from different restarts can be told apart.
std::string ProgramRunner::Output() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  if (all.size() > 20000) all = all.substr(0, 10000) + "\n...\n" + all.substr(all.size() - 10000);
  return name_ + " output (start " + std::to_string(starts_) + "):\n" + all;
}

GatewayRunner::GatewayRunner(const testutil::TempDir& dir, std::vector<std::string> instances)
    : ProgramRunner(dir, "gateway", "GXR_GATEWAY_BIN"), instances_(std::move(instances)) {
  std::string y = "gateway:\n";
  y += "  grpc_server:\n    host: 127.0.0.1\n    port: " + std::to_string(GrpcPort()) + "\n";
  y += "  http_server:\n    host: 127.0.0.1\n    port: 0\n";
  y += "  metrics_enabled: false\n  log_level: info\n";
  y += "  retry_attempts: 20\n  start_retry_delay: 10\n  max_retry_delay: 100\n";
  y += "  stream_instances:\n";
  for (const std::string& uri : instances_) {
    y += "    - uri: \"" + uri + "\"\n      user: test\n      password: test-secret\n";
  }
  config_ = dir_.Write("gateway.yaml", y);
}

bool GatewayRunner::Start(std::string* why) {
  // Ready means the gRPC server is listening.
  if (!Launch({"--config", config_}, "Korvel gRPC gateway listening at", why)) return false;
  // The HTTP server listens before the gRPC server starts.
  http_port_ = BoundPort("HTTP API server listening at ", why);
  // A port of 0 makes Start fail, with the output left in `why`.
  return http_port_ != 0;
}

// applied_ holds one Positions per replicaset, and the index rs used throughout this class follows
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

// Run goes on a new thread; per std::thread assignment, calling Start again while that thread is
// joinable terminates the program.
void StreamConsumer::Start() { thread_ = std::thread([this] { Run(); }); }

// Sets stop_ and cancels the call in flight under the lock, so a blocked Read returns. The notify
// ends a Pause in progress, and then the thread is joined.
void StreamConsumer::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    if (current_) current_->TryCancel();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// True once every replicaset's applied positions cover the entry of `want` at the same index,
// false on timeout; recorded failures don't end this wait early.
bool StreamConsumer::WaitCaughtUp(const std::vector<Positions>& want, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    for (size_t rs = 0; rs < want.size(); ++rs) {
      if (!Covers(applied_[rs], want[rs])) return false;
    }
    return true;
  });
}

// Also returns true as soon as any failure is recorded, so true doesn't prove that `n`
// transactions arrived; callers check Failures or Transactions afterwards.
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

// models_ is written by the reader thread outside mu_, so call this only once the reader is
// stopped.
std::map<std::string, std::map<std::string, std::string>> StreamConsumer::Replayed() const {
  return Merged(models_);
}

// Builds a status line for failure messages from the call count, the applied transactions, each
// replicaset's positions as {id:lsn ...}, and every recorded failure.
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

// At most 20 failures are kept and later ones are dropped, but every call still wakes the waiters.
void StreamConsumer::Fail(std::string what) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (failures_.size() < 20) failures_.push_back(std::move(what));
  }
  cv_.notify_all();
}

// Returns false when stop_ is set before or during the wait, which tells Run to exit; returns true
// after a full `d` without a stop.
bool StreamConsumer::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  return !cv_.wait_for(l, d, [&] { return stop_; });
}

// Each call gets its own context, stored as current_ so that Stop can cancel it. If Stop has
// already run, the context is cancelled before use, so a call begun after Stop's cancel ends at
// once instead of blocking the join.
std::shared_ptr<grpc::ClientContext> StreamConsumer::NewCall() {
  auto ctx = std::make_shared<grpc::ClientContext>();
  std::lock_guard<std::mutex> l(mu_);
  if (stop_) ctx->TryCancel();
  current_ = ctx;
  calls_.fetch_add(1);
  return ctx;
}

// Snapshot loading is retried until one attempt succeeds; after that, each pass is one GetEvents
// call from the current positions. A 20 ms pause and a new channel follow every pass, whether it
// succeeded or not.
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

// Each attempt rebuilds the models, so rows from a failed attempt are not kept. For each
// replicaset, rows are applied until a NOP that is not a snapshot row arrives, and its vclock
// becomes that replicaset's starting position. The attempt fails, leaving applied_ unchanged, on
// an unknown replicaset, a row after the closing event, a refused row, a failed call, or a call
// without a closing event for every replicaset.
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
  // On success the closing vclocks replace every replicaset's positions at once, under the lock
  // because waiters read them.
  std::lock_guard<std::mutex> l(mu_);
  applied_ = closing;
  return true;
}

// Requests events after applied_, sent as a dense vclock per replicaset: applied {1: 7, 3: 2}
// gives [0, 7, 0, 2], and an empty map gives [0].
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
  // A non-commit event with a tsn leaves the transaction open, while a commit or an event without
  // a tsn closes it. An unknown replicaset, or an event from another replicaset while a
  // transaction is open, ends this stream.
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
    if (e.hastsn() && !e.iscommit()) continue;
    // A whole transaction: it must be past what was applied.
    Positions pos = VclockOf(e);
    // Only NOP and VCLOCK events carry no data, so a resend made of those alone is tolerated.
    bool data = false;
    for (const Event& x : open) data = data || (x.eventtype() != NOP && x.eventtype() != VCLOCK);
    Positions applied;
    {
      std::lock_guard<std::mutex> l(mu_);
      applied = applied_[rs];
    }
    // The positions come from the closing event's vclock; when applied_ already covers them, the
    // transaction is skipped rather than applied twice.
    if (Covers(applied, pos)) {
      if (data) Fail("a transaction sent again: " + open.front().DebugString());
      open.clear();
      continue;
    }
    for (const Event& x : open) {
      // A refused event is recorded, but the rest of the transaction is still applied and the
      // positions still advance.
      if (Status st = Apply(rs, x); !st.ok()) Fail(st.error().ToString() + " in " + x.DebugString());
    }
    open.clear();
    {
      std::lock_guard<std::mutex> l(mu_);
      // Each component moves only forward: the max keeps an event with a lower lsn from rolling a
      // position back.
      for (const auto& [id, lsn] : pos) applied_[rs][id] = std::max(applied_[rs][id], lsn);
      ++transactions_;
    }
    cv_.notify_all();
  }
  // A transaction still open when the stream ends is dropped, and the next call, asking from
  // applied_, receives it again whole.
  reader->Finish();
}

// NOP and VCLOCK events change nothing. The space is looked up by name in replicaset rs's model,
// where an id of 0 stands for no match and gives NotFound. Update addresses the row by index 0 and
// the event's pk. Update and Upsert first rewrite the event's operation records into the source's
// operation form.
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

}  // namespace gxr::e2e
