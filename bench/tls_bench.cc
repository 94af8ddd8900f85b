// TLS transport throughput and latency over loopback, against plain TCP.
//
//   BM_Write64KiB/0 (TCP) and /1 (TLS): 64 KiB writes to a peer that
//   discards them; bytes per second.
//   BM_RoundTrip100B/0 (TCP) and /1 (TLS): a 100-byte message to an echo
//   peer and its answer, per iteration.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/tls/tls_fixtures.h"
#include "tls/conn.h"
#include "tls/socket.h"

namespace gxr::tls {
namespace {

using testing::ServerOptions;
using testing::TestPki;
using testing::TlsServer;

// Built once on first use and shared, so the CA the client trusts in Connect is the one behind the
// server's identity.
const TestPki& Pki() {
  static const TestPki pki;
  return pki;
}

// The peer reads until EOF or an error, and with `echo` writes each chunk straight back; a short
// write ends the connection. Without `echo` the data is discarded.
std::unique_ptr<TlsServer> StartServer(bool tls, bool echo) {
  if (!tls) {
    return std::make_unique<TlsServer>([echo](int fd) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        if (echo && ::write(fd, buf, static_cast<size_t>(n)) != n) return;
      }
    });
  }
  ServerOptions o;
  o.identity = &Pki().server;
  return std::make_unique<TlsServer>(o, [echo](SSL* ssl, int) {
    // A null SSL makes the handler return without reading.
    if (ssl == nullptr) return;
    char buf[65536];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      if (echo && SSL_write(ssl, buf, n) != n) return;
    }
  });
}

std::unique_ptr<StreamConn> Connect(const TlsServer& server, bool tls) {
  std::string addr = "localhost:" + std::to_string(server.port());
  if (!tls) {
    auto raw = DialStream("tcp", addr, std::chrono::seconds(5));
    // On failure both paths return nullptr, which the benchmarks report as "connect failed".
    return raw.ok() ? std::move(raw).value() : nullptr;
  }
  auto ctx = Ctx::NewCtxWithVersion(static_cast<int>(SslVersion::kTLSv1_2));
  if (!ctx.ok()) return nullptr;
  // The test CA goes into the context's store, so verifying the server's certificate against it
  // can succeed.
  X509_STORE_add_cert(SSL_CTX_get_cert_store((*ctx)->native()), Pki().ca.cert.native());
  (*ctx)->SetVerify(kVerifyPeer | kVerifyFailIfNoPeerCert, nullptr);
  auto conn = DialTimeout("tcp", addr, std::chrono::seconds(5), *ctx, 0);
  return conn.ok() ? std::move(conn).value() : nullptr;
}

void BM_Write64KiB(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  auto server = StartServer(tls, false);
  auto conn = Connect(*server, tls);
  if (!conn) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string block(64 * 1024, 'x');
  for (auto _ : state) {
    IoResult r = conn->Write(block);
    if (!r.ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  // Google Benchmark turns this into a bytes/s rate: 1000 iterations give 1000 × 65536 =
  // 65,536,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(block.size()));
  (void)conn->Close();
}
// Arg 0 is plain TCP and Arg 1 is TLS. Real time is used because the peer's work runs on another
// thread, outside this thread's CPU time.
BENCHMARK(BM_Write64KiB)->Arg(0)->Arg(1)->UseRealTime();

void BM_RoundTrip100B(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  auto server = StartServer(tls, true);
  auto conn = Connect(*server, tls);
  if (!conn) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string msg(100, 'm');
  char buf[100];
  for (auto _ : state) {
    if (!conn->Write(msg).ok()) {
      state.SkipWithError("write failed");
      break;
    }
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it loops until all 100 echoed bytes are in.
    // On an error it returns without calling Close.
    while (got < sizeof buf) {
      IoResult r = conn->Read(std::span<char>(buf + got, sizeof buf - got));
      if (!r.ok()) {
        state.SkipWithError("read failed");
        return;
      }
      got += r.n;
    }
  }
  (void)conn->Close();
}
BENCHMARK(BM_RoundTrip100B)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace gxr::tls

BENCHMARK_MAIN();
