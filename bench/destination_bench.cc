// Transactions through the destination program, and what they cost it (not
// part of the tests' pass/fail).
//
// The real `destination` binary runs as a child process against a scripted
// gateway and the cluster double (two storages, one router), both in this
// process. After an empty snapshot (one closing NOP) the live stream carries
// N source transactions of INSERT rows spread over the buckets of both
// storages; a case is over when each storage's `_cdc_state` holds the
// position of the last row it got (a position that comes without rows may
// be stored later than the rows around it: the end is taken from the rows).
// Each case has a fresh cluster, gateway and destination:
//   deep     catch-up: the source committed everything while the destination
//            was stopped, so the whole stream is queued at once;
//   shallow  paced: one transaction queued every 1/rate seconds, a rate well
//            below what the destination manages, so its queues stay short;
// each with 1-row and with 100-row transactions. What is measured is the
// program from outside (its process and the storages' state), whatever its
// threads and batching look like.
//
// Columns:
//   tx/s rows/s  transactions and rows from the first event queued to the
//                last position stored
//   us/tx us/row the destination's CPU time (user + system of the child,
//                every thread) per transaction and per row
//   tx/eval      transactions per evaluation request the storages answered
//                (this program reads the storages in-process: its reads are
//                no requests)
//   wakes/tx     voluntary context switches of the child's threads per
//                transaction: threads that went to sleep and were woken
//   peak MiB     the child's resident-memory high-water mark (VmHWM)
//   p50/p99 ms   shallow cases: from the queueing of a transaction on the
//                gateway's stream to its rows' positions stored in
//                `_cdc_state` on every storage that got rows of it. A watcher
//                per storage reads the record (one in-process index lookup)
//                after each request that storage finished.
// After the table, measured in the same run, the reference: trivial
// evaluations (`return 1`) that one client with one request in flight gets
// answered by a storage of the same double, per storage with both storages
// driven at once, and their sum (the better of a measure before the cases
// and one after them); and the 1-row deep case's tx/s as a share of that
// sum.
//
//   destination_bench [deep 1-row txs, default 20000] [deep 100-row txs, 1000]
//                     [shallow 1-row txs, 5000] [shallow 100-row txs, 300]
//                     [progress]
// A count of 0 leaves its case out. "progress" adds a line per second of
// each case on standard error. The environment variable DESTINATION_BIN
// names another build of the program to run instead of this tree's.
// The figures depend on the machine's load; the program exits 0 once it has
// measured, 1 when a case could not be set up or did not finish.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench/process_usage.h"
#include "connector/extensions.h"
#include "msgpack/decoder.h"
#include "src/proto/gateway.grpc.pb.h"
#include "tests/support/bxp_test_server.h"
#include "tests/support/child_process.h"
#include "tests/support/cluster/cluster.h"
#include "tests/support/destination/scripted_gateway.h"
#include "tests/support/pack_util.h"

namespace gxr {
namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

constexpr char kSource[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr size_t kStorages = 2;
constexpr int kBuckets = 100;
// The snapshot's position; live transactions follow it.
constexpr uint64_t kSnapshotLsn = 1;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "destination_bench: %s\n", what.c_str());
  std::exit(1);
}

// The storage that owns `bucket`, as Cluster::SetBucketsEvenly(kBuckets)
// spreads them: equal runs in storage order.
size_t StorageOf(uint64_t bucket) {
  constexpr uint64_t per = (kBuckets + kStorages - 1) / kStorages;
  return static_cast<size_t>((bucket - 1) / per);
}

// An event of the source replicaset at position [0, lsn].
Event At(EventType type, uint64_t lsn) {
  Event e = testsupport::MakeEvent(type, kSource, {0, lsn}, type == NOP ? "" : "users");
  e.set_lsn(static_cast<int64_t>(lsn));
  e.set_updates(testsupport::Nil());
  return e;
}

// A storage's part of a transaction: the position of its last row there.
struct Need {
  uint64_t lsn = 0;
  size_t tx = 0;
};

// What a case sends: `txs` transactions of `per_tx` INSERT rows after the
// snapshot, row ids (and so buckets) running on from transaction to
// transaction.
struct Workload {
  std::vector<std::vector<Event>> txs;
  size_t rows = 0;
  // Per storage, in transaction order: the transactions with rows there.
  std::vector<Need> needs[kStorages];
};

Workload MakeWorkload(size_t txs, size_t per_tx) {
  Workload w;
  w.txs.resize(txs);
  w.rows = txs * per_tx;
  uint64_t lsn = kSnapshotLsn;
  for (size_t t = 0; t < txs; ++t) {
    const int64_t tsn = static_cast<int64_t>(lsn + 1);
    uint64_t last_on[kStorages] = {};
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
      e.set_after(testsupport::Arr({testsupport::V(id), testsupport::V(bucket), testsupport::Str("name-" + std::to_string(id))}));
      w.txs[t].push_back(std::move(e));
      last_on[StorageOf(bucket)] = lsn;
    }
    for (size_t s = 0; s < kStorages; ++s) {
      if (last_on[s] != 0) w.needs[s].push_back({last_on[s], t});
    }
  }
  return w;
}

// Every storage holds the position of the last row it got; `position(s)`
// answers storage s's.
template <typename Position>
bool AllStored(const Workload& w, Position position) {
  for (size_t s = 0; s < kStorages; ++s) {
    if (!w.needs[s].empty() && position(s) < w.needs[s].back().lsn) return false;
  }
  return true;
}

// The source's position stored in a storage's `_cdc_state` (0 when there is
// none), read in-process: the storage's lock for one index lookup, and no
// request.
uint64_t StoredPosition(testsupport::Node& node) {
  static const std::string code = "local t = box.space._cdc_state:get('" + std::string(kSource) +
                                  "') return t ~= nil and t[2] ~= nil and t[2][2] or 0";
  const std::string data = node.Eval(code).data;
  msgpack::Decoder dec(data);
  if (!dec.ReadArrayHeader().ok()) return 0;
  Result<uint64_t> n = dec.ReadUint();
  return n.ok() ? *n : 0;
}

// Follows one storage's stored position: after each request the storage
// finished it reads the position and notes, for every transaction whose
// rows there it now covers, the time. Its thread runs from construction to
// destruction.
class PositionWatch {
 public:
  PositionWatch(testsupport::Node& node, const std::vector<Need>& needs)
      : node_(node), needs_(needs), stored_(needs.size()), thread_([this](std::stop_token stop) { Loop(stop); }) {}
  ~PositionWatch() = default;  // the jthread is stopped and joined first

  uint64_t position() const { return position_.load(); }
  // When needs[i] was seen stored; read once the watch is stopped.
  const std::vector<WallClock::time_point>& stored() const { return stored_; }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop(const std::stop_token& stop) {
    size_t seen = node_.Handled();
    Probe();
    while (!stop.stop_requested()) {
      // The timeout only lets the stop be seen.
      if (!node_.WaitHandled(seen, 20ms)) continue;
      seen = node_.Handled();
      Probe();
    }
  }
  void Probe() {
    const uint64_t p = StoredPosition(node_);
    const auto now = WallClock::now();
    position_.store(p);
    while (next_ < needs_.size() && needs_[next_].lsn <= p) stored_[next_++] = now;
  }

  testsupport::Node& node_;
  const std::vector<Need>& needs_;
  std::vector<WallClock::time_point> stored_;  // the watch thread's until Stop
  size_t next_ = 0;                            // the watch thread's
  std::atomic<uint64_t> position_{0};
  std::jthread thread_;  // last: started once the rest is made
};

// Waits until `done` holds, looking every 5 ms, while the child runs; calls
// `tick` at each look. False when the child ended or `limit` passed.
template <typename Done, typename Tick>
bool Await(testsupport::ChildProcess& child, std::chrono::seconds limit, Done done, Tick tick) {
  const auto deadline = WallClock::now() + limit;
  while (!done()) {
    if (WallClock::now() > deadline || child.Wait(0ms).has_value()) return false;
    tick();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool progress_lines = false;

// What the child used from the start of a case: CPU time and wake-ups, with
// a progress line on standard error per second when asked for (shows
// whether the cost per row stays flat as the case goes on).
class Meter {
 public:
  explicit Meter(pid_t pid)
      : pid_(pid), wakeups_(pid), start_(WallClock::now()), cpu0_(bench::ProcessCpuSeconds(pid)),
        line_at_(start_), line_cpu_(cpu0_), sample_at_(start_) {}

  // Now and then: samples the threads' switches (a thread that ends loses
  // at most the time since) and prints a progress line; `stored` answers
  // the rows stored so far, and is asked only for a line.
  template <typename Stored>
  void Tick(Stored stored) {
    const auto now = WallClock::now();
    if (now - sample_at_ >= 100ms) {
      wakeups_.Sample();
      sample_at_ = now;
    }
    if (!progress_lines || now - line_at_ < 1s) return;
    const uint64_t rows = stored();
    if (rows <= line_rows_) return;
    const double cpu = bench::ProcessCpuSeconds(pid_);
    const double n = static_cast<double>(rows - line_rows_);
    std::fprintf(stderr, "  at %9llu rows: %8.0f rows/s %8.2f dest us/row\n", static_cast<unsigned long long>(rows),
                 n / std::chrono::duration<double>(now - line_at_).count(), (cpu - line_cpu_) * 1e6 / n);
    line_at_ = now;
    line_cpu_ = cpu;
    line_rows_ = rows;
  }
  WallClock::time_point start() const { return start_; }
  // Wall time, CPU time and wake-ups since the start.
  void Finish(double& wall, double& cpu, uint64_t& wakeups) {
    wall = std::chrono::duration<double>(WallClock::now() - start_).count();
    cpu = bench::ProcessCpuSeconds(pid_) - cpu0_;
    wakeups_.Sample();
    wakeups = wakeups_.Count();
  }

 private:
  const pid_t pid_;
  bench::ThreadWakeups wakeups_;
  const WallClock::time_point start_;
  const double cpu0_;
  WallClock::time_point line_at_;
  double line_cpu_;
  uint64_t line_rows_ = 0;
  WallClock::time_point sample_at_;
};

struct Figures {
  size_t txs = 0;
  size_t rows = 0;
  double wall = 0;
  double cpu = 0;
  uint64_t wakeups = 0;
  size_t evals = 0;
  double peak_mib = 0;
  std::vector<double> latencies_ms;  // shallow cases
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void Header() {
  std::printf("%-26s %6s %6s %6s %7s %8s %7s %7s %7s %8s %7s %7s %7s\n", "case", "txs", "rows", "wall s", "tx/s",
              "rows/s", "us/tx", "us/row", "tx/eval", "wakes/tx", "peakMiB", "p50 ms", "p99 ms");
}

void Print(const std::string& name, const Figures& f) {
  const double txs = static_cast<double>(f.txs);
  const double rows = static_cast<double>(f.rows);
  char p50[16] = "-", p99[16] = "-";
  if (!f.latencies_ms.empty()) {
    std::snprintf(p50, sizeof p50, "%.2f", Percentile(f.latencies_ms, 0.50));
    std::snprintf(p99, sizeof p99, "%.2f", Percentile(f.latencies_ms, 0.99));
  }
  std::printf("%-26s %6zu %6zu %6.2f %7.0f %8.0f %7.1f %7.2f %7.2f %8.2f %7.1f %7s %7s\n", name.c_str(), f.txs, f.rows,
              f.wall, txs / f.wall, rows / f.wall, f.cpu * 1e6 / txs, f.cpu * 1e6 / rows,
              f.evals == 0 ? 0.0 : txs / static_cast<double>(f.evals), static_cast<double>(f.wakeups) / txs,
              f.peak_mib, p50, p99);
  std::fflush(stdout);
}

// A fresh cluster double: two storages with the users space, one router.
class DestinationCluster {
 public:
  DestinationCluster() {
    for (size_t i = 0; i < kStorages; ++i) cluster.AddStorage("rs-" + std::to_string(i + 1));
    cluster.AddRouter();
    if (!cluster.Start().ok()) Fail("cluster double does not start");
    cluster.SetBucketsEvenly(kBuckets);
    for (size_t i = 0; i < kStorages; ++i) {
      if (!cluster.storage(i).Eval(testsupport::kUsersSpaceCode).ok) Fail("cannot create the space");
    }
  }
  testsupport::Cluster cluster;
};

// The destination program: this tree's, or another build's named by
// DESTINATION_BIN (to compare two builds on the same machine).
std::string program = GXR_DESTINATION_BIN;

// One case: `rate` transactions per second, or all at once when 0.
Figures Run(const std::string& name, size_t txs, size_t per_tx, double rate) {
  DestinationCluster dest;
  testsupport::Cluster& cluster = dest.cluster;
  testsupport::ScriptedGateway gateway;
  gateway.SetReplicasets({kSource});
  gateway.SetSchema(testsupport::UsersSchema());
  if (!gateway.Start().ok()) Fail("scripted gateway does not start");

  testsupport::TempDir dir;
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

  Workload work = MakeWorkload(txs, per_tx);

  testsupport::ChildProcess child(program, {"--config", config}, log);
  if (!child.started()) Fail("cannot start " + program);
  CancelSource setup = CancelSource::WithTimeout(Context(), 60s);
  auto snap = gateway.NextSnapshots(setup.ctx());
  if (snap == nullptr) Fail(name + ": no snapshot call; log: " + log);
  snap->Send(At(NOP, kSnapshotLsn));
  snap->End();
  auto live = gateway.NextEvents(setup.ctx());
  if (live == nullptr) Fail(name + ": no live stream; log: " + log);
  auto least_position = [&] {
    uint64_t least = UINT64_MAX;
    for (size_t i = 0; i < kStorages; ++i) least = std::min(least, StoredPosition(cluster.storage(i)));
    return least;
  };
  // Rows stored so far, near enough for a progress line: by the greater
  // position.
  auto rows_stored = [](auto position) {
    uint64_t most = 0;
    for (size_t i = 0; i < kStorages; ++i) most = std::max(most, position(i));
    return most > kSnapshotLsn ? most - kSnapshotLsn : 0;
  };
  auto position_now = [&](size_t s) { return StoredPosition(cluster.storage(s)); };
  // The snapshot's position is stored everywhere: the destination is idle.
  if (!Await(child, 60s, [&] { return least_position() == kSnapshotLsn; }, [] {})) {
    Fail(name + ": the snapshot's position did not arrive; log: " + log);
  }

  std::vector<std::unique_ptr<PositionWatch>> watches;
  if (rate > 0) {
    for (size_t i = 0; i < kStorages; ++i) {
      watches.push_back(std::make_unique<PositionWatch>(cluster.storage(i), work.needs[i]));
    }
  }
  auto handled = [&] {
    size_t n = 0;
    for (size_t i = 0; i < kStorages; ++i) n += cluster.storage(i).Handled();
    return n;
  };
  const size_t evals0 = handled();
  const size_t total = work.rows;
  std::vector<WallClock::time_point> queued(txs);
  Meter meter(child.pid());
  bool stored = false;
  if (rate == 0) {
    for (auto& tx : work.txs) {
      for (Event& e : tx) live->Send(std::move(e));
    }
    stored = Await(
        child, 600s,
        // The storages are only asked once the whole stream went out: the
        // reads take the storages' locks.
        [&] { return live->Written() == total && AllStored(work, position_now); },
        [&] { meter.Tick([&] { return rows_stored(position_now); }); });
  } else {
    auto position_watched = [&](size_t s) { return watches[s]->position(); };
    const auto period = std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(1.0 / rate));
    for (size_t t = 0; t < txs; ++t) {
      std::this_thread::sleep_until(meter.start() + period * static_cast<int64_t>(t));
      queued[t] = WallClock::now();
      for (Event& e : work.txs[t]) live->Send(std::move(e));
      meter.Tick([&] { return rows_stored(position_watched); });
      if (child.Wait(0ms).has_value()) break;
    }
    stored = Await(
        child, 600s, [&] { return AllStored(work, position_watched); },
        [&] { meter.Tick([&] { return rows_stored(position_watched); }); });
  }
  if (!stored) {
    Fail(name + ": the positions did not arrive (" + std::to_string(live->Written()) + " of " +
         std::to_string(total) + " events written to the destination); log: " + log);
  }
  Figures f;
  meter.Finish(f.wall, f.cpu, f.wakeups);
  f.evals = handled() - evals0;
  f.peak_mib = bench::PeakRssMiB(child.pid());
  f.txs = txs;
  f.rows = work.rows;
  if (rate > 0) {
    std::vector<WallClock::time_point> done(txs, WallClock::time_point::min());
    for (size_t s = 0; s < kStorages; ++s) {
      watches[s]->Stop();
      for (size_t i = 0; i < work.needs[s].size(); ++i) {
        WallClock::time_point& d = done[work.needs[s][i].tx];
        d = std::max(d, watches[s]->stored()[i]);
      }
    }
    for (size_t t = 0; t < txs; ++t) {
      f.latencies_ms.push_back(std::chrono::duration<double, std::milli>(done[t] - queued[t]).count());
    }
  }
  // Every row arrived (a case that lost rows would measure nothing).
  uint64_t rows = 0;
  for (size_t i = 0; i < kStorages; ++i) {
    const std::string data = cluster.storage(i).Eval("return box.space.users:len()").data;
    msgpack::Decoder dec(data);
    if (dec.ReadArrayHeader().ok()) {
      Result<uint64_t> n = dec.ReadUint();
      if (n.ok()) rows += *n;
    }
  }
  if (rows != work.rows) {
    Fail(name + ": " + std::to_string(rows) + " rows stored of " + std::to_string(work.rows) + "; log: " + log);
  }
  child.Signal(SIGTERM);
  (void)child.Wait(60s);
  return f;
}

// ------------------------------------------------------------- the reference

bool ReadExactly(int fd, char* into, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, into, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One client on a plain socket to the node at `address` ("127.0.0.1:port"),
// with one EVAL of `return 1` in flight at a time: the answers received in
// [from, to), per second. Fails the program on an error answer.
double TrivialEvalRate(const std::string& address, WallClock::time_point from, WallClock::time_point to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("reference: no socket");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char greeting[128];
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      !ReadExactly(fd, greeting, sizeof greeting)) {
    Fail("reference: cannot connect to " + address);
  }
  using Packer = ::msgpack::packer<::msgpack::sbuffer>;
  const std::string header = testsupport::Pack([](Packer& pk) {
    pk.pack_map(2);
    pk.pack(0x00);  // request type
    pk.pack(8);     // EVAL
    pk.pack(0x01);  // sync
    pk.pack(1);
  });
  const std::string body = testsupport::Pack([](Packer& pk) {
    pk.pack_map(2);
    pk.pack(0x27);  // expression
    pk.pack(std::string("return 1"));
    pk.pack(0x21);  // arguments
    pk.pack_array(0);
  });
  const std::string frame = testsupport::FrameBytes(header, body);
  std::string reply;
  size_t answered = 0;
  for (auto now = WallClock::now(); now < to; now = WallClock::now()) {
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      Fail("reference: send failed");
    }
    unsigned char prefix[5];
    if (!ReadExactly(fd, reinterpret_cast<char*>(prefix), 5) || prefix[0] != 0xce) Fail("reference: bad reply");
    reply.resize((size_t{prefix[1]} << 24) | (size_t{prefix[2]} << 16) | (size_t{prefix[3]} << 8) | prefix[4]);
    if (!ReadExactly(fd, reply.data(), reply.size())) Fail("reference: reply cut short");
    // The header's request type is 0 for an answer with data.
    const ::msgpack::object_handle h = ::msgpack::unpack(reply.data(), reply.size());
    const ::msgpack::object& m = h.get();
    bool ok = false;
    if (m.type == ::msgpack::type::MAP) {
      for (uint32_t i = 0; i < m.via.map.size; ++i) {
        const auto& kv = m.via.map.ptr[i];
        if (kv.key.type == ::msgpack::type::POSITIVE_INTEGER && kv.key.via.u64 == 0) {
          ok = kv.val.type == ::msgpack::type::POSITIVE_INTEGER && kv.val.via.u64 == 0;
        }
      }
    }
    if (!ok) Fail("reference: the evaluation failed");
    if (WallClock::now() >= from) ++answered;
  }
  ::close(fd);
  return static_cast<double>(answered) / std::chrono::duration<double>(to - from).count();
}

// Per storage, with both driven at once; [kStorages] is their sum.
std::vector<double> Reference() {
  DestinationCluster dest;
  const auto from = WallClock::now() + 300ms;  // after a warm-up
  const auto to = from + 2s;
  std::vector<double> rates(kStorages + 1);
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < kStorages; ++i) {
      clients.emplace_back([&, i] { rates[i] = TrivialEvalRate(dest.cluster.storage(i).Address(), from, to); });
    }
  }
  for (size_t i = 0; i < kStorages; ++i) rates[kStorages] += rates[i];
  return rates;
}

// The higher of two references: on a shared machine the lower one is the
// one that other work slowed.
std::vector<double> Best(std::vector<double> a, std::vector<double> b) { return a.back() >= b.back() ? a : b; }

}  // namespace
}  // namespace gxr

int main(int argc, char** argv) {
  size_t counts[] = {20'000, 1'000, 5'000, 300};
  size_t given = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "progress") {
      gxr::progress_lines = true;
    } else if (given < std::size(counts) && !arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
      counts[given++] = std::strtoull(arg.c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: destination_bench [deep 1-row txs] [deep 100-row txs] [shallow 1-row txs] "
                   "[shallow 100-row txs] [progress]\n");
      return 2;
    }
  }
  if (const char* other = std::getenv("DESTINATION_BIN"); other != nullptr && *other != '\0') gxr::program = other;
  gxr::korvel::RegisterExtensions();
  // Paced rates, well below what the destination manages on one core.
  constexpr double kShallowSingles = 500;
  constexpr double kShallowLarge = 20;
  struct Case {
    std::string name;
    size_t txs;
    size_t per_tx;
    double rate;
  };
  const Case cases[] = {
      {"deep, 1-row tx", counts[0], 1, 0},
      {"deep, 100-row tx", counts[1], 100, 0},
      {"shallow, 1-row tx, " + std::to_string(static_cast<int>(kShallowSingles)) + "/s", counts[2], 1,
       kShallowSingles},
      {"shallow, 100-row tx, " + std::to_string(static_cast<int>(kShallowLarge)) + "/s", counts[3], 100,
       kShallowLarge},
  };
  const auto start = std::chrono::steady_clock::now();
  // Taken before and after the cases, the better of the two.
  const std::vector<double> ref_before = gxr::Reference();
  gxr::Header();
  double deep_singles = 0;
  for (const Case& c : cases) {
    if (c.txs == 0) continue;
    const gxr::Figures f = gxr::Run(c.name, c.txs, c.per_tx, c.rate);
    gxr::Print(c.name, f);
    if (c.per_tx == 1 && c.rate == 0) deep_singles = static_cast<double>(f.txs) / f.wall;
  }
  const std::vector<double> ref = gxr::Best(ref_before, gxr::Reference());
  std::printf("reference, 1 client per storage, 1 'return 1' in flight: %.0f + %.0f = %.0f evals/s", ref[0], ref[1],
              ref[2]);
  if (deep_singles > 0) std::printf("; deep 1-row tx/s = %.3f of it", deep_singles / ref[2]);
  std::printf("\n(%.0f s in all)\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
