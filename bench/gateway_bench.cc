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
// For each: rows per second, CPU time per row (the whole process: source,
// gateway and client together) and heap allocations per row.
//
//   gateway_bench [single-row transactions] [transactions] [rows per transaction]
//   (defaults 1000000, 10000, 100)

#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "bench/cpu_time.h"
#include "connector/extensions.h"
#include "sdk/streamer.h"
#include "bench/alloc_count.h"
#include "src/internal/config/config.h"
#include "src/internal/gateway/gateway.h"
#include "tests/support/pack_util.h"
#include "tests/support/cdc_server.h"


namespace {

using namespace gxr;  // NOLINT
using WallClock = std::chrono::steady_clock;

constexpr char kRs[] = "7d3c1f5e-0000-4000-8000-00000000a001";
constexpr size_t kRowsPerItem = 10000;

std::string Row(uint64_t lsn, uint64_t distance, bool commit) {
  bxptest::RowHeader h;
  h.code = 2;
  h.replica_id = 1;
  h.lsn = lsn;
  h.timestamp = 1700000000.25;
  h.tsn = distance;
  if (commit) h.flags = korvel::kFlagCommit;
  return bxptest::RowFrame(
      h, bxptest::InsertBody(512, packtest::Arr({packtest::V(lsn), packtest::V(lsn % 3000),
                                               packtest::Str("some text value"), packtest::V(true)})));
}

// Queues `txs` transactions of `per_tx` rows on the source's stream.
void QueueRows(bxptest::CdcInstance& inst, size_t txs, size_t per_tx) {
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

std::unique_ptr<bxptest::CdcInstance> Source() {
  bxptest::CdcInstanceOptions o;
  o.replicaset_uuid = kRs;
  bxptest::SpaceDef s;
  s.id = 512;
  s.name = "tester";
  s.field_count = 4;
  s.fields = {{"id", "unsigned"}, {"bucket_id", "unsigned"}, {"text", "string"}, {"flag", "boolean"}};
  s.indexes = {bxptest::IndexDef{0, "primary", "TREE", true, {{0, "unsigned"}}}};
  o.server.spaces = {s};
  o.server.log_frames = false;
  auto inst = std::make_unique<bxptest::CdcInstance>(o);
  if (!inst->Start().ok()) std::abort();
  return inst;
}

// Measures one run from construction to Done.
class Measure {
 public:
  Measure() : cpu_(gxr::bench::CpuSeconds()), allocs_(gxr::bench::Allocations()), start_(WallClock::now()) {}
  void Done(const char* what, size_t rows) const {
    const double secs = std::chrono::duration<double>(WallClock::now() - start_).count();
    const double cpu = gxr::bench::CpuSeconds() - cpu_;
    const double allocs = static_cast<double>(gxr::bench::Allocations() - allocs_);
    const double n = static_cast<double>(rows);
    std::printf("%-44s %9zu rows %8.3f s %10.0f rows/s %8.2f us CPU/row %7.1f allocs/row\n", what, rows, secs,
                n / secs, cpu * 1e6 / n, allocs / n);
  }

 private:
  double cpu_;
  uint64_t allocs_;
  WallClock::time_point start_;
};

void StreamerAlone(const char* what, size_t txs, size_t per_tx) {
  auto inst = Source();
  QueueRows(*inst, txs, per_tx);
  const size_t rows = txs * per_tx;
  sdk::Options o;
  o.User = "test";
  o.Password = "test-secret";
  o.Anonymous = true;
  auto s = sdk::ReplicasetCDC::NewReplicasetStreamer({inst->Address()}, o);
  if (!s.ok()) std::abort();
  CancelSource cancel;
  size_t n = 0;
  sdk::ReplicasetApplierFn count([&](const Context&, std::unique_ptr<sdk::Event>) -> Status {
    if (++n == rows) cancel.Cancel();
    return OkStatus();
  });
  Measure m;
  (void)(*s)->GetEvents(cancel.ctx(), sdk::VClock{0, 0}, count);
  m.Done(what, n);
}

// A gRPC server on loopback around `service`, and a client stub.
struct Loopback {
  explicit Loopback(grpc::Service& service) {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.SetMaxSendMessageSize(2147483647);
    b.SetMaxReceiveMessageSize(2147483647);
    b.RegisterService(&service);
    server = b.BuildAndStart();
    stub = gxr::Gateway::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  ~Loopback() {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server->Wait();
  }
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<gxr::Gateway::Stub> stub;
};

// Reads `rows` events of one GetEvents call, then cancels it.
size_t ReadEvents(gxr::Gateway::Stub& stub, size_t rows) {
  State req;
  Receiver* r = req.add_receivers();
  r->set_replicasetuuid(kRs);
  r->add_vclock(0);
  r->add_vclock(0);
  grpc::ClientContext ctx;
  auto reader = stub.GetEvents(&ctx, req);
  gxr::Event e;
  size_t n = 0;
  while (n < rows && reader->Read(&e)) ++n;
  ctx.TryCancel();
  while (reader->Read(&e)) {
  }
  (void)reader->Finish();
  return n;
}

void ThroughGateway(const char* what, size_t txs, size_t per_tx) {
  auto inst = Source();
  QueueRows(*inst, txs, per_tx);
  auto cfg = std::make_shared<config::Config>();
  config::Gateway g;
  g.StreamInstances = std::vector<config::Korvel>{{"test", "test-secret", inst->Address()}};
  g.RetryAttempts = 3;
  cfg->Gateway = g;
  config::SetCurrent(cfg);
  gateway::Gateway gw{Context()};
  if (!gw.updateSources(Context()).ok()) std::abort();
  {
    Loopback lb(gw);
    Measure m;
    const size_t n = ReadEvents(*lb.stub, txs * per_tx);
    m.Done(what, n);
    gw.Shutdown();
  }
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

void PlainStream(size_t rows) {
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
  e.set_after(packtest::Arr({packtest::V(123456), packtest::V(456), packtest::Str("some text value"), packtest::V(true)}));
  e.set_bucketid(456);
  PlainService service(e);
  Loopback lb(service);
  Measure m;
  const size_t n = ReadEvents(*lb.stub, rows);
  m.Done("plain gRPC stream of ready-made events", n);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t singles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const size_t txs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;
  const size_t per_tx = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
  korvel::RegisterExtensions();
  PlainStream(singles);
  StreamerAlone("ReplicasetCDC alone, 1-row transactions", singles, 1);
  ThroughGateway("gateway, 1-row transactions", singles, 1);
  PlainStream(txs * per_tx);
  StreamerAlone("ReplicasetCDC alone, 100-row transactions", txs, per_tx);
  ThroughGateway("gateway, 100-row transactions", txs, per_tx);
  return 0;
}
