// Transactions per second applied by one writer to one storage of the
// cluster double, for single-row and 100-row source transactions, with the
// destination side's cost per transaction.
//
// The storage double runs in a child process, so that this process's
// figures are the destination's own: CPU time (user + system, the writer's
// worker and the connection's threads), heap allocations (operator new
// calls) and bytes handed to the connection (chunk text + encoded
// arguments), per transaction; the size of the last chunk; and the
// transactions per evaluation (the writer groups whole transactions that
// wait in its queue).
//
// Usage: writer_bench [transactions of 1 row, default 5000]
//                     [transactions of 100 rows, default 200]
// The figures depend on the machine's load; the program always exits 0 once
// it has measured (it is not a pass/fail test).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/cpu_time.h"
#include "connector/connection.h"
#include "connector/extensions.h"
#include "log/logger.h"
#include "bench/alloc_count.h"
#include "src/pkg/klpusher/schema/compare.h"
#include "src/pkg/klpusher/writer/writer.h"
#include "tests/support/cluster/node.h"


namespace gxr::klpusher::writer {
namespace {

// Counts what the writer hands to the connection.
class CountingConnector final : public korvel::Connector {
 public:
  explicit CountingConnector(std::unique_ptr<korvel::Connector> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  korvel::Nanos ConfiguredTimeout() const override { return inner_->ConfiguredTimeout(); }
  bool ConnectedNow() const override { return inner_->ConnectedNow(); }
  std::shared_ptr<korvel::Future> Do(const korvel::Request& req) override { return inner_->Do(req); }
  Result<korvel::Stream> NewStream() override { return inner_->NewStream(); }
  Result<std::shared_ptr<const korvel::Response>> Eval(std::string expr, korvel::Payload args) override {
    ++evals;
    bytes += expr.size() + args.raw().size();
    last_chunk = expr.size() + args.raw().size();
    return inner_->Eval(std::move(expr), std::move(args));
  }
  std::atomic<uint64_t> evals{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> last_chunk{0};

 private:
  std::unique_ptr<korvel::Connector> inner_;
};

std::string Pack(int64_t id, int64_t cnt) {
  // [id, "name-<id>", cnt]
  std::string name = "name-" + std::to_string(id);
  std::string out;
  msgpack::Encoder enc(out);
  enc.WriteArrayHeader(3);
  enc.WriteUint(static_cast<uint64_t>(id));
  enc.WriteStr(name);
  enc.WriteInt(cnt);
  return out;
}

int Run(const std::string& address, int tx_small, int tx_large) {
  korvel::RegisterExtensions();
  korvel::Opts o;
  o.User = "test";
  o.Pass = "test-secret";
  o.SkipSchema = true;
  auto c = korvel::Connection::Connect(address, o);
  if (!c.ok()) {
    std::fprintf(stderr, "connect: %s\n", c.error().ToString().c_str());
    return 1;
  }
  auto conn = std::make_shared<CountingConnector>(std::move(*c));
  auto made = conn->Eval(
      "local s = box.schema.space.create('acc', {format = {{'id', 'unsigned'}, {'name', 'string'}, "
      "{'cnt', 'integer'}}}) s:create_index('pk')",
      korvel::Payload());
  if (!made.ok()) {
    std::fprintf(stderr, "setup: %s\n", made.error().ToString().c_str());
    return 1;
  }
  std::map<std::string, schema::Field> fields = {{"id", {"id", "unsigned", false, 0}},
                                                  {"name", {"name", "string", false, 1}},
                                                  {"cnt", {"cnt", "integer", false, 2}}};
  SchemaMap schema = {{"acc", *schema::NewSpace("acc", 512, {schema::WithFields(fields)})}};
  log::Settings quiet;
  quiet.level = log::Level::kError;
  log::Logger logger = *log::BuildWithSinks(quiet, {std::make_shared<log::MemorySink>()});

  std::printf("%-10s %8s %10s %12s %12s %12s %12s %10s\n", "rows/tx", "tx", "tx/s", "cpu us/tx", "allocs/tx",
              "bytes/tx", "chunk bytes", "tx/eval");
  uint64_t lsn = 0;
  int64_t id = 0;
  for (auto [rows, count] : {std::pair{1, tx_small}, std::pair{100, tx_large}}) {
    std::vector<EventPtr> events;
    events.reserve(static_cast<size_t>(rows * count));
    for (int t = 0; t < count; ++t) {
      const int64_t tsn = static_cast<int64_t>(lsn + 1);
      for (int r = 0; r < rows; ++r) {
        auto e = std::make_shared<gxr::Event>();
        e->set_eventtype(gxr::REPLACE);
        e->set_spacename("acc");
        e->set_replicasetuuid("aaaaaaaa-0000-4000-8000-000000000001");
        e->set_hastsn(true);
        e->set_tsn(tsn);
        e->set_iscommit(r == rows - 1);
        ++lsn;
        e->add_vclock(0);
        e->add_vclock(lsn);
        e->set_lsn(static_cast<int64_t>(lsn));
        e->set_after(Pack(++id % 10000, static_cast<int64_t>(lsn)));
        e->set_updates(std::string(1, '\xc0'));
        events.push_back(std::move(e));
      }
    }
    auto w = Writer::NewWriter(Context(), conn, schema, schema);
    w->SetLogger(logger);
    if (Status s = w->InitWriter(); !s.ok()) {
      std::fprintf(stderr, "init: %s\n", s.error().ToString().c_str());
      return 1;
    }
    auto q = std::make_shared<EventQueue>(events.size() + 1);
    for (EventPtr& e : events) (void)q->Push(Context(), std::move(e));
    q->Close();
    const uint64_t bytes0 = conn->bytes.load();
    const uint64_t evals0 = conn->evals.load();
    const uint64_t allocs0 = gxr::bench::Allocations();
    const double cpu0 = gxr::bench::CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    w->Start(q);
    w->WaitUntilStopped();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = gxr::bench::CpuSeconds() - cpu0;
    const double n = count;
    std::printf("%-10d %8d %10.0f %12.1f %12.1f %12.0f %12llu %10.1f\n", rows, count, n / wall, cpu * 1e6 / n,
                static_cast<double>(gxr::bench::Allocations() - allocs0) / n,
                static_cast<double>(conn->bytes.load() - bytes0) / n,
                static_cast<unsigned long long>(conn->last_chunk.load()),
                n / static_cast<double>(std::max<uint64_t>(1, conn->evals.load() - evals0)));
  }
  return 0;
}

}  // namespace
}  // namespace gxr::klpusher::writer

int main(int argc, char** argv) {
  const int tx_small = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int tx_large = argc > 2 ? std::atoi(argv[2]) : 200;
  int to_parent[2];
  int to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) return 1;
  // The storage runs in a child started before this process has threads.
  const pid_t child = fork();
  if (child == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    gxr::testsupport::Node node;
    if (!node.Start().ok()) _exit(1);
    const std::string address = node.Address() + "\n";
    if (write(to_parent[1], address.data(), address.size()) < 0) _exit(1);
    char b;
    while (read(to_child[0], &b, 1) > 0) {
    }
    node.Stop();
    _exit(0);
  }
  close(to_child[0]);
  close(to_parent[1]);
  std::string address;
  char b;
  while (read(to_parent[0], &b, 1) == 1 && b != '\n') address.push_back(b);
  const int rc = gxr::klpusher::writer::Run(address, tx_small, tx_large);
  close(to_child[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return rc;
}
