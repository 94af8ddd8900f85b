// Events per second through the destination program (not part of the
// tests' pass/fail).
//
// The real `destination` binary runs as a child process against a scripted
// gateway and the cluster double (two storages, one router), both in this
// process. After an empty snapshot (one closing NOP) the live stream gets
// the whole run at once: N source transactions of INSERT rows spread over
// the buckets of both storages, then one position-only NOP. The run is over
// when both storages' `_cdc_state` hold that NOP's position.
//
// Figures per run:
//   - events/s and transactions/s (wall time from the first event queued to
//     the last position stored);
//   - the destination's CPU time (user + system of the child, every thread,
//     from /proc/<pid>/stat) per event, and in cores (CPU / wall);
//   - this process's CPU time per event ("here": the doubles' LuaJIT
//     evaluations and their connection threads, the scripted gateway's gRPC
//     sending and this program's position probes);
//   - evaluations the storages answered, and events per evaluation.
// Beside them, the scripted gateway streaming the same events to a plain
// gRPC reader in this process: the rate the feed itself allows.
//
//   destination_bench [1-row transactions, default 20000]
//                     [100-row transactions, default 400] [progress]
// "progress" adds a line per second of each run on standard error. The
// environment variable DESTINATION_BIN names another build of the program
// to run instead of this tree's.
// The figures depend on the machine's load; the program exits 0 once it has
// measured, 1 when a run could not be set up or did not finish.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_time.h"
#include "base/context.h"
#include "connector/extensions.h"
#include "msgpack/decoder.h"
#include "src/proto/gateway.grpc.pb.h"
#include "tests/support/child_process.h"
#include "tests/support/cluster/cluster.h"
#include "tests/support/destination/scripted_gateway.h"
#include "tests/support/pack_util.h"

namespace gxr {
namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

constexpr char kSource[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr int kBuckets = 100;
// The snapshot's position; live transactions follow it.
constexpr uint64_t kSnapshotLsn = 1;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "destination_bench: %s\n", what.c_str());
  std::exit(1);
}

// An event of the source replicaset at position [0, lsn].
Event At(EventType type, uint64_t lsn) {
  Event e = testing_support::MakeEvent(type, kSource, {0, lsn}, type == NOP ? "" : "users");
  e.set_lsn(static_cast<int64_t>(lsn));
  e.set_updates(packtest::Nil());
  return e;
}

// `txs` transactions of `per_tx` INSERT rows after the snapshot, row ids
// (and so buckets) running on from transaction to transaction, then one
// position-only NOP. `last_lsn` is the NOP's position.
std::vector<Event> Stream(size_t txs, size_t per_tx, uint64_t& last_lsn) {
  std::vector<Event> out;
  out.reserve(txs * per_tx + 1);
  uint64_t lsn = kSnapshotLsn;
  for (size_t t = 0; t < txs; ++t) {
    const int64_t tsn = static_cast<int64_t>(lsn + 1);
    for (size_t r = 0; r < per_tx; ++r) {
      ++lsn;
      const uint64_t id = lsn;
      const uint64_t bucket = id % kBuckets + 1;
      Event e = At(INSERT, lsn);
      e.set_isdml(true);
      e.set_spaceid(512);
      e.set_hastsn(true);
      e.set_tsn(tsn);
      e.set_iscommit(r + 1 == per_tx);
      e.set_bucketid(static_cast<int32_t>(bucket));
      e.set_after(packtest::Arr({packtest::V(id), packtest::V(bucket), packtest::Str("name-" + std::to_string(id))}));
      out.push_back(std::move(e));
    }
  }
  last_lsn = lsn + 1;
  out.push_back(At(NOP, last_lsn));
  return out;
}

// User + system time of process `pid`, all of its threads.
double ChildCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) Fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(close + 2));
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The number `code` returns on `node`; 0 when it fails or returns anything
// else.
uint64_t EvalUint(clusterdouble::Node& node, const std::string& code) {
  const std::string data = node.Eval(code).data;
  msgpack::Decoder dec(data);
  if (!dec.ReadArrayHeader().ok()) return 0;
  Result<uint64_t> n = dec.ReadUint();
  return n.ok() ? *n : 0;
}

// Waits until `done` holds, looking every 5 ms, while the child runs.
// False when the child ended or `limit` passed.
template <typename Done>
bool Await(testutil::ChildProcess& child, std::chrono::seconds limit, Done done) {
  const auto deadline = WallClock::now() + limit;
  while (!done()) {
    if (WallClock::now() > deadline || child.Wait(0ms).has_value()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool progress_lines = false;

// With progress lines on: per second of a run, the events the storages
// stored in that second (by the lesser of their positions) and the
// destination's CPU time per event in it, on standard error. Shows whether
// the cost per event stays flat as the run goes on.
class Progress {
 public:
  Progress(pid_t pid, WallClock::time_point start, double cpu) : pid_(pid), at_(start), cpu_(cpu) {}
  // A line is wanted now.
  bool Due() const { return progress_lines && WallClock::now() - at_ >= 1s; }
  void Line(uint64_t events) {
    if (!Due() || events <= events_) return;
    const auto now = WallClock::now();
    const double secs = std::chrono::duration<double>(now - at_).count();
    const double cpu = ChildCpuSeconds(pid_);
    const double n = static_cast<double>(events - events_);
    std::fprintf(stderr, "  at %9llu events: %8.0f events/s %8.2f dest us/ev\n",
                 static_cast<unsigned long long>(events), n / secs, (cpu - cpu_) * 1e6 / n);
    at_ = now;
    cpu_ = cpu;
    events_ = events;
  }

 private:
  const pid_t pid_;
  WallClock::time_point at_;
  double cpu_;
  uint64_t events_ = 0;
};

void Header() {
  std::printf("%-38s %9s %8s %10s %9s %12s %10s %12s %9s\n", "run", "events", "wall s", "events/s", "tx/s",
              "dest us/ev", "dest cores", "here us/ev", "ev/eval");
}

// The destination program: this tree's, or another build's named by
// DESTINATION_BIN (to compare two builds on the same machine).
std::string program = GXR_DESTINATION_BIN;

// One run: a fresh cluster, gateway and destination.
void Run(const char* what, size_t txs, size_t per_tx) {
  clusterdouble::Cluster cluster;
  cluster.AddStorage("rs-1");
  cluster.AddStorage("rs-2");
  cluster.AddRouter();
  if (!cluster.Start().ok()) Fail("cluster double does not start");
  cluster.SetBucketsEvenly(kBuckets);
  for (size_t i = 0; i < 2; ++i) {
    if (!cluster.storage(i).Eval(testing_support::kUsersSpaceCode).ok) Fail("cannot create the space");
  }

  testing_support::ScriptedGateway gateway;
  gateway.SetReplicasets({kSource});
  gateway.SetSchema(testing_support::UsersSchema());
  if (!gateway.Start().ok()) Fail("scripted gateway does not start");

  testutil::TempDir dir;
  std::ostringstream cfg;
  cfg << "destination:\n"
      << "  gateway: {host: \"127.0.0.1\", port: \"" << gateway.Port() << "\"}\n"
      << "  http_server: {host: \"127.0.0.1\", port: \"0\"}\n"
      << "  metrics_enabled: true\n"
      << "  buffer_size: 1024\n"
      << "  retry_attempts: 3\n  start_retry_delay: 100\n  max_retry_delay: 1000\n"
      << "  log_level: \"warn\"\n"
      << "  skein_routers:\n    hosts: [\"" << cluster.router(0).Address() << "\"]\n"
      << "    user: \"test\"\n    password: \"test-secret\"\n";
  const std::string config = dir.Write("destination.yaml", cfg.str());
  const std::string log = dir.path() + "/destination.log";

  uint64_t last_lsn = 0;
  std::vector<Event> events = Stream(txs, per_tx, last_lsn);
  const size_t total = events.size();

  testutil::ChildProcess child(program, {"--config", config}, log);
  if (!child.started()) Fail("cannot start " + program);
  CancelSource setup = CancelSource::WithTimeout(Context(), 60s);
  auto snap = gateway.NextSnapshots(setup.ctx());
  if (snap == nullptr) Fail("no snapshot call; log: " + log);
  snap->Send(At(NOP, kSnapshotLsn));
  snap->End();
  auto live = gateway.NextEvents(setup.ctx());
  if (live == nullptr) Fail("no live stream; log: " + log);

  size_t evals0 = 0;
  for (size_t i = 0; i < 2; ++i) evals0 += cluster.storage(i).Requests();
  const double dest0 = ChildCpuSeconds(child.pid());
  const double self0 = gxr::bench::CpuSeconds();
  const auto t0 = WallClock::now();
  for (Event& e : events) live->Send(std::move(e));
  // One small read per storage and probe (a dump of the double would copy
  // every row).
  const std::string position_code = "local t = box.space._cdc_state:get('" + std::string(kSource) +
                                    "') return t ~= nil and t[2] ~= nil and t[2][2] or 0";
  auto position = [&](size_t storage) { return EvalUint(cluster.storage(storage), position_code); };
  Progress progress(child.pid(), t0, dest0);
  const bool stored = Await(child, 600s, [&] {
    // The storages are only asked once the whole stream went out (or for a
    // progress line): the probes take the doubles' evaluation lock.
    if (live->Written() < total && !progress.Due()) return false;
    const uint64_t least = std::min(position(0), position(1));
    if (least > kSnapshotLsn) progress.Line(least - kSnapshotLsn);
    return least == last_lsn;
  });
  if (!stored) {
    Fail(std::string(what) + ": the positions did not arrive (" + std::to_string(live->Written()) + " of " +
         std::to_string(total) + " events written to the destination); log: " + log);
  }
  const double wall = std::chrono::duration<double>(WallClock::now() - t0).count();
  const double dest = ChildCpuSeconds(child.pid()) - dest0;
  const double self = gxr::bench::CpuSeconds() - self0;
  size_t evals = 0;
  for (size_t i = 0; i < 2; ++i) evals += cluster.storage(i).Requests();
  evals -= evals0;
  // Every row arrived (a run that lost rows would measure nothing).
  uint64_t rows = 0;
  for (size_t i = 0; i < 2; ++i) rows += EvalUint(cluster.storage(i), "return box.space.users:len()");
  if (rows != txs * per_tx) {
    Fail(std::string(what) + ": " + std::to_string(rows) + " rows stored of " + std::to_string(txs * per_tx) +
         "; log: " + log);
  }
  const double n = static_cast<double>(total);
  std::printf("%-38s %9zu %8.3f %10.0f %9.0f %12.2f %10.2f %12.2f %9.1f\n", what, total, wall, n / wall,
              static_cast<double>(txs) / wall, dest * 1e6 / n, dest / wall, self * 1e6 / n,
              evals == 0 ? 0.0 : n / static_cast<double>(evals));
  std::fflush(stdout);
  child.Signal(SIGTERM);
  (void)child.Wait(60s);
}

// The scripted gateway's stream of the same events into a plain gRPC reader
// in this process: the most the feed can deliver.
void Feed(const char* what, size_t txs, size_t per_tx) {
  testing_support::ScriptedGateway gateway;
  if (!gateway.Start().ok()) Fail("scripted gateway does not start");
  uint64_t last_lsn = 0;
  std::vector<Event> events = Stream(txs, per_tx, last_lsn);
  const size_t total = events.size();
  auto stub = Gateway::NewStub(
      grpc::CreateChannel(gateway.Host() + ":" + gateway.Port(), grpc::InsecureChannelCredentials()));
  State req;
  Receiver* r = req.add_receivers();
  r->set_replicasetuuid(kSource);
  grpc::ClientContext ctx;
  auto reader = stub->GetEvents(&ctx, req);
  CancelSource setup = CancelSource::WithTimeout(Context(), 60s);
  auto live = gateway.NextEvents(setup.ctx());
  if (live == nullptr) Fail("no call");
  const double self0 = gxr::bench::CpuSeconds();
  const auto t0 = WallClock::now();
  for (Event& e : events) live->Send(std::move(e));
  Event e;
  size_t n = 0;
  while (n < total && reader->Read(&e)) ++n;
  const double wall = std::chrono::duration<double>(WallClock::now() - t0).count();
  const double self = gxr::bench::CpuSeconds() - self0;
  ctx.TryCancel();
  while (reader->Read(&e)) {
  }
  (void)reader->Finish();
  const double events_n = static_cast<double>(n);
  std::printf("%-38s %9zu %8.3f %10.0f %9.0f %12s %10s %12.2f %9s\n", what, n, wall, events_n / wall,
              static_cast<double>(txs) / wall, "-", "-", self * 1e6 / events_n, "-");
  std::fflush(stdout);
}

}  // namespace
}  // namespace gxr

int main(int argc, char** argv) {
  const size_t singles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000;
  const size_t large = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 400;
  gxr::progress_lines = argc > 3 && std::string(argv[3]) == "progress";
  if (const char* other = std::getenv("DESTINATION_BIN"); other != nullptr && *other != '\0') gxr::program = other;
  gxr::korvel::RegisterExtensions();
  gxr::Header();
  gxr::Feed("feed alone, 1-row transactions", singles, 1);
  gxr::Run("destination, 1-row transactions", singles, 1);
  gxr::Feed("feed alone, 100-row transactions", large, 100);
  gxr::Run("destination, 100-row transactions", large, 100);
  return 0;
}
