// Connector throughput and latency against the scripted BXP test server.
//
// For 1, 4, 16, 64 and 256 concurrent callers it measures
//   raw   a single thread on a plain socket that keeps that many
//         pre-encoded PING frames in flight (each answer's slot is re-sent
//         at once, all re-sends of one read in one write): the server's own
//         ceiling at that depth;
//   ping  that many threads calling Connection::Ping in a loop;
//   eval  that many threads calling Connection::Eval("return ...", {1}).
// The server runs with its frame log off, so it reads up to 128 KiB per
// system call, handles every frame of the read and writes all their answers
// with one send.
//
// Per row: requests per second, p50/p99 latency of one call, and socket
// system calls (recv, send, poll) per request on the client side; for the
// connector rows these come from NetCallCountersForTest. The last lines check
// the 64-caller goals: the connector's Ping reaches 80% of the raw rate and
// issues fewer than 0.2 sends per request.
//
// Usage: connector_bench [seconds per row, default 1.0] [raw|ping|eval] [callers]
// (the last two pick one mode and/or one caller count, for profiling).
// The figures depend on the machine's load; the program always exits 0 once
// it has measured (it is not a pass/fail test).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/connection.h"
#include "connector/net_conn.h"
#include "connector/requests.h"
#include "tests/support/bxp_test_server.h"

namespace gxr::korvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallerCounts[] = {1, 4, 16, 64, 256};
constexpr int kGoalCallers = 64;
constexpr double kGoalRateShare = 0.80;
constexpr double kGoalWritesPerRequest = 0.2;

struct Row {
  std::string mode;
  int callers = 0;
  uint64_t requests = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  double reads_per_req = 0;
  double writes_per_req = 0;
  double polls_per_req = 0;
  uint64_t errors = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

// Measurement window: calls that end inside [from, to) are counted.
struct Window {
  Clock::time_point start;  // callers begin (warm-up)
  Clock::time_point from;
  Clock::time_point to;     // callers stop starting new calls
};

Window MakeWindow(double seconds) {
  Window w;
  w.start = Clock::now() + std::chrono::milliseconds(20);
  w.from = w.start + std::chrono::milliseconds(200);
  w.to = w.from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return w;
}

struct Syscalls {
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t polls = 0;
};

Syscalls Snapshot() {
  const NetCallCounters& c = NetCallCountersForTest();
  return {c.reads.load(std::memory_order_relaxed), c.writes.load(std::memory_order_relaxed),
          c.polls.load(std::memory_order_relaxed)};
}

// Fills the latency, rate and per-request fields of `row`.
void Finish(Row& row, std::vector<uint32_t>& latencies_ns, const Window& w, const Syscalls& a,
            const Syscalls& b) {
  row.requests = latencies_ns.size();
  row.seconds = std::chrono::duration<double>(w.to - w.from).count();
  if (!latencies_ns.empty()) {
    auto pct = [&](double p) {
      const size_t k = std::min(latencies_ns.size() - 1, static_cast<size_t>(p * static_cast<double>(latencies_ns.size())));
      std::nth_element(latencies_ns.begin(), latencies_ns.begin() + static_cast<std::ptrdiff_t>(k), latencies_ns.end());
      return latencies_ns[k] / 1000.0;
    };
    row.p50_us = pct(0.50);
    row.p99_us = pct(0.99);
  }
  const double n = row.requests > 0 ? static_cast<double>(row.requests) : 1.0;
  row.reads_per_req = static_cast<double>(b.reads - a.reads) / n;
  row.writes_per_req = static_cast<double>(b.writes - a.writes) / n;
  row.polls_per_req = static_cast<double>(b.polls - a.polls) / n;
}

uint32_t Ns(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX));
}

// ------------------------------------------------------------------ raw client

// A PING frame with a 32-bit request id: 0xce, length, {0x00: 0x40, 0x01: id}.
std::string PingFrame(uint32_t sync) {
  std::string body;
  body.push_back(static_cast<char>(0x82));
  body.push_back(0x00);
  body.push_back(0x40);
  body.push_back(0x01);
  body.push_back(static_cast<char>(0xce));
  for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<char>((sync >> s) & 0xff));
  std::string frame;
  frame.push_back(static_cast<char>(0xce));
  const uint32_t len = static_cast<uint32_t>(body.size());
  for (int s = 24; s >= 0; s -= 8) frame.push_back(static_cast<char>((len >> s) & 0xff));
  return frame + body;
}

// Reads one unsigned msgpack integer at `p` (< end); false when it is not one.
bool ReadUint(const unsigned char*& p, const unsigned char* end, uint64_t& out) {
  if (p >= end) return false;
  const unsigned char t = *p++;
  size_t n = 0;
  if (t <= 0x7f) {
    out = t;
    return true;
  }
  if (t == 0xcc) n = 1;
  else if (t == 0xcd) n = 2;
  else if (t == 0xce) n = 4;
  else if (t == 0xcf) n = 8;
  else return false;
  if (static_cast<size_t>(end - p) < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) out = (out << 8) | *p++;
  return true;
}

// The request id in a reply header {k: v, ...} with integer keys and values.
bool ReplySync(const unsigned char* p, const unsigned char* end, uint64_t& sync) {
  if (p >= end || (*p & 0xf0) != 0x80) return false;
  const int entries = *p++ & 0x0f;
  for (int i = 0; i < entries; ++i) {
    uint64_t k = 0;
    uint64_t v = 0;
    if (!ReadUint(p, end, k) || !ReadUint(p, end, v)) return false;
    if (k == 0x01) {
      sync = v;
      return true;
    }
  }
  return false;
}

bool SendAll(int fd, const std::string& bytes, std::atomic<uint64_t>& writes) {
  size_t off = 0;
  while (off < bytes.size()) {
    writes.fetch_add(1, std::memory_order_relaxed);
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

Row RunRaw(const testsupport::BxpTestServer& server, int window_size, double seconds) {
  Row row;
  row.mode = "raw";
  row.callers = window_size;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    row.errors = 1;
    return row;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<char> buf(128 * 1024);
  size_t have = 0;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  // The 128-byte greeting.
  while (ok && have < 128) {
    const ssize_t n = ::recv(fd, buf.data() + have, 128 - have, 0);
    if (n <= 0) ok = false;
    else have += static_cast<size_t>(n);
  }
  have = 0;
  if (!ok) {
    ::close(fd);
    row.errors = 1;
    return row;
  }

  std::vector<std::string> frames;
  for (int i = 0; i < window_size; ++i) frames.push_back(PingFrame(static_cast<uint32_t>(i + 1)));
  std::vector<Clock::time_point> sent(static_cast<size_t>(window_size));
  std::vector<uint32_t> latencies;
  latencies.reserve(1 << 20);
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> writes{0};
  Syscalls at_from{};
  Syscalls at_to{};
  bool from_taken = false;
  bool to_taken = false;

  const Window w = MakeWindow(seconds);
  std::this_thread::sleep_until(w.start);
  std::string out;
  std::vector<size_t> resent;
  for (const auto& f : frames) out += f;
  Clock::time_point now = Clock::now();
  std::fill(sent.begin(), sent.end(), now);
  ok = SendAll(fd, out, writes);
  int in_flight = window_size;
  while (ok && in_flight > 0) {
    reads.fetch_add(1, std::memory_order_relaxed);
    const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    have += static_cast<size_t>(n);
    now = Clock::now();
    if (!from_taken && now >= w.from) {
      at_from = {reads.load() - 1, writes.load(), 0};
      from_taken = true;
    }
    const bool resend = now < w.to;
    if (!resend && !to_taken) {
      at_to = {reads.load() - 1, writes.load(), 0};
      to_taken = true;
    }
    out.clear();
    resent.clear();
    size_t pos = 0;
    while (have - pos >= 5) {
      const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + pos);
      if (p[0] != 0xce) {
        ok = false;
        break;
      }
      const uint32_t len = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
      if (have - pos - 5 < len) break;
      uint64_t sync = 0;
      if (!ReplySync(p + 5, p + 5 + len, sync) || sync < 1 || sync > static_cast<uint64_t>(window_size)) {
        ok = false;
        break;
      }
      pos += 5 + len;
      const size_t slot = static_cast<size_t>(sync - 1);
      if (now >= w.from && now < w.to) latencies.push_back(Ns(now - sent[slot]));
      if (resend) {
        out += frames[slot];
        resent.push_back(slot);
      } else {
        --in_flight;
      }
    }
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
    if (ok && !out.empty()) {
      // Every slot re-sent in this write starts now.
      const Clock::time_point t = Clock::now();
      for (size_t slot : resent) sent[slot] = t;
      ok = SendAll(fd, out, writes);
    }
  }
  ::close(fd);
  if (!ok) row.errors = 1;
  if (!to_taken) at_to = {reads.load(), writes.load(), 0};
  Finish(row, latencies, w, at_from, at_to);
  return row;
}

// ------------------------------------------------------------ connector callers

std::unique_ptr<Connection> Dial(const testsupport::BxpTestServer& server) {
  Opts o;
  o.User = "test";
  o.Pass = "test-secret";
  o.SkipSchema = true;
  auto c = Connection::Connect(server.Address(), o);
  if (!c.ok()) {
    std::fprintf(stderr, "connect failed: %s\n", c.error().ToString().c_str());
    return nullptr;
  }
  return std::move(*c);
}

enum class Call { kPing, kEval };

Row RunConnector(const testsupport::BxpTestServer& server, Call call, int callers, double seconds) {
  Row row;
  row.mode = call == Call::kPing ? "ping" : "eval";
  row.callers = callers;
  std::unique_ptr<Connection> conn = Dial(server);
  if (!conn) {
    row.errors = 1;
    return row;
  }
  const Window w = MakeWindow(seconds);
  std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(callers));
  std::atomic<uint64_t> errors{0};
  std::latch ready(callers + 1);
  {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<size_t>(callers));
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        std::vector<uint32_t>& mine = lat[static_cast<size_t>(t)];
        mine.reserve(1 << 16);
        ready.arrive_and_wait();
        std::this_thread::sleep_until(w.start);
        for (;;) {
          const Clock::time_point begin = Clock::now();
          if (begin >= w.to) break;
          bool ok = false;
          if (call == Call::kPing) {
            ok = conn->Ping().ok();
          } else {
            ok = conn->Eval("return ...", {msgpack::Value(1)}).ok();
          }
          const Clock::time_point end = Clock::now();
          if (!ok) errors.fetch_add(1, std::memory_order_relaxed);
          if (end >= w.from && end < w.to) mine.push_back(Ns(end - begin));
        }
      });
    }
    ready.arrive_and_wait();
    std::this_thread::sleep_until(w.from);
    const Syscalls a = Snapshot();
    std::this_thread::sleep_until(w.to);
    const Syscalls b = Snapshot();
    threads.clear();  // joins
    std::vector<uint32_t> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    Finish(row, all, w, a, b);
  }
  row.errors = errors.load();
  (void)conn->Close();
  return row;
}

void Print(const Row& r) {
  std::printf("%-5s %7d %12.0f %10.1f %10.1f %9.3f %9.3f %9.3f %8llu\n", r.mode.c_str(), r.callers, r.Rate(),
              r.p50_us, r.p99_us, r.reads_per_req, r.writes_per_req, r.polls_per_req,
              static_cast<unsigned long long>(r.errors));
  std::fflush(stdout);
}

int Main(int argc, char** argv) {
  double seconds = 1.0;
  if (argc > 1) seconds = std::max(0.1, std::atof(argv[1]));
  const std::string only_mode = argc > 2 ? argv[2] : "";
  const int only_callers = argc > 3 ? std::atoi(argv[3]) : 0;

  testsupport::ServerOptions so;
  so.log_frames = false;
  testsupport::BxpTestServer server(so);
  if (Status st = server.Start(); !st.ok()) {
    std::fprintf(stderr, "test server: %s\n", st.error().ToString().c_str());
    return 1;
  }
  std::printf("%u processors, %.2f s per row; client-side socket calls per request\n",
              std::thread::hardware_concurrency(), seconds);
  std::printf("%-5s %7s %12s %10s %10s %9s %9s %9s %8s\n", "mode", "callers", "req/s", "p50 us", "p99 us",
              "reads", "writes", "polls", "errors");
  std::vector<Row> rows;
  for (int n : kCallerCounts) {
    if (only_callers != 0 && n != only_callers) continue;
    for (const char* mode : {"raw", "ping", "eval"}) {
      if (!only_mode.empty() && only_mode != mode) continue;
      Row r = mode[0] == 'r'   ? RunRaw(server, n, seconds)
              : mode[0] == 'p' ? RunConnector(server, Call::kPing, n, seconds)
                               : RunConnector(server, Call::kEval, n, seconds);
      Print(r);
      rows.push_back(std::move(r));
    }
  }
  auto find = [&](const char* mode, int callers) -> const Row* {
    for (const Row& r : rows) {
      if (r.mode == mode && r.callers == callers) return &r;
    }
    return nullptr;
  };
  const Row* raw = find("raw", kGoalCallers);
  for (const char* mode : {"ping", "eval"}) {
    const Row* r = find(mode, kGoalCallers);
    if (raw == nullptr || r == nullptr || raw->Rate() <= 0) continue;
    const double share = r->Rate() / raw->Rate();
    std::printf("%s, %d callers: %.0f%% of raw (goal >= %.0f%%: %s), %.3f writes/request (goal < %.1f: %s)\n",
                mode, kGoalCallers, 100 * share, 100 * kGoalRateShare, share >= kGoalRateShare ? "met" : "MISSED",
                r->writes_per_req, kGoalWritesPerRequest,
                r->writes_per_req < kGoalWritesPerRequest ? "met" : "MISSED");
  }
  return 0;
}

}  // namespace
}  // namespace gxr::korvel

int main(int argc, char** argv) { return gxr::korvel::Main(argc, argv); }
