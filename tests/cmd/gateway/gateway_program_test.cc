// The gateway program as a process: started from a configuration file
// against the scripted source cluster, driven over gRPC and HTTP, reloaded
// with SIGHUP and ended with SIGTERM. CTest passes the program's path in
// GXR_GATEWAY_BIN.

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/proto/gateway.grpc.pb.h"
#include "tests/support/child_process.h"
#include "tests/support/held_port.h"
#include "tests/support/raw_http2.h"
#include "tests/support/source_cluster.h"

namespace gxr {
namespace {

using namespace std::chrono_literals;
using testsupport::ArrayOf;
using testsupport::PackStr;
using testsupport::PackUint;
using testsupport::RawHttp2;
using testsupport::SourceCluster;
using testsupport::SourceClusterOptions;
using testsupport::SourceReplicasetOptions;
using testsupport::SimpleSpace;
using testsupport::SpaceDef;
namespace wal = testsupport::wal;

constexpr char kRs1[] = "9a7e0000-0000-4000-8000-00000000a001";
constexpr char kRs2[] = "9a7e0000-0000-4000-8000-00000000a002";
constexpr char kA[] = "9a7e0000-0000-4000-8000-00000000b001";
constexpr char kB[] = "9a7e0000-0000-4000-8000-00000000b002";
constexpr char kC[] = "9a7e0000-0000-4000-8000-00000000b003";
constexpr auto kWait = 30s;
constexpr uint32_t kTester = 512;


std::string Tuple(uint64_t id) { return ArrayOf({PackUint(id), PackStr("x"), PackUint(id % 3000)}); }

struct Instance {
  std::string uri;
  std::string user = "test";
  std::string password = "test-secret";
};

struct Settings {
  Settings(int http, bool with_metrics, std::vector<Instance> sources)
      : http_port(http), metrics(with_metrics), instances(std::move(sources)) {}
  int http_port = 0;  // 0: a port of the system's choice
  bool metrics = true;
  std::vector<Instance> instances;
  int grpc_port = 0;
  // The descriptor limits the program starts with ("soft:hard"); the
  // test's own when empty.
  std::string nofile;
};

std::string ConfigYaml(const Settings& s) {
  std::string y = "gateway:\n";
  y += "  grpc_server:\n    host: 127.0.0.1\n    port: " + std::to_string(s.grpc_port) + "\n";
  y += "  http_server:\n    host: 127.0.0.1\n    port: " + std::to_string(s.http_port) + "\n";
  y += std::string("  metrics_enabled: ") + (s.metrics ? "true" : "false") + "\n";
  y += "  log_level: debug\n  retry_attempts: 3\n  start_retry_delay: 10\n  max_retry_delay: 50\n";
  y += "  stream_instances:\n";
  for (const Instance& i : s.instances) {
    y += "    - uri: \"" + i.uri + "\"\n      user: " + i.user + "\n      password: " + i.password + "\n";
  }
  return y;
}

class GatewayProcess {
 public:
  // Its configuration and output are the files `name`.yaml and `name`.log
  // in `dir`.
  GatewayProcess(const testsupport::TempDir& dir, const Settings& s, const std::string& name = "gateway")
      : dir_(dir), name_(name) {
    const char* bin = std::getenv("GXR_GATEWAY_BIN");
    EXPECT_NE(bin, nullptr) << "GXR_GATEWAY_BIN is not set";
    config_ = dir.Write(name + ".yaml", ConfigYaml(s));
    log_ = dir.path() + "/" + name + ".log";
    std::string program = bin != nullptr ? bin : "/nonexistent";
    std::vector<std::string> args{"--config", config_};
    if (!s.nofile.empty()) {
      args.insert(args.begin(), {"--nofile=" + s.nofile, program});
      program = "/usr/bin/prlimit";
    }
    proc_ = std::make_unique<testsupport::ChildProcess>(program, args, log_);
  }
  // Waits until the program listens and reads the ports it bound (the HTTP
  // server starts first).
  bool WaitListening() {
    grpc_port_ = testsupport::ListenPort(log_, "Korvel gRPC gateway listening at ", kWait);
    http_port_ = testsupport::ListenPort(log_, kHttpListening, kWait);
    return grpc_port_ != 0 && http_port_ != 0;
  }
  void Rewrite(const Settings& s) { dir_.Write(name_ + ".yaml", ConfigYaml(s)); }
  // After a SIGHUP: waits until the reload is done and reads the HTTP
  // server's new port.
  bool WaitReloaded() {
    http_port_ = testsupport::WaitForText(log_, "Got SIGHUP, config reloaded.", kWait)
                     ? testsupport::ListenPort(log_, kHttpListening, kWait, 2)
                     : 0;
    return http_port_ != 0;
  }
  int http_port() const { return http_port_; }
  int grpc_port() const { return grpc_port_; }
  std::unique_ptr<Gateway::Stub> Stub(const grpc::ChannelArguments& args = {}) const {
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(grpc_port_),
                                             grpc::InsecureChannelCredentials(), args);
    return Gateway::NewStub(channel);
  }
  httplib::Client Http() const {
    httplib::Client c("127.0.0.1", http_port_);
    c.set_connection_timeout(kWait);
    c.set_read_timeout(kWait);
    return c;
  }
  testsupport::ChildProcess& proc() { return *proc_; }
  const std::string& log() const { return log_; }
  // The program's output, for failure messages.
  std::string Dump() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    return "program output:\n" + (all.size() > 20000 ? all.substr(all.size() - 20000) : all);
  }

 private:
  static constexpr char kHttpListening[] = "HTTP API server listening at ";

  const testsupport::TempDir& dir_;
  const std::string name_;
  int grpc_port_ = 0;
  int http_port_ = 0;
  std::string config_;
  std::string log_;
  std::unique_ptr<testsupport::ChildProcess> proc_;
};

// With `wait`, the call waits for a connection until its deadline.
std::set<std::string> Replicasets(Gateway::Stub& stub, bool wait = false) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  ctx.set_wait_for_ready(wait);
  google::protobuf::Empty req;
  ReplicasetResponse resp;
  grpc::Status st = stub.GetReplicasets(&ctx, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return {resp.replicasetuuids().begin(), resp.replicasetuuids().end()};
}

Receiver Recv(const std::string& uuid, std::vector<uint64_t> vclock) {
  Receiver r;
  r.set_replicasetuuid(uuid);
  for (uint64_t v : vclock) r.add_vclock(v);
  return r;
}

std::vector<uint64_t> Vclock(const Event& e) { return {e.vclock().begin(), e.vclock().end()}; }

// The most memory a process has held so far (VmHWM, its peak resident
// size), in kB; 0 when it cannot be read.
size_t PeakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// The first bytes of a client that has acknowledged the server's settings
// (or not), followed by `calls` HEADERS frames that open a call each and
// send no request.
std::string CallsWithoutRequests(bool ack, uint32_t calls) {
  std::string bytes = RawHttp2::Preface() + RawHttp2::Settings(false);
  if (ack) bytes += RawHttp2::Settings(true);
  for (uint32_t i = 0; i < calls; ++i) bytes += RawHttp2::Headers(2 * i + 1, "/gxr.Gateway/GetReplicasets");
  return bytes;
}

class GatewayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SourceClusterOptions o;
    SourceReplicasetOptions rs1;
    rs1.uuid = kRs1;
    rs1.instances = {kA, kB};
    SourceReplicasetOptions rs2;
    rs2.uuid = kRs2;
    rs2.instances = {kC};
    rs2.replica_id = 2;
    o.replicasets = {rs1, rs2};
    o.spaces = {SimpleSpace(kTester, "tester", {{"id", "unsigned"}, {"name", "string"}, {"bucket_id", "unsigned"}}),
                SimpleSpace(600, "_hidden", {{"id", "unsigned"}}), testsupport::TruncateSpaceDef()};
    src_ = std::make_unique<SourceCluster>(o);
    ASSERT_TRUE(src_->Start().ok());
  }
  Instance At(size_t rs, size_t i) { return {src_->instance(rs, i).Address()}; }

  testsupport::TempDir dir_;
  std::unique_ptr<SourceCluster> src_;
};

TEST_F(GatewayProgramTest, ServesTheSourceOverGrpcAndHttp) {
  Settings s{0, true, {At(0, 0), At(0, 1), At(1, 0)}};
  GatewayProcess gw(dir_, s);
  ASSERT_TRUE(gw.WaitListening()) << gw.Dump();
  auto stub = gw.Stub();

  EXPECT_EQ(Replicasets(*stub), (std::set<std::string>{kRs1, kRs2}));

  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    SpacesResponse resp;
    grpc::Status st = stub->GetSchema(&ctx, google::protobuf::Empty(), &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    std::map<std::string, std::map<std::string, uint32_t>> spaces;
    for (const auto& sp : resp.spaces()) {
      for (const auto& f : sp.fields()) spaces[sp.name()][f.name()] = f.index();
    }
    EXPECT_EQ(spaces.count("_hidden"), 0u);
    EXPECT_EQ(spaces.count("_truncate"), 1u);
    EXPECT_EQ(spaces["tester"], (std::map<std::string, uint32_t>{{"id", 0}, {"name", 1}, {"bucket_id", 2}}));
  }

  // The control API: pause and resume, and its refusals.
  httplib::Client http = gw.Http();
  struct Case {
    const char* method;
    const char* path;
    std::string origin;  // "" = no Origin header
    int status;
  };
  const std::string self = "http://127.0.0.1:" + std::to_string(gw.http_port());
  const std::vector<Case> cases = {
      {"GET", "/api/v1/stop", "", 404},
      {"POST", "/api/v2/stop", "", 404},
      {"POST", "/api/v1/stop/", "", 404},
      {"POST", "/api/v1/pause", "", 404},
      {"POST", "/api/v1/stop", "http://evil.example", 403},
      {"POST", "/api/v1/stop", "null", 403},
      {"POST", "/api/v1/stop", "", 200},
      {"POST", "/api/v1/start", self, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.origin);
    httplib::Headers h;
    if (!c.origin.empty()) h.emplace("Origin", c.origin);
    auto res = std::string(c.method) == "GET" ? http.Get(c.path, h) : http.Post(c.path, h, "", "text/plain");
    ASSERT_TRUE(res) << httplib::to_string(res.error()) << "\n" << gw.Dump();
    EXPECT_EQ(res->status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(res->body, "404 page not found\n");
    }
  }
  EXPECT_TRUE(testsupport::WaitForText(gw.log(), "Unknown API version requested", kWait));

  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("process_cpu_seconds_total"), std::string::npos) << metrics->body;

  gw.proc().Signal(SIGTERM);
  EXPECT_EQ(gw.proc().Wait(kWait), std::optional<int>(0)) << gw.Dump();
}

TEST_F(GatewayProgramTest, StreamsSnapshotsAndEvents) {
  src_->wal(0).SetSnapshot({wal::Insert(kTester, Tuple(1)), wal::Insert(kTester, Tuple(2))}, {{1, 1}});
  src_->wal(1).SetSnapshot({wal::Insert(kTester, Tuple(3))}, {{2, 4}});
  src_->wal(0).Commit({wal::Insert(kTester, Tuple(1))});
  src_->wal(0).Commit({wal::Insert(kTester, Tuple(10)), wal::Insert(kTester, Tuple(11))});
  src_->wal(1).Commit({wal::Replace(kTester, Tuple(20))}, 2);

  Settings s{0, true, {At(0, 0), At(1, 0)}};
  GatewayProcess gw(dir_, s);
  ASSERT_TRUE(gw.WaitListening()) << gw.Dump();
  auto stub = gw.Stub();

  {
    // Rows of every replicaset, then one closing NOP per replicaset with the
    // snapshot's vclock.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    State req;
    *req.add_receivers() = Recv(kRs1, {});
    *req.add_receivers() = Recv(kRs2, {});
    auto reader = stub->GetSnapshots(&ctx, req);
    std::map<std::string, int> rows;
    std::map<std::string, std::vector<uint64_t>> closing;
    Event e;
    while (reader->Read(&e)) {
      if (e.eventtype() == NOP) {
        EXPECT_FALSE(closing.count(e.replicasetuuid())) << "second closing NOP";
        EXPECT_FALSE(e.issnap());
        closing[e.replicasetuuid()] = Vclock(e);
      } else {
        EXPECT_TRUE(e.issnap());
        EXPECT_FALSE(closing.count(e.replicasetuuid())) << "row after the closing NOP";
        ++rows[e.replicasetuuid()];
      }
    }
    grpc::Status st = reader->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message() << "\n" << gw.Dump();
    EXPECT_EQ(rows, (std::map<std::string, int>{{kRs1, 2}, {kRs2, 1}}));
    EXPECT_EQ(closing[kRs1], (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(closing[kRs2], (std::vector<uint64_t>{0, 0, 4}));
  }

  // Paused and resumed over HTTP; the call started while paused gets its
  // events once delivery resumes.
  httplib::Client http = gw.Http();
  auto stop = http.Post("/api/v1/stop");
  ASSERT_TRUE(stop) << gw.Dump();
  EXPECT_EQ(stop->status, 200);
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    State req;
    *req.add_receivers() = Recv(kRs1, {0, 1});  // after the first transaction
    *req.add_receivers() = Recv(kRs2, {0, 0, 0});
    auto reader = stub->GetEvents(&ctx, req);
    auto start = http.Post("/api/v1/start");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, 200);
    std::map<std::string, std::vector<std::vector<uint64_t>>> seen;
    Event e;
    while (seen[kRs1].size() < 2 || seen[kRs2].size() < 1) {
      ASSERT_TRUE(reader->Read(&e)) << reader->Finish().error_message();
      if (e.eventtype() == NOP) continue;
      seen[e.replicasetuuid()].push_back(Vclock(e));
      if (e.replicasetuuid() == kRs1) {
        EXPECT_EQ(e.tsn(), 2);
      }
    }
    EXPECT_EQ(seen[kRs1], (std::vector<std::vector<uint64_t>>{{0, 2}, {0, 3}}));
    EXPECT_EQ(seen[kRs2], (std::vector<std::vector<uint64_t>>{{0, 0, 1}}));
    ctx.TryCancel();
    reader->Finish();
  }

  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("gxr_gateway_read_total{"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("gxr_gateway_send_total{"), std::string::npos);
}

TEST_F(GatewayProgramTest, ReloadsOnSighupAndEndsOnSigterm) {
  // The first HTTP address stays held after the reload: nothing else can
  // take it, so a refused dial there shows that the program let it go.
  const testsupport::HeldPort first_http;
  Settings s{first_http.port(), true, {At(0, 0)}};
  GatewayProcess gw(dir_, s);
  ASSERT_TRUE(gw.WaitListening()) << gw.Dump();
  auto stub = gw.Stub();
  EXPECT_EQ(Replicasets(*stub), (std::set<std::string>{kRs1}));

  // Another instance list, another HTTP address, metrics off.
  Settings next = s;
  next.instances = {At(0, 0), At(1, 0)};
  next.http_port = 0;
  next.metrics = false;
  gw.Rewrite(next);
  gw.proc().Signal(SIGHUP);
  ASSERT_TRUE(gw.WaitReloaded()) << gw.Dump();
  ASSERT_NE(gw.http_port(), first_http.port());

  EXPECT_EQ(Replicasets(*stub), (std::set<std::string>{kRs1, kRs2}));
  httplib::Client http = gw.Http();
  auto start = http.Post("/api/v1/start");
  ASSERT_TRUE(start) << "no HTTP server on the new address: " << httplib::to_string(start.error()) << "\n"
                     << gw.Dump();
  EXPECT_EQ(start->status, 200);
  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 404);
  httplib::Client old("127.0.0.1", first_http.port());
  EXPECT_FALSE(old.Post("/api/v1/start")) << "the old HTTP address still answers";

  gw.proc().Signal(SIGTERM);
  EXPECT_EQ(gw.proc().Wait(kWait), std::optional<int>(0)) << gw.Dump();
  EXPECT_EQ(testsupport::CountText(gw.log(), "Got SIGTERM, exiting."), 1u);
}

TEST_F(GatewayProgramTest, StartUpFailuresEndTheProcess) {
  struct Case {
    const char* name;
    std::string yaml;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no gateway section", "other: 1\n", 1, "Config init: "},
      {"no stream_instances", "gateway:\n  grpc_server:\n    host: 127.0.0.1\n    port: 1\n", 1,
       "failed on the 'required' tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cfg = dir_.Write(std::string(c.name) + ".yaml", c.yaml);
    const std::string out = dir_.path() + "/" + c.name + ".log";
    const char* bin = std::getenv("GXR_GATEWAY_BIN");
    ASSERT_NE(bin, nullptr);
    testsupport::ChildProcess p(bin, {"--config", cfg}, out);
    EXPECT_EQ(p.Wait(kWait), std::optional<int>(c.status));
    EXPECT_GE(testsupport::CountText(out, c.text), 1u) << out;
    EXPECT_GE(testsupport::CountText(out, "Initiating Korvel gRPC gateway"), 1u);
  }
}

TEST_F(GatewayProgramTest, SecondGatewayOnTheSamePortFails) {
  GatewayProcess first(dir_, Settings{0, true, {At(0, 0)}});
  ASSERT_TRUE(first.WaitListening()) << first.Dump();
  Settings same{0, true, {At(0, 0)}};
  same.grpc_port = first.grpc_port();
  GatewayProcess second(dir_, same, "second");
  EXPECT_EQ(second.proc().Wait(kWait), std::optional<int>(1)) << second.Dump();
  const std::string address = "127.0.0.1:" + std::to_string(first.grpc_port());
  EXPECT_EQ(testsupport::CountText(second.log(), "listen tcp4 " + address + ": bind: Address already in use"), 1u)
      << second.Dump();
  auto stub = first.Stub();
  EXPECT_EQ(Replicasets(*stub), (std::set<std::string>{kRs1}));
}

// A control API that cannot listen ends the program at start, its address
// named, as the gRPC listener does: running on without it would leave no
// way to pause or resume it.
TEST_F(GatewayProgramTest, HttpPortTakenEndsTheProgram) {
  // A listener of the test holds the port.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  GatewayProcess gw(dir_, Settings{port, true, {At(0, 0)}});
  EXPECT_EQ(gw.proc().Wait(kWait), std::optional<int>(1)) << gw.Dump();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(testsupport::CountText(gw.log(), "listen tcp " + address + ": bind: Address already in use"), 1u)
      << gw.Dump();
  EXPECT_EQ(testsupport::CountText(gw.log(), "HTTP API server error"), 1u) << gw.Dump();
  EXPECT_EQ(testsupport::CountText(gw.log(), "Korvel gRPC gateway listening at"), 0u) << gw.Dump();
  ::close(taken);
}

TEST_F(GatewayProgramTest, ServesAgainAfterMoreConnectionsThanDescriptors) {
  Settings s{0, true, {At(0, 0)}};
  s.nofile = "64:256";
  GatewayProcess gw(dir_, s);
  ASSERT_TRUE(gw.WaitListening()) << gw.Dump();
  EXPECT_EQ(testsupport::CountText(gw.log(), "descriptor limit raised\t{\"old\":\"64\",\"new\":\"256\"}"), 1u)
      << gw.Dump();

  // Twice the descriptors the gateway has, connected and left idle.
  std::vector<int> flood;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(gw.grpc_port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 512; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << i;
  }
  EXPECT_TRUE(testsupport::WaitForText(gw.log(), "gRPC connection refused", kWait)) << gw.Dump();
  for (int fd : flood) ::close(fd);

  // The flood's descriptors come back to the gateway as gRPC reads the end
  // of each connection, some time after the test closed them. Until then a
  // connection of the call may be accepted and closed at once for want of
  // descriptors; the call has then gone out on it and fails with
  // UNAVAILABLE ("Socket closed"). It is made again, on a new connection,
  // until one is served.
  grpc::ChannelArguments quick;
  quick.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  quick.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  quick.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  auto stub = gw.Stub(quick);
  const auto deadline = std::chrono::system_clock::now() + kWait;
  grpc::Status st;
  ReplicasetResponse resp;
  size_t closed = 0;
  for (;;) {
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    ctx.set_wait_for_ready(true);
    resp.Clear();
    st = stub->GetReplicasets(&ctx, google::protobuf::Empty(), &resp);
    if (st.error_code() != grpc::StatusCode::UNAVAILABLE || std::chrono::system_clock::now() >= deadline) break;
    ++closed;
  }
  ASSERT_TRUE(st.ok()) << st.error_message() << " after " << closed << " closed connections\n" << gw.Dump();
  EXPECT_EQ(std::set<std::string>(resp.replicasetuuids().begin(), resp.replicasetuuids().end()),
            (std::set<std::string>{kRs1}));
}

// Calls that send their HEADERS and nothing else take little and not for
// long: a client that never acknowledges the settings is closed by the
// listener before gRPC sees a stream of it; one that acknowledges them at
// once (before gRPC's own settings, which gRPC 1.51 then does not enforce)
// has its connection closed once it has more calls open than a connection
// may; and calls within the stream bound are ended with their connection
// once their request is late. The gateway's peak memory grows by less than
// kMaxGrowthKb (a few MB in practice; without these bounds the first
// connection alone takes gigabytes), and it still serves a real call.
TEST_F(GatewayProgramTest, CallsWithoutRequestsAreBounded) {
  constexpr size_t kMaxGrowthKb = 512 * 1024;
  Settings s{0, true, {At(0, 0)}};
  GatewayProcess gw(dir_, s);
  ASSERT_TRUE(gw.WaitListening()) << gw.Dump();
  auto stub = gw.Stub();
  EXPECT_EQ(Replicasets(*stub), (std::set<std::string>{kRs1}));
  const size_t before = PeakKb(gw.proc().pid());
  ASSERT_GT(before, 0u);

  for (bool ack : {false, true}) {
    SCOPED_TRACE(ack ? "acknowledged" : "not acknowledged");
    RawHttp2 flood(gw.grpc_port());
    ASSERT_TRUE(flood.connected());
    (void)flood.Send(CallsWithoutRequests(ack, 200000));  // fails once the gateway closes the connection
    EXPECT_TRUE(flood.WaitClosed(std::chrono::steady_clock::now() + kWait)) << gw.Dump();
  }
  {
    // As many streams as a connection may open: they wait for their
    // requests until the gateway ends them, and closes their connection.
    RawHttp2 waiting(gw.grpc_port());
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.Send(CallsWithoutRequests(true, 8)));
    EXPECT_TRUE(waiting.WaitClosed(std::chrono::steady_clock::now() + kWait)) << gw.Dump();
    EXPECT_GE(testsupport::CountText(gw.log(), "call ended: its request did not arrive in time"), 1u) << gw.Dump();
  }
  const size_t peak = PeakKb(gw.proc().pid());
  EXPECT_LT(peak - before, kMaxGrowthKb) << before << " kB before, " << peak << " kB at the peak";
  EXPECT_EQ(Replicasets(*stub), (std::set<std::string>{kRs1})) << gw.Dump();
}

// Connections that each hold one call that never sends its request, more
// of them than the gateway has descriptors for: the calls are ended and
// their connections closed, so a real call is served again while their
// clients still hold them.
TEST_F(GatewayProgramTest, WaitingCallsGiveTheirConnectionsBack) {
  Settings s{0, true, {At(0, 0)}};
  s.nofile = "64:256";
  GatewayProcess gw(dir_, s);
  ASSERT_TRUE(gw.WaitListening()) << gw.Dump();
  std::vector<std::unique_ptr<RawHttp2>> held;
  for (int i = 0; i < 256; ++i) {
    auto c = std::make_unique<RawHttp2>(gw.grpc_port());
    ASSERT_TRUE(c->connected()) << i;
    (void)c->Send(CallsWithoutRequests(true, 1));  // a refused connection may be closed already
    held.push_back(std::move(c));
  }
  EXPECT_TRUE(testsupport::WaitForText(gw.log(), "gRPC connection refused", kWait)) << gw.Dump();

  grpc::ChannelArguments quick;
  quick.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  quick.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  quick.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  auto stub = gw.Stub(quick);
  EXPECT_EQ(Replicasets(*stub, /*wait=*/true), (std::set<std::string>{kRs1})) << gw.Dump();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  size_t open = 0;
  for (auto& c : held) open += !c->WaitClosed(deadline);
  EXPECT_EQ(open, 0u);
}

}  // namespace
}  // namespace gxr
