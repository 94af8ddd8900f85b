// Throughput of the change-capture layer (not part of the tests' pass/fail).
//
// The scripted source streams N rows (default 1,000,000) over loopback:
//   1. through the replica driver alone, to an applier that only counts;
//   2. through ReplicasetCDC::GetEvents, to an applier that only counts;
// and, in isolation, the building of one change event from a record (what
// the change-capture layer adds per row). Prints rows per second and the
// cost per row of each.
//
//   stream_bench [rows]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connector/extensions.h"
#include "replica/bxp_consumer_factory.h"
#include "replica/replica.h"
#include "sdk/internal/node.h"
#include "sdk/streamer.h"
#include "tests/support/pack_util.h"
#include "tests/support/cdc_server.h"

namespace {

using namespace gxr;  // NOLINT
using Clock = std::chrono::steady_clock;
// Frames go to the scripted source in chunks of 10000, so one million rows take 100 Stream calls
// rather than one call per row.
constexpr size_t kRowsPerItem = 10000;

// Builds one replication frame for replica 1 at the given LSN. Its insert body puts a four-field
// tuple into space 512, which matches the four fields the source declares.
std::string Row(uint64_t lsn) {
  testsupport::RowHeader h;
  h.code = 2;
  h.replica_id = 1;
  h.lsn = lsn;
  h.timestamp = 1700000000.25;
  return testsupport::RowFrame(
      h, testsupport::InsertBody(512, testsupport::Arr({testsupport::V(lsn), testsupport::Str("some text value"),
                                               testsupport::V(lsn * 3), testsupport::V(true)})));
}

// Appends frames for LSNs 1 through rows and flushes whenever the LSN reaches a multiple of
// kRowsPerItem or the last row. For example, rows = 25000 gives chunks of 10000, 10000 and 5000.
// With rows = 0 the loop never runs and nothing is queued.
void QueueRows(testsupport::CdcInstance& inst, size_t rows) {
  std::string chunk;
  for (uint64_t lsn = 1; lsn <= rows; ++lsn) {
    chunk += Row(lsn);
    if (lsn % kRowsPerItem == 0 || lsn == rows) {
      inst.replication().Stream(std::move(chunk));
      chunk.clear();
    }
  }
}

// Starts a scripted source with space 512 and its four fields. A failed start aborts the process,
// since the benchmark has no test harness to report the failure to.
std::unique_ptr<testsupport::CdcInstance> Source() {
  testsupport::CdcInstanceOptions o;
  testsupport::SpaceDef s;
  s.id = 512;
  s.name = "tester";
  s.field_count = 4;
  s.fields = {{"id", "unsigned"}, {"text", "string"}, {"n", "unsigned"}, {"flag", "boolean"}};
  o.server.spaces = {s};
  o.server.log_frames = false;
  auto inst = std::make_unique<testsupport::CdcInstance>(o);
  if (!inst->Start().ok()) std::abort();
  return inst;
}

// Prints and returns the cost per row. For example, 1,000,000 rows in 2 s gives 500,000 rows/s and
// 2000 ns/row; the returned ns/row feeds the summary line in main.
double Report(const char* what, size_t rows, Clock::duration took) {
  const double secs = std::chrono::duration<double>(took).count();
  const double ns_per_row = secs * 1e9 / static_cast<double>(rows);
  std::printf("%-34s %9zu rows  %8.3f s  %12.0f rows/s  %8.1f ns/row\n", what, rows, secs,
              static_cast<double>(rows) / secs, ns_per_row);
  return ns_per_row;
}

// Measures the driver alone: it subscribes from vclock {0, 0} and only counts records. The clock
// spans just the Subscribe call, which returns once the applier cancels.
double DriverOnly(size_t rows) {
  auto inst = Source();
  QueueRows(*inst, rows);
  korvel::DialOpts d;
  d.User = "test";
  d.Password = "test-secret";
  d.DialTimeout = 10'000'000'000;
  d.IoTimeout = 10'000'000'000;
  replica::BxpConsumerFactory factory(inst->Address(), d);
  replica::ReplicaOpts ro;
  ro.Anonymous = true;
  ro.UUID = "11111111-2222-4333-8444-555555555555";
  ro.ReplicasetUUID = "7d3c1f5e-0000-4000-8000-00000000a001";
  auto rep = replica::Replica::NewReplica({&factory}, ro);
  if (!rep.ok()) std::abort();
  CancelSource cancel;
  size_t n = 0;
  replica::ApplyFunc count([&](const Context&, replica::Record) -> Status {
    // Cancelling on the rows-th record is what ends Subscribe. Rows queued in the warm-up run do
    // not reach this run, because each run starts a new source.
    if (++n == rows) cancel.Cancel();
    return OkStatus();
  });
  const auto start = Clock::now();
  auto r = (*rep)->Subscribe(cancel.ctx(), count, std::vector<uint64_t>{0, 0});
  const auto took = Clock::now() - start;
  // If fewer rows arrive, the count is reported on stderr together with Subscribe's status, and
  // Report then uses n, the number of rows actually seen.
  if (n != rows) {
    std::fprintf(stderr, "driver: %zu of %zu rows (%s)\n", n, rows,
                 r.Status.ok() ? "" : r.Status.error().ToString().c_str());
  }
  return Report("replica driver, counting applier", n, took);
}

// Runs the same stream through GetEvents, so its cost minus DriverOnly's is what the
// change-capture layer adds end to end.
double Streamer(size_t rows) {
  auto inst = Source();
  QueueRows(*inst, rows);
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
  const auto start = Clock::now();
  Status st = (*s)->GetEvents(cancel.ctx(), sdk::VClock{0, 0}, count);
  const auto took = Clock::now() - start;
  if (n != rows) {
    std::fprintf(stderr, "streamer: %zu of %zu rows (%s)\n", n, rows,
                 st.ok() ? "" : st.error().ToString().c_str());
  }
  return Report("streamer GetEvents, counting", n, took);
}

// Times only convertRecord plus the heap allocation of each event, which an applier would receive
// as a unique_ptr. Records are refilled before every batch because conversion consumes them by
// move.
double ConvertOnly(size_t rows) {
  std::vector<korvel::Space> spaces(1);
  spaces[0].id = 512;
  spaces[0].name = "tester";
  for (uint32_t i = 0; i < 4; ++i) {
    // Fields are registered only by id, with names f0 to f3 and type "any", which is enough for
    // the conversion to look up the space.
    spaces[0].fields_by_id[i] = korvel::Field{i, "f" + std::to_string(i), "any"};
  }
  sdk::KLNode node;
  node.InstanceUUID = "7d3c1f5e-0000-4000-8000-00000000b001";
  node.Schema = *korvel::Schema::Build(spaces, {});
  const std::string tuple = testsupport::Arr(
      {testsupport::V(1), testsupport::Str("some text value"), testsupport::V(3), testsupport::V(true)});
  // Summing the LSNs and aborting if the sum is zero gives the converted events an observable use.
  // LSNs start at 1, so a real run never hits zero.
  size_t sink = 0;
  Clock::duration total{};
  // Records are made outside the timed part: the driver makes them.
  constexpr size_t kBatch = 10000;
  std::vector<replica::Record> batch(kBatch);
  // Each pass refills the batch with LSNs done+1 through done+10000, outside the timed part.
  for (size_t done = 0; done < rows; done += kBatch) {
    for (size_t i = 0; i < kBatch; ++i) {
      replica::Record& r = batch[i];
      r.Header.Lsn = done + i + 1;
      r.Header.Tsn = r.Header.Lsn;
      r.Header.TsnExist = true;
      r.Header.Timestamp = 1700000000.25;
      auto ins = std::make_unique<replica::requests::Insert>();
      ins->Space = 512;
      ins->Tuple = tuple;
      r.Request = std::move(ins);
      (void)r.Vclock.Set(1, r.Header.Lsn);
      r.ReplicaUUID = "11111111-2222-4333-8444-555555555555";
      r.ReplicasetUUID = "7d3c1f5e-0000-4000-8000-00000000a001";
    }
    const auto start = Clock::now();
    for (size_t i = 0; i < kBatch; ++i) {
      auto ev = std::make_unique<sdk::CDCEvent>(node.convertRecord(std::move(batch[i])));
      sink += ev->LSN();
    }
    total += Clock::now() - start;
  }
  if (sink == 0) std::abort();
  return Report("change event build (in isolation)", rows, total);
}

}  // namespace

int main(int argc, char** argv) {
  gxr::korvel::RegisterExtensions();
  // An argument is read as a decimal row count; without one, the runs use 1,000,000 rows.
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  // A first run warms the allocator and the loopback path up; it is not
  // counted.
  (void)DriverOnly(rows / 10 + 1);
  const double driver = DriverOnly(rows);
  const double streamer = Streamer(rows);
  const double layer = ConvertOnly(rows);
  // For example, a driver cost of 2000 ns/row and a layer cost of 150 ns/row prints 7.5%, followed
  // by the streamer's cost minus the driver's as the end-to-end difference.
  std::printf(
      "change-capture layer per row: %.1f ns (%.0f%% of the driver's %.1f ns; end to end %+.1f ns)\n",
      layer, 100.0 * layer / driver, driver, streamer - driver);
  return 0;
}
