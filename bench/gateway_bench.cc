// Gateway throughput: rows per second from the test source's replication
// stream through conversion, transaction grouping and the gRPC stream to a
// client reading on loopback, beside two references measured in the same
// run:
//   cdc      the same rows read through ReplicasetCDC alone (no gRPC);
//   grpc     a plain gRPC server stream of ready-made Event messages of the
//            same size, with nothing behind it (the gRPC ceiling);
//   gateway  GetEvents of the Gateway service, source to client.
// Each for 1,000,000 single-row transactions and for 10,000 transactions of
// 100 rows (scaled by the first argument). Per row: wall rate, CPU time of
// the whole process (client and server together) and heap allocations.
//
// Usage: gateway_bench [scale, default 1.0]
// Not a test: the figures depend on the machine's load; it exits 0 once it
// has measured.

#include <sys/resource.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "connector/extensions.h"
#include "log/logger.h"
#include "sdk/streamer.h"
#include "src/internal/config/config.h"
#include "src/internal/config/logger_setup.h"
#include "src/internal/gateway/gateway.h"
#include "src/proto/gateway.grpc.pb.h"
#include "tests/support/source_cluster.h"

// The replaced global allocation functions pair operator new with free();
// GCC sees the pair through inlining and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace gxr {
namespace {

using Clock = std::chrono::steady_clock;
using bxptest::ArrayOf;
using bxptest::PackStr;
using bxptest::PackUint;

constexpr char kRs[] = "6b3e0000-0000-4000-8000-00000000a001";
constexpr char kInst[] = "6b3e0000-0000-4000-8000-00000000b001";
constexpr uint32_t kTester = 512;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Measure {
  Clock::time_point t0 = Clock::now();
  double cpu0 = CpuSeconds();
  uint64_t allocs0 = g_allocs.load();
  void Print(const char* mode, const char* shape, uint64_t rows) const {
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const double allocs = static_cast<double>(g_allocs.load() - allocs0);
    std::printf("%-8s %-14s %9llu rows %10.0f rows/s %8.2f us CPU/row %7.1f allocs/row\n", mode, shape,
                static_cast<unsigned long long>(rows), rows / wall, cpu * 1e6 / rows, allocs / rows);
    std::fflush(stdout);
  }
};

std::string Tuple(uint64_t id) {
  return ArrayOf({PackUint(id), PackStr("name-of-the-row"), PackUint(id % 3000)});
}

bxptest::SpaceDef Tester() {
  return bxptest::SimpleSpace(kTester, "tester", {{"id", "unsigned"}, {"name", "string"}, {"bucket_id", "unsigned"}});
}

// A source whose log holds `txns` transactions of `per_txn` rows.
std::unique_ptr<bxptest::SourceCluster> Source(uint64_t txns, uint64_t per_txn) {
  bxptest::SourceClusterOptions o;
  bxptest::SourceReplicasetOptions rs;
  rs.uuid = kRs;
  rs.instances = {kInst};
  o.replicasets = {rs};
  o.spaces = {Tester()};
  o.log_frames = false;
  auto src = std::make_unique<bxptest::SourceCluster>(o);
  if (!src->Start().ok()) std::abort();
  uint64_t id = 0;
  for (uint64_t t = 0; t < txns; ++t) {
    std::vector<bxptest::WalOp> ops;
    for (uint64_t r = 0; r < per_txn; ++r) ops.push_back(bxptest::wal::Insert(kTester, Tuple(++id)));
    src->wal(0).Commit(ops);
  }
  return src;
}

void RunCdc(bxptest::SourceCluster& src, const char* shape, uint64_t rows) {
  sdk::Options o;
  o.User = "test";
  o.Password = "test-secret";
  o.Anonymous = true;
  auto s = sdk::ReplicasetCDC::NewReplicasetStreamer({src.Addresses()[0]}, o);
  if (!s.ok()) std::abort();
  CancelSource stop;
  uint64_t n = 0;
  Measure m;
  sdk::ReplicasetApplierFn count([&](const Context&, std::unique_ptr<sdk::Event>) {
    if (n == 0) m = Measure();
    if (++n == rows) stop.Cancel();
    return OkStatus();
  });
  (void)(*s)->GetEvents(stop.ctx(), sdk::VClock{0}, count);
  m.Print("cdc", shape, n);
}

// The reference stream: ready-made events, nothing behind them.
class PlainService final : public Gateway::Service {
 public:
  explicit PlainService(uint64_t rows) : rows_(rows) {}
  grpc::Status GetEvents(grpc::ServerContext*, const State*, grpc::ServerWriter<Event>* w) override {
    Event e;
    e.set_replicasetuuid(kRs);
    e.set_instanceuuid(kInst);
    e.set_replicauuid("6b3e0000-0000-4000-8000-00000000c001");
    e.set_eventtype(INSERT);
    e.set_isdml(true);
    e.set_hastsn(true);
    e.set_iscommit(true);
    e.set_spaceid(kTester);
    e.set_spacename("tester");
    e.set_after(Tuple(1));
    e.add_vclock(0);
    e.add_vclock(0);
    for (uint64_t i = 1; i <= rows_; ++i) {
      e.set_lsn(static_cast<int64_t>(i));
      e.set_tsn(static_cast<int64_t>(i));
      e.set_startlsn(static_cast<int64_t>(i));
      e.set_vclock(1, i);
      e.set_bucketid(static_cast<int32_t>(i % 3000));
      if (!w->Write(e)) break;
    }
    return grpc::Status::OK;
  }

 private:
  const uint64_t rows_;
};

// Reads GetEvents from `port` until `rows` events other than NOPs arrived.
// `m` restarts at the first event, so that connecting and the gateway's
// probes of its sources stay out of the figures.
uint64_t ReadEvents(int port, uint64_t rows, Measure& m) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto stub = Gateway::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                         grpc::InsecureChannelCredentials(), args));
  {
    // As a destination does: the replicasets first, which also fills the
    // gateway's table of sources.
    grpc::ClientContext uctx;
    ReplicasetResponse resp;
    (void)stub->GetReplicasets(&uctx, google::protobuf::Empty(), &resp);
  }
  grpc::ClientContext ctx;
  State req;
  Receiver* r = req.add_receivers();
  r->set_replicasetuuid(kRs);
  r->add_vclock(0);
  auto reader = stub->GetEvents(&ctx, req);
  Event e;
  uint64_t n = 0;
  while (n < rows && reader->Read(&e)) {
    if (n == 0) m = Measure();
    if (e.eventtype() != NOP) ++n;
  }
  ctx.TryCancel();
  grpc::Status st = reader->Finish();
  if (n < rows) std::fprintf(stderr, "stream ended after %llu rows: %s\n", static_cast<unsigned long long>(n),
                             st.error_message().c_str());
  return n;
}

// Serves `service` on a loopback port and measures one client reading
// `rows` events from it; `before_stop` runs before the server shuts down.
void Measured(grpc::Service& service, const char* mode, const char* shape, uint64_t rows,
              const std::function<void()>& before_stop = {}) {
  grpc::ServerBuilder b;
  int port = 0;
  b.SetMaxSendMessageSize(INT32_MAX);
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  Measure m;
  const uint64_t n = ReadEvents(port, rows, m);
  m.Print(mode, shape, n);
  if (before_stop) before_stop();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->Wait();
}

void RunPlain(const char* shape, uint64_t rows) {
  PlainService svc(rows);
  Measured(svc, "grpc", shape, rows);
}

void RunGateway(bxptest::SourceCluster& src, const char* shape, uint64_t rows) {
  auto cfg = std::make_shared<config::Config>();
  cfg->configType = config::kConfigTypeGateway;
  config::Gateway g;
  g.GrpcServer = config::Endpoint{"0", "127.0.0.1"};
  g.StreamInstances = std::vector<config::Korvel>{{"test", "test-secret", src.Addresses()[0]}};
  g.StartRetryDelay = 300;
  g.MaxRetryDelay = 3000;
  g.RetryAttempts = 5;
  g.ReportInterval = 60;
  cfg->Gateway = g;
  config::SetCurrent(cfg);

  CancelSource root;
  gateway::Gateway gw(root.ctx());
  Measured(gw, "gateway", shape, rows, [&] { gw.Shutdown(); });
}

}  // namespace
}  // namespace gxr

int main(int argc, char** argv) {
  using namespace gxr;
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  korvel::RegisterExtensions();
  // GXR_BENCH_LOG=debug shows the gateway's log on standard error.
  if (const char* level = std::getenv("GXR_BENCH_LOG")) config::ConfigLogger(level, "plain", "stderr");
  struct Shape {
    const char* name;
    uint64_t txns;
    uint64_t per_txn;
  };
  const Shape shapes[] = {
      {"1-row txns", static_cast<uint64_t>(1000000 * scale), 1},
      {"100-row txns", static_cast<uint64_t>(10000 * scale), 100},
  };
  for (const Shape& s : shapes) {
    const uint64_t rows = s.txns * s.per_txn;
    if (rows == 0) continue;
    auto src = Source(s.txns, s.per_txn);
    RunCdc(*src, s.name, rows);
    RunPlain(s.name, rows);
    RunGateway(*src, s.name, rows);
  }
  return 0;
}
