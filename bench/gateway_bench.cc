// Throughput of the gateway service (not part of the tests' pass/fail).
//
// Rows go from the scripted source's replication stream over loopback
// through the gateway (conversion, transaction grouping, output queue) and
// its gRPC stream to a client reading on loopback, once as single-row
// transactions and once as transactions of many rows. Beside them, in the
// same run:
//   - the same rows read through ReplicasetCDC alone (a counting applier);
//   - a plain gRPC server stream of ready-made events of the same size,
//     with nothing behind it (the ceiling that gRPC itself sets).
//
// The scripted source and the reading client each run in a process of their
// own (this program started again in the modes "source" and "client"), so
// the figures of this process are those of the part under test alone:
//   rows/s       the rate the client saw, from its call's start to its last event
//   of plain     that rate as a fraction of the plain stream's in this run
//   CPU us/row   user + system time of this process (every thread) per row
//   allocs/row   operator new calls of this process per row
//   wakes/row    voluntary context switches of this process per row: each is
//                a thread that went to sleep (a futex or socket wait) and
//                was woken again
//   peak RSS     the high-water mark of this process's resident memory
//                during the run (VmHWM, reset before each run once the heap
//                freed by earlier runs went back to the system)
//
// Each figure is the fastest of `repeats` runs, taken in turns.
//
//   gateway_bench [single-row transactions] [transactions] [rows per transaction] [repeats]
//   (defaults 1000000, 10000, 100, 3)

#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bench/alloc_count.h"
#include "bench/process_usage.h"
#include "connector/extensions.h"
#include "sdk/streamer.h"
#include "src/internal/config/config.h"
#include "src/internal/gateway/gateway.h"
#include "src/proto/gateway.grpc.pb.h"
#include "tests/support/cdc_server.h"
#include "tests/support/child_process.h"
#include "tests/support/pack_util.h"

namespace {

using namespace gxr;  // NOLINT
using WallClock = std::chrono::steady_clock;

constexpr char kRs[] = "7d3c1f5e-0000-4000-8000-00000000a001";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "gateway_bench: %s\n", why.c_str());
  std::abort();
}
constexpr size_t kRowsPerItem = 10000;

std::string Row(uint64_t lsn, uint64_t distance, bool commit) {
  testsupport::RowHeader h;
  h.code = 2;
  h.replica_id = 1;
  h.lsn = lsn;
  h.timestamp = 1700000000.25;
  h.tsn = distance;
  if (commit) h.flags = korvel::kFlagCommit;
  return testsupport::RowFrame(
      h, testsupport::InsertBody(512, testsupport::Arr({testsupport::V(lsn), testsupport::V(lsn % 3000),
                                               testsupport::Str("some text value"), testsupport::V(true)})));
}

// Queues `txs` transactions of `per_tx` rows on the source's stream.
void QueueRows(testsupport::CdcInstance& inst, size_t txs, size_t per_tx) {
  std::string chunk;
  uint64_t lsn = 0;
  for (size_t t = 0; t < txs; ++t) {
    for (size_t i = 0; i < per_tx; ++i) {
      chunk += Row(++lsn, i, i + 1 == per_tx);
      if (lsn % kRowsPerItem == 0) {
        inst.replication().Stream(std::move(chunk));
        chunk.clear();
      }
    }
  }
  if (!chunk.empty()) inst.replication().Stream(std::move(chunk));
}

// Mode "source": a scripted source with the rows queued; prints its address
// and serves until it is killed.
[[noreturn]] void RunSource(size_t txs, size_t per_tx) {
  testsupport::CdcInstanceOptions o;
  o.replicaset_uuid = kRs;
  testsupport::SpaceDef s;
  s.id = 512;
  s.name = "tester";
  s.field_count = 4;
  s.fields = {{"id", "unsigned"}, {"bucket_id", "unsigned"}, {"text", "string"}, {"flag", "boolean"}};
  s.indexes = {testsupport::IndexDef{0, "primary", "TREE", true, {{0, "unsigned"}}}};
  o.server.spaces = {s};
  o.server.log_frames = false;
  auto inst = std::make_unique<testsupport::CdcInstance>(o);
  if (!inst->Start().ok()) Die("the source did not start");
  QueueRows(*inst, txs, per_tx);
  std::printf("address %s\n", inst->Address().c_str());
  std::fflush(stdout);
  for (;;) pause();
}

// Mode "client": reads `rows` events of one GetEvents call, prints how many
// and how long it took, then cancels the call.
int RunClient(const std::string& address, size_t rows) {
  auto stub = gxr::Gateway::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  State req;
  Receiver* r = req.add_receivers();
  r->set_replicasetuuid(kRs);
  r->add_vclock(0);
  r->add_vclock(0);
  grpc::ClientContext ctx;
  const auto start = WallClock::now();
  auto reader = stub->GetEvents(&ctx, req);
  gxr::Event e;
  size_t n = 0;
  while (n < rows && reader->Read(&e)) ++n;
  const double secs = std::chrono::duration<double>(WallClock::now() - start).count();
  std::printf("read %zu %.6f\n", n, secs);
  std::fflush(stdout);
  ctx.TryCancel();
  while (reader->Read(&e)) {
  }
  (void)reader->Finish();
  return 0;
}

std::string Self() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) Die("no /proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The scripted source in a child process.
class SourceProcess {
 public:
  SourceProcess(const testsupport::TempDir& dir, size_t txs, size_t per_tx)
      : out_(dir.path() + "/source-" + std::to_string(++runs_) + ".out"),
        child_(Self(), {"source", std::to_string(txs), std::to_string(per_tx)}, out_) {
    if (!testsupport::WaitForText(out_, "\n", std::chrono::minutes(5))) Die("the source did not start");
    const std::string text = ReadFile(out_);
    const auto at = text.find("address ");
    if (at == std::string::npos) Die("the source said: " + text);
    address_ = text.substr(at + 8, text.find('\n', at) - at - 8);
  }
  const std::string& address() const { return address_; }

 private:
  static inline int runs_ = 0;
  std::string out_;
  testsupport::ChildProcess child_;
  std::string address_;
};

// What this process used during one run.
struct Usage {
  double cpu = 0;
  long voluntary = 0;
  uint64_t allocs = 0;
  static Usage Now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    Usage r;
    r.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    r.voluntary = u.ru_nvcsw;
    r.allocs = gxr::bench::Allocations();
    return r;
  }
};

using bench::PeakRssMiB;
using bench::ResetPeakRss;

struct Figures {
  size_t rows = 0;
  double secs = 0;
  Usage used;
  double rss = 0;
  double rate() const { return static_cast<double>(rows) / secs; }
};

void Print(const char* what, const Figures& f, std::optional<double> plain_rate) {
  const double n = static_cast<double>(f.rows);
  char ratio[16] = "      -";
  if (plain_rate) std::snprintf(ratio, sizeof(ratio), "%6.0f%%", 100.0 * f.rate() / *plain_rate);
  std::printf("%-42s %8zu %7.3f %9.0f %s %9.2f %9.1f %9.3f %8.1f\n", what, f.rows, f.secs, f.rate(), ratio,
              f.used.cpu * 1e6 / n, static_cast<double>(f.used.allocs) / n, static_cast<double>(f.used.voluntary) / n,
              f.rss);
  std::fflush(stdout);
}

// Runs the client process against `address` for `rows` events; the figures
// are this process's usage meanwhile.
Figures ClientRun(const testsupport::TempDir& dir, const std::string& address, size_t rows) {
  static int runs = 0;
  const std::string out = dir.path() + "/client-" + std::to_string(++runs) + ".out";
  ResetPeakRss();
  const Usage before = Usage::Now();
  testsupport::ChildProcess client(Self(), {"client", address, std::to_string(rows)}, out);
  if (client.Wait(std::chrono::minutes(30)) != std::optional<int>(0)) Die("the client failed: " + ReadFile(out));
  const Usage after = Usage::Now();
  Figures f;
  f.rss = PeakRssMiB();
  f.used = {after.cpu - before.cpu, after.voluntary - before.voluntary, after.allocs - before.allocs};
  const std::string text = ReadFile(out);
  const auto at = text.find("read ");
  if (at == std::string::npos || std::sscanf(text.c_str() + at, "read %zu %lf", &f.rows, &f.secs) != 2) {
    Die("the client said: " + text);
  }
  return f;
}

Figures StreamerAlone(const testsupport::TempDir& dir, size_t txs, size_t per_tx) {
  SourceProcess source(dir, txs, per_tx);
  const size_t rows = txs * per_tx;
  sdk::Options o;
  o.User = "test";
  o.Password = "test-secret";
  o.Anonymous = true;
  auto s = sdk::ReplicasetCDC::NewReplicasetStreamer({source.address()}, o);
  if (!s.ok()) Die(s.error().ToString());
  CancelSource cancel;
  size_t n = 0;
  sdk::ReplicasetApplierFn count([&](const Context&, std::unique_ptr<sdk::Event>) -> Status {
    if (++n == rows) cancel.Cancel();
    return OkStatus();
  });
  ResetPeakRss();
  const Usage before = Usage::Now();
  const auto start = WallClock::now();
  (void)(*s)->GetEvents(cancel.ctx(), sdk::VClock{0, 0}, count);
  Figures f;
  f.secs = std::chrono::duration<double>(WallClock::now() - start).count();
  const Usage after = Usage::Now();
  f.rss = PeakRssMiB();
  f.rows = n;
  f.used = {after.cpu - before.cpu, after.voluntary - before.voluntary, after.allocs - before.allocs};
  return f;
}

// A gRPC server on loopback around `service`.
struct Loopback {
  explicit Loopback(grpc::Service& service) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    server = b.BuildAndStart();
  }
  ~Loopback() {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server->Wait();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

Figures ThroughGateway(const testsupport::TempDir& dir, size_t txs, size_t per_tx) {
  SourceProcess source(dir, txs, per_tx);
  auto cfg = std::make_shared<config::Config>();
  config::Gateway g;
  g.StreamInstances = std::vector<config::Korvel>{{"test", "test-secret", source.address()}};
  g.RetryAttempts = 3;
  cfg->Gateway = g;
  config::SetCurrent(cfg);
  gateway::Gateway gw{Context()};
  if (Status st = gw.updateSources(Context()); !st.ok()) Die(st.error().ToString());
  Loopback lb(gw);
  Figures f = ClientRun(dir, lb.address(), txs * per_tx);
  gw.Shutdown();
  return f;
}

// The plain stream: ready-made events, nothing behind them.
class PlainService final : public gxr::Gateway::Service {
 public:
  explicit PlainService(gxr::Event sample) : sample_(std::move(sample)) {}
  grpc::Status GetEvents(grpc::ServerContext*, const State*, grpc::ServerWriter<gxr::Event>* writer) override {
    while (writer->Write(sample_)) {
    }
    return grpc::Status::OK;
  }

 private:
  const gxr::Event sample_;
};

Figures PlainStream(const testsupport::TempDir& dir, size_t rows) {
  // An event like the gateway's for the rows above.
  gxr::Event e;
  e.set_replicasetuuid(kRs);
  e.set_instanceuuid("7d3c1f5e-0000-4000-8000-00000000b001");
  e.set_replicauuid("11111111-2222-4333-8444-555555555555");
  e.set_eventtype(gxr::INSERT);
  e.set_isdml(true);
  e.set_lsn(123456);
  e.set_tsn(123456);
  e.set_hastsn(true);
  e.set_startlsn(123456);
  e.set_iscommit(true);
  e.add_vclock(0);
  e.add_vclock(123456);
  e.set_waltimestamp(1700000000250000000);
  e.set_replicatimestamp(1700000000250000000);
  e.set_spaceid(512);
  e.set_spacename("tester");
  e.set_updates(std::string(1, '\xc0'));
  e.set_after(testsupport::Arr({testsupport::V(123456), testsupport::V(456), testsupport::Str("some text value"), testsupport::V(true)}));
  e.set_bucketid(456);
  PlainService service(e);
  Loopback lb(service);
  return ClientRun(dir, lb.address(), rows);
}

// The faster of two runs.
Figures Best(std::optional<Figures> a, Figures b) { return a && a->rate() >= b.rate() ? *a : b; }

// Each measurement `repeats` times, interleaved, keeping each one's fastest
// run: on a shared machine the slow runs are those that other work slowed.
void Table(const testsupport::TempDir& dir, const char* label, size_t txs, size_t per_tx, int repeats) {
  std::optional<Figures> plain, alone, gateway;
  for (int i = 0; i < repeats; ++i) {
    plain = Best(plain, PlainStream(dir, txs * per_tx));
    alone = Best(alone, StreamerAlone(dir, txs, per_tx));
    gateway = Best(gateway, ThroughGateway(dir, txs, per_tx));
  }
  Print((std::string("plain gRPC stream, ") + label).c_str(), *plain, std::nullopt);
  Print((std::string("ReplicasetCDC alone, ") + label).c_str(), *alone, std::nullopt);
  Print((std::string("gateway, ") + label).c_str(), *gateway, plain->rate());
}

}  // namespace

int main(int argc, char** argv) {
  korvel::RegisterExtensions();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "source" && argc == 4) RunSource(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  if (mode == "client" && argc == 4) return RunClient(argv[2], std::strtoull(argv[3], nullptr, 10));
  const size_t singles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const size_t txs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;
  const size_t per_tx = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
  testsupport::TempDir dir;
  std::printf("%-42s %8s %7s %9s %7s %9s %9s %9s %8s\n", "", "rows", "s", "rows/s", "ofplain", "CPUus/row",
              "allocs/row", "wakes/row", "peakMiB");
  Table(dir, "1-row transactions", singles, 1, repeats);
  Table(dir, (std::to_string(per_tx) + "-row transactions").c_str(), txs, per_tx, repeats);
  return 0;
}
