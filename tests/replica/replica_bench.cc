// Throughput of the replication client: the scripted server streams
// pre-encoded insert rows (tuples of about 100 bytes) in transactions of 1
// and of 16 rows, and the driver applies them to an applier that only
// counts. Prints rows per second and heap allocations per row (every
// allocation of the process while the rows flow; the server side only
// writes pre-built chunks).
//
//   replica_bench [rows] [consumer]    (default 1000000 rows)
//
// With "consumer" the rows go to a counting packet handler on the
// consumer's reader thread instead, without the driver and its hand-off
// between threads: the reading and decoding side's own ceiling.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "replica/bxp_consumer_factory.h"
#include "replica/replica.h"
#include "bench/alloc_count.h"
#include "tests/replica/test_util.h"


namespace gxr::replica {
namespace {

using namespace std::chrono_literals;

// Rows `first`..`first + n - 1` of replica 1, grouped in transactions of
// `tx` rows, as chunks of whole frames.
std::vector<std::string> EncodeRows(uint64_t first, uint64_t n, uint64_t tx) {
  const std::string pad(88, 'x');
  std::vector<std::string> chunks;
  std::string chunk;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t lsn = first + i;
    testsupport::RowHeader h;
    h.code = 2;
    h.replica_id = 1;
    h.lsn = lsn;
    h.timestamp = 1700000000.0 + static_cast<double>(i) / 1000;
    if (tx > 1) {
      h.tsn = i % tx;  // distance back to the transaction's first row
      if (i % tx == tx - 1) h.flags = 1;
    }
    chunk += testsupport::RowFrame(
        h, testsupport::InsertBody(512, testsupport::ArrayOf({testsupport::PackUint(lsn), testsupport::PackStr(pad)})));
    if (chunk.size() > (1 << 20)) chunks.push_back(std::move(chunk)), chunk.clear();
  }
  if (!chunk.empty()) chunks.push_back(std::move(chunk));
  return chunks;
}

int Run(uint64_t rows, uint64_t tx, bool consumer_only) {
  testsupport::ServerOptions so;
  so.log_frames = false;
  testsupport::BxpTestServer server(so);
  if (!server.Start().ok()) return 1;
  testsupport::ReplicationServer repl(server);
  BxpConsumerFactory factory(server.Address(), testing::TestDialOpts());
  ReplicaOpts opts;
  opts.Anonymous = true;
  opts.UUID = "aaaaaaaa-0000-0000-0000-000000000001";
  opts.ReplicasetUUID = "bbbbbbbb-0000-0000-0000-000000000002";
  opts.ReplicationTimeout = 1h;  // measure the row path only
  auto replica = Replica::NewReplica({&factory}, opts);
  if (!replica.ok()) {
    std::fprintf(stderr, "%s\n", replica.error().ToString().c_str());
    return 1;
  }
  const auto chunks = EncodeRows(1, rows, tx);
  size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();

  uint64_t applied = 0;
  uint64_t allocs_before = 0;
  std::chrono::steady_clock::time_point start;
  ApplyFunc count([&](const Context&, Record) {
    if (applied++ == 0) {  // the clock runs from the first row on
      start = std::chrono::steady_clock::now();
      allocs_before = gxr::bench::Allocations();
    }
    return OkStatus();
  });
  // The rows are released once the subscription's reply is out.
  repl.Hold();
  for (const auto& c : chunks) repl.Stream(c);
  repl.StreamClose();
  server.After(300ms, [&repl] { repl.Release(); });
  StreamResult result;
  if (consumer_only) {
    auto consumer = factory.Create(Context());
    if (!consumer.ok()) return 1;
    Notification end;
    PacketHandleFunc handler([&](const Context& ctx, Packet packet) {
      if (packet.Error) {
        result.Status = *packet.Error;
        end.Notify();
        return;
      }
      (void)count.Apply(ctx, Record{});
    });
    SubscribeOpts so;
    so.InstanceUUID = opts.UUID;
    so.ReplicasetUUID = opts.ReplicasetUUID;
    so.Vclock = *Vclock::FromList(std::vector<uint64_t>{0});
    so.Anon = true;
    so.ReplicationTimeout = opts.ReplicationTimeout;
    if (auto started = (*consumer)->Subscribe(Context(), handler, so); !started.ok()) return 1;
    end.WaitForNotification();
  } else {
    result = (*replica)->Subscribe(Context(), count, std::vector<uint64_t>{0});
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const uint64_t allocs = gxr::bench::Allocations() - allocs_before;
  const double secs = std::chrono::duration<double>(elapsed).count();
  std::printf("transactions of %2llu rows: %llu rows applied in %.3f s: %.0f rows/s, %.2f allocations/row, "
              "%.1f bytes/row on the wire (end: %s)\n",
              static_cast<unsigned long long>(tx), static_cast<unsigned long long>(applied), secs,
              static_cast<double>(applied) / secs, static_cast<double>(allocs) / static_cast<double>(applied),
              static_cast<double>(bytes) / static_cast<double>(rows), result.Status.error().ToString().c_str());
  return applied == rows ? 0 : 1;
}

}  // namespace
}  // namespace gxr::replica

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const bool consumer_only = argc > 2 && std::string(argv[2]) == "consumer";
  int rc = gxr::replica::Run(rows, 1, consumer_only);
  rc |= gxr::replica::Run(rows, 16, consumer_only);
  return rc;
}
