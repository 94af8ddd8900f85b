// The destination program as an operator runs it: from a configuration file
// against a scripted gateway and the cluster double (two storages, one
// router). Initial load, streaming, a kill in the middle of a transaction
// that spans both storages and the restart after it, the confirmation
// prompt, metrics, and SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "connector/extensions.h"
#include "tests/pkg/klpusher/writer/writer_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/cluster/cluster.h"
#include "tests/support/destination/scripted_gateway.h"
#include "tests/support/tsan_limits.h"

namespace gxr {
namespace {

using namespace std::chrono_literals;
using klpusher::writer::testing::Arr;
using klpusher::writer::testing::Ev;
using klpusher::writer::testing::kSource;
using klpusher::writer::testing::Str;
using klpusher::writer::testing::V;

// The safety net of every wait, and of each test's waits for the gateway's
// calls together: a fault fails the test instead of hanging it. A test starts
// the sanitized program up to three times on a loaded machine.
constexpr auto kWaitLimit = 300s;

// The exit status of `p` (128 + the signal for an end by a signal); -1 when
// it did not end within the safety net.
int Exit(testsupport::ChildProcess& p) {
  const std::optional<int> status = p.Wait(kWaitLimit);
  EXPECT_TRUE(status.has_value()) << "the program did not end";
  return status.value_or(-1);
}

class DestinationProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::LimitProcessorsUnderThreadSanitizer();
    korvel::RegisterExtensions();
    cluster_.AddStorage("rs-1");
    cluster_.AddStorage("rs-2");
    cluster_.AddRouter();
    ASSERT_TRUE(cluster_.Start().ok());
    cluster_.SetBucketsEvenly(4);
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(cluster_.storage(i).Eval(testsupport::kUsersSpaceCode).ok);

    gateway_.SetReplicasets({kSource});
    gateway_.SetSchema(testsupport::UsersSchema());
    ASSERT_TRUE(gateway_.Start().ok());

    // A directory, and so a log, of each test's own: a port read from the
    // log is never one that the program of an earlier test wrote.
    dir_ = ::testing::TempDir() + "destination_program_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    config_ = dir_ + "/destination.yaml";
    WriteConfig({cluster_.router(0).Address()});
    log_ = dir_ + "/destination.log";
  }

  // The shipped sample configuration with this test's addresses, user and
  // short retry delays, written to `path` (the test's configuration by
  // default). Attempts enough that a dial or commit which a loaded machine
  // fails now and then does not use them up.
  void WriteConfig(const std::vector<std::string>& routers, const std::string& gateway_port = "",
                   const std::string& path = "") {
    YAML::Node cfg = YAML::LoadFile(GXR_SAMPLE_CONFIG);
    YAML::Node d = cfg["destination"];
    d["gateway"]["host"] = "127.0.0.1";
    d["gateway"]["port"] = gateway_port.empty() ? gateway_.Port() : gateway_port;
    d["http_server"]["host"] = "127.0.0.1";
    d["http_server"]["port"] = "0";  // read back from the log
    d["retry_attempts"] = 10;
    d["start_retry_delay"] = 1;
    d["max_retry_delay"] = 10;
    YAML::Node hosts(YAML::NodeType::Sequence);
    for (const std::string& r : routers) hosts.push_back(r);
    d["skein_routers"]["hosts"] = hosts;
    d["skein_routers"]["user"] = "test";
    d["skein_routers"]["password"] = "test-secret";
    std::ofstream(path.empty() ? config_ : path, std::ios::trunc) << YAML::Dump(cfg) << "\n";
  }

  // Every storage holds a row and the source's position [0, lsn]: a start
  // streams from there unless it rebootstraps.
  void StoreLoaded(uint64_t lsn) {
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(cluster_.storage(i)
                      .Eval(fmt::format("box.schema.space.create('_cdc_state', {{format = {{{{name = 'uuid', "
                                        "type = 'string'}}, {{name = 'vclock', type = 'array', is_nullable = "
                                        "true}}}}, if_not_exists = true}}):create_index('uuid', {{parts = {{{{1, 'string'}}}}, "
                                        "if_not_exists = true}}) "
                                        "box.space._cdc_state:replace{{'{}', {{0, {}}}}} box.space.users:truncate() "
                                        "box.space.users:replace{{{}, {}, 'old'}}",
                                        kSource, lsn, 100 + i, 1 + 2 * i))
                      .ok);
    }
  }

  std::string Log() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::shared_ptr<const Event> Row(EventType type, uint64_t lsn, uint64_t id, int32_t bucket,
                                          int64_t tsn, bool commit) {
    Ev e(type, "users");
    e.At(lsn).After(Arr({V(id), V(uint64_t(bucket)), Str("n" + std::to_string(id))}));
    if (tsn != 0) e.Tsn(tsn);
    if (commit) e.Commit();
    e.e.set_bucketid(bucket);
    return e.Ptr();
  }

  // Sends a snapshot of `rows` (id, bucket, name) at [0, lsn] with its
  // closing NOP, and ends the call.
  static void SendSnapshot(testsupport::ScriptedStream& snap,
                           const std::vector<std::tuple<uint64_t, int32_t, const char*>>& rows, uint64_t lsn) {
    for (const auto& [id, bucket, name] : rows) {
      Ev row(REPLACE, "users");
      row.Snap().At(lsn).After(Arr({V(id), V(uint64_t(bucket)), Str(name)}));
      row.e.set_bucketid(bucket);
      snap.Send(row.e);
    }
    Ev closing(NOP, "");
    closing.At(lsn);
    snap.Send(closing.e);
    snap.End();
  }

  // Waits until the storage holds `text`: nothing changes on a storage but
  // through a request, so the rows are read again after each one it
  // finishes. False when the safety net ends the wait.
  bool WaitRows(size_t storage, const std::string& text) { return WaitRows(cluster_.storage(storage), text); }
  static bool WaitRows(testsupport::Node& node, const std::string& text) {
    using std::chrono::steady_clock;
    const steady_clock::time_point deadline = steady_clock::now() + kWaitLimit;
    for (;;) {
      const size_t seen = node.Handled();
      if (node.DumpText("users") == text) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0 || !node.WaitHandled(seen, left)) return false;
    }
  }

  // A run of the program with its standard input on a stream the test
  // writes to; its output is appended to the test's log.
  std::unique_ptr<testsupport::ChildProcess> Run(const std::vector<std::string>& args) {
    return std::make_unique<testsupport::ChildProcess>(GXR_DESTINATION_BIN, args, log_, std::vector<std::string>{},
                                                    testsupport::ChildProcess::Input::kPipe);
  }

  // A GET to the control API of the program that started last.
  httplib::Result Get(const std::string& path) {
    const char kListening[] = "HTTP API server listening at ";
    const int port =
        testsupport::ListenPort(log_, kListening, kWaitLimit, std::max<size_t>(1, testsupport::CountText(log_, kListening)));
    httplib::Client c("127.0.0.1", port);
    return c.Get(path);
  }

  // A POST to the control API of the program that started last; its answer
  // may take as long as the safety net.
  httplib::Result Post(const std::string& path) {
    const char kListening[] = "HTTP API server listening at ";
    const int port =
        testsupport::ListenPort(log_, kListening, kWaitLimit, std::max<size_t>(1, testsupport::CountText(log_, kListening)));
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kWaitLimit).count());
    return c.Post(path);
  }

  CancelSource wait_ = CancelSource::WithTimeout(Context(), kWaitLimit);
  testsupport::Cluster cluster_;
  testsupport::ScriptedGateway gateway_;
  std::string dir_, config_, log_;
};

TEST_F(DestinationProgramTest, LoadStreamKillRestart) {
  {
    auto p = Run({"--config", config_});
    auto snap = gateway_.NextSnapshots(wait_.ctx());
    ASSERT_NE(snap, nullptr) << "no snapshot call; see " << log_;
    SendSnapshot(*snap, {{1, 1, "a"}, {2, 4, "b"}}, 10);

    auto live = gateway_.NextEvents(wait_.ctx());
    ASSERT_NE(live, nullptr);
    ASSERT_EQ(live->request().receivers_size(), 1);
    EXPECT_EQ(live->request().receivers(0).vclock(1), 10u);
    // A transaction over both storages, committed.
    live->Send(*Row(INSERT, 11, 3, 2, 11, false));
    live->Send(*Row(INSERT, 12, 4, 3, 11, true));
    ASSERT_TRUE(WaitRows(0, "[[1,1,\"a\"],[3,2,\"n3\"]]"));
    ASSERT_TRUE(WaitRows(1, "[[2,4,\"b\"],[4,3,\"n4\"]]"));

    auto status = Get("/api/v1/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("\"status\":\"streaming\""), std::string::npos) << status->body;
    auto metrics = Get("/metrics");
    ASSERT_TRUE(metrics);
    for (const char* name : {"gxr_destination_recv_total", "gxr_destination_push_total",
                             "klpusher_pusher_writes_total", "klpusher_writer_writes_total",
                             "klpusher_vclock", "klpusher_writer_status", "process_open_fds"}) {
      EXPECT_NE(metrics->body.find(name), std::string::npos) << name;
    }

    // Killed after the first row of the next transaction (it went to rs-1
    // only).
    live->Send(*Row(INSERT, 13, 5, 1, 13, false));
    p->Signal(SIGKILL);
    EXPECT_EQ(Exit(*p), 128 + SIGKILL);
  }
  {
    // Started again with a rebootstrap that the operator declines: an
    // ordinary start from the stored positions.
    auto p = Run({"--config", config_, "--rebootstrap"});
    EXPECT_TRUE(p->WriteInput("yes\n"));
    auto live = gateway_.NextEvents(wait_.ctx());
    ASSERT_NE(live, nullptr) << "no live stream; see " << log_;
    EXPECT_EQ(live->request().receivers(0).vclock(1), 12u);
    live->Send(*Row(INSERT, 13, 5, 1, 13, false));
    live->Send(*Row(INSERT, 14, 6, 4, 13, true));
    ASSERT_TRUE(WaitRows(0, "[[1,1,\"a\"],[3,2,\"n3\"],[5,1,\"n5\"]]"));
    ASSERT_TRUE(WaitRows(1, "[[2,4,\"b\"],[4,3,\"n4\"],[6,4,\"n6\"]]"));
    p->Signal(SIGTERM);
    EXPECT_EQ(Exit(*p), 0);
  }
}

// A first load whose snapshot call breaks half-way is tried again from an
// empty destination: a row that the failed try stored and the source
// deleted before the next try does not stay.
TEST_F(DestinationProgramTest, RetriedLoadStartsFromAnEmptyDestination) {
  auto p = Run({"--config", config_});
  auto first = gateway_.NextSnapshots(wait_.ctx());
  ASSERT_NE(first, nullptr) << "no snapshot call; see " << log_;
  for (const auto& [id, bucket, name] : std::vector<std::tuple<uint64_t, int32_t, const char*>>{{1, 1, "a"}, {2, 4, "b"}}) {
    Ev row(REPLACE, "users");
    row.Snap().At(10).After(Arr({V(id), V(uint64_t(bucket)), Str(name)}));
    row.e.set_bucketid(bucket);
    first->Send(row.e);
  }
  ASSERT_TRUE(WaitRows(0, "[[1,1,\"a\"]]"));
  ASSERT_TRUE(WaitRows(1, "[[2,4,\"b\"]]"));
  first->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "source gone"));

  // Row 2 was deleted at the source meanwhile.
  auto second = gateway_.NextSnapshots(wait_.ctx());
  ASSERT_NE(second, nullptr) << "no second try; see " << log_;
  SendSnapshot(*second, {{1, 1, "a"}, {3, 2, "c"}}, 20);
  auto live = gateway_.NextEvents(wait_.ctx());
  ASSERT_NE(live, nullptr) << "no live stream; see " << log_;
  EXPECT_EQ(live->request().receivers(0).vclock(1), 20u);
  EXPECT_EQ(cluster_.storage(0).DumpText("users"), "[[1,1,\"a\"],[3,2,\"c\"]]");
  EXPECT_EQ(cluster_.storage(1).DumpText("users"), "[]");
  p->Signal(SIGTERM);
  EXPECT_EQ(Exit(*p), 0);
}

// A wipe cut by a kill, after the first of its commits on a storage or
// after that storage's rows were truncated, leaves no position to stream
// from: the next ordinary start wipes and loads again on its own, and its
// status and log say so.
TEST_F(DestinationProgramTest, WipeCutByAKillIsRedoneByTheNextStart) {
  for (size_t commits : {1, 3}) {
    SCOPED_TRACE(commits);
    StoreLoaded(7);
    cluster_.storage(0).FreezeAfterNextCommit(commits - 1);
    {
      auto p = Run({"--config", config_, "--rebootstrap", "--force"});
      const bool frozen = cluster_.storage(0).WaitFrozen(kWaitLimit);
      p->Signal(SIGKILL);
      EXPECT_EQ(Exit(*p), 128 + SIGKILL);
      cluster_.storage(0).Thaw();
      ASSERT_TRUE(frozen) << "the wipe did not reach storage 0; see " << log_;
    }
    auto p = Run({"--config", config_});
    auto snap = gateway_.NextSnapshots(wait_.ctx());
    ASSERT_NE(snap, nullptr) << "no load; see " << log_;
    auto status = Get("/api/v1/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("\"status\":\"rebootstraping\""), std::string::npos) << status->body;
    SendSnapshot(*snap, {{1, 1, "snap"}}, 20);
    auto live = gateway_.NextEvents(wait_.ctx());
    ASSERT_NE(live, nullptr) << "no live stream; see " << log_;
    EXPECT_EQ(live->request().receivers(0).vclock(1), 20u);
    EXPECT_EQ(cluster_.storage(0).DumpText("users"), "[[1,1,\"snap\"]]");
    EXPECT_EQ(cluster_.storage(1).DumpText("users"), "[]");
    EXPECT_NE(Log().find("A snapshot load begun before did not finish"), std::string::npos) << Log();
    p->Signal(SIGTERM);
    EXPECT_EQ(Exit(*p), 0);
  }
}

// A rebootstrap whose confirmation cannot be read ends the program before it
// connects.
TEST_F(DestinationProgramTest, UnreadableConfirmationEndsTheProgram) {
  auto p = Run({"--config", config_, "--rebootstrap"});
  p->CloseInput();
  EXPECT_EQ(Exit(*p), 1);
  EXPECT_EQ(gateway_.SchemaCalls(), 0u);
}


// The confirmation of --rebootstrap: "Yes" (or --force, which asks nothing)
// wipes the destination cluster and reloads it; any other word is an
// ordinary start from the stored positions that keeps the data; an answer
// that is not one word ends the program before it connects.
TEST_F(DestinationProgramTest, RebootstrapConfirmation) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* answer;  // null: standard input is closed at once
    enum { kWipe, kKeep, kEnd } outcome;
    const char* says;  // in the output
  };
  const Case cases[] = {
      {"Yes", {"--rebootstrap"}, "Yes\n", Case::kWipe, "Type \"Yes\" to continue: "},
      {"force", {"--rebootstrap", "--force"}, nullptr, Case::kWipe, "Initiating"},
      {"YES", {"--rebootstrap"}, "YES\n", Case::kKeep, "Type \"Yes\" to continue: "},
      {"empty line", {"--rebootstrap"}, "\n", Case::kEnd, "unexpected newline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_);
    StoreLoaded(7);
    const size_t schema_calls = gateway_.SchemaCalls();
    std::vector<std::string> args = {"--config", config_};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto p = Run(args);
    if (c.answer != nullptr) {
      EXPECT_TRUE(p->WriteInput(c.answer));
    }
    p->CloseInput();
    if (c.outcome == Case::kEnd) {
      EXPECT_EQ(Exit(*p), 1);
      EXPECT_EQ(gateway_.SchemaCalls(), schema_calls);
      EXPECT_NE(Log().find(c.says), std::string::npos) << Log();
      continue;
    }
    if (c.outcome == Case::kWipe) {
      auto snap = gateway_.NextSnapshots(wait_.ctx());
      ASSERT_NE(snap, nullptr) << "no snapshot call; see " << log_;
      EXPECT_EQ(snap->request().receivers(0).vclock_size(), 0);
      SendSnapshot(*snap, {{1, 1, "snap"}}, 20);
    }
    auto live = gateway_.NextEvents(wait_.ctx());
    ASSERT_NE(live, nullptr) << "no live stream; see " << log_;
    // The load ends before the live stream opens: what the storages hold now
    // is what the start left.
    if (c.outcome == Case::kWipe) {
      EXPECT_EQ(live->request().receivers(0).vclock(1), 20u);
      EXPECT_EQ(cluster_.storage(0).DumpText("users"), "[[1,1,\"snap\"]]");
      EXPECT_EQ(cluster_.storage(1).DumpText("users"), "[]");
    } else {
      EXPECT_EQ(live->request().receivers(0).vclock(1), 7u);
      EXPECT_EQ(cluster_.storage(0).DumpText("users"), "[[100,1,\"old\"]]");
      EXPECT_EQ(cluster_.storage(1).DumpText("users"), "[[101,3,\"old\"]]");
      // No snapshot call came before the live stream.
      EXPECT_EQ(gateway_.NextSnapshots(CancelSource::WithTimeout(Context(), 0s).ctx()), nullptr);
    }
    p->Signal(SIGTERM);
    EXPECT_EQ(Exit(*p), 0);
    EXPECT_NE(Log().find(c.says), std::string::npos) << Log();
  }
}

// SIGINT or SIGTERM while the program dials a gateway that accepts the
// connection and then never answers ends it at once with status 0.
TEST_F(DestinationProgramTest, SignalWhileDialingEndsTheProgram) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(log_);
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string silent_config = dir_ + "/silent.yaml";
    WriteConfig({cluster_.router(0).Address()}, std::to_string(ntohs(a.sin_port)), silent_config);

    auto p = Run({"--config", silent_config});
    p->CloseInput();
    // The program's dial reaches the socket.
    pollfd pfd{silent, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())), 1) << "no dial; see " << log_;
    const int conn = accept(silent, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    p->Signal(sig);
    EXPECT_EQ(Exit(*p), 0);
    close(conn);
    close(silent);
    const std::string out = Log();
    EXPECT_NE(out.find("Connecting to gateway server"), std::string::npos) << out;
    EXPECT_EQ(out.find("Connected to gateway server"), std::string::npos) << out;
    EXPECT_NE(out.find("Got SIGTERM, exiting."), std::string::npos) << out;
  }
  EXPECT_EQ(gateway_.SchemaCalls(), 0u);
}

// The program keeps to the routers it knows: a router that is down at the
// start is passed over for the next one in the list, and a recovery (a
// storage whose master moved) reaches whichever known router answers, also
// one that went away and came back.
TEST_F(DestinationProgramTest, KnownRoutersGoneAndBack) {
  testsupport::Cluster cluster;
  cluster.AddStorage("rs-1");
  cluster.AddStorage("rs-2");
  cluster.AddRouter();
  cluster.AddRouter();
  ASSERT_TRUE(cluster.Start().ok());
  cluster.SetBucketsEvenly(4);
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(cluster.storage(i).Eval(testsupport::kUsersSpaceCode).ok);
  testsupport::Node down;
  ASSERT_TRUE(down.Start().ok());
  const std::string down_address = down.Address();
  down.Stop();
  WriteConfig({down_address, cluster.router(0).Address(), cluster.router(1).Address()});

  auto p = Run({"--config", config_});
  auto snap = gateway_.NextSnapshots(wait_.ctx());
  ASSERT_NE(snap, nullptr) << "no snapshot call; see " << log_;
  SendSnapshot(*snap, {}, 10);
  auto live = gateway_.NextEvents(wait_.ctx());
  ASSERT_NE(live, nullptr) << "no live stream; see " << log_;

  // Router 0 goes away; the master of rs-1 moves (the old one turns
  // read-only), so the next commit there needs a router's map.
  cluster.router(0).StopListening();
  cluster.router(0).CloseConnections();
  auto moved = cluster.MoveMaster(0);
  ASSERT_TRUE(moved.ok()) << moved.error().ToString();
  ASSERT_TRUE((*moved)->Eval(testsupport::kUsersSpaceCode).ok);
  cluster.storage(0).SetReadOnly(true);
  live->Send(*Row(INSERT, 11, 1, 1, 11, true));
  ASSERT_TRUE(WaitRows(**moved, "[[1,1,\"n1\"]]")) << "see " << log_;

  // Router 0 comes back and router 1 goes away; now rs-2's master moves.
  ASSERT_TRUE(cluster.router(0).StartListening().ok());
  cluster.router(1).StopListening();
  cluster.router(1).CloseConnections();
  moved = cluster.MoveMaster(1);
  ASSERT_TRUE(moved.ok()) << moved.error().ToString();
  ASSERT_TRUE((*moved)->Eval(testsupport::kUsersSpaceCode).ok);
  cluster.storage(1).SetReadOnly(true);
  live->Send(*Row(INSERT, 12, 2, 4, 12, true));
  ASSERT_TRUE(WaitRows(**moved, "[[2,4,\"n2\"]]")) << "see " << log_;

  p->Signal(SIGTERM);
  EXPECT_EQ(Exit(*p), 0);
  EXPECT_EQ(Log().find("Failed to recover replicaset"), std::string::npos) << Log();
}

// A rebootstrap while one source replicaset is down: the one that is up is
// loaded and followed, the one that is down keeps its load mark and is named
// missing (also by a start that finds it so, which loads nothing again);
// once the gateway lists it again the destination cluster is loaded again on
// its own and follows both, with nobody acting.
TEST_F(DestinationProgramTest, RebootstrapWhileASourceIsDownThenItIsBack) {
  const std::string other = "bbbbbbbb-0000-4000-8000-000000000002";
  StoreLoaded(7);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(cluster_.storage(i).Eval(fmt::format("box.space._cdc_state:replace{{'{}', {{0, 5}}}}", other)).ok);
  }
  gateway_.SetReplicasets({kSource});  // the other one is down
  auto missing_other = [&] {
    auto status = Get("/api/v1/status");
    return status && status->body.find("\"missing\":[\"" + other + "\"]") != std::string::npos;
  };
  {
    auto p = Run({"--config", config_, "--rebootstrap", "--force"});
    auto snap = gateway_.NextSnapshots(wait_.ctx());
    ASSERT_NE(snap, nullptr) << "no load; see " << log_;
    ASSERT_EQ(snap->request().receivers_size(), 1);
    SendSnapshot(*snap, {{1, 1, "a"}}, 20);
    auto live = gateway_.NextEvents(wait_.ctx());
    ASSERT_NE(live, nullptr) << "no live stream; see " << log_;
    ASSERT_EQ(live->request().receivers_size(), 1);
    EXPECT_EQ(live->request().receivers(0).vclock(1), 20u);
    EXPECT_TRUE(missing_other()) << Get("/api/v1/status")->body;
    EXPECT_NE(cluster_.storage(0).DumpText("_cdc_state").find("[\"" + other + "\",null]"), std::string::npos)
        << cluster_.storage(0).DumpText("_cdc_state");
    p->Signal(SIGKILL);
    EXPECT_EQ(Exit(*p), 128 + SIGKILL);
  }
  auto p = Run({"--config", config_});
  // Straight to the live stream: the mark of a source that is down loads
  // nothing again.
  auto live = gateway_.NextEvents(wait_.ctx());
  ASSERT_NE(live, nullptr) << "no live stream; see " << log_;
  EXPECT_EQ(live->request().receivers(0).vclock(1), 20u);
  EXPECT_TRUE(missing_other()) << Get("/api/v1/status")->body;

  gateway_.SetReplicasets({kSource, other});
  auto reload = gateway_.NextSnapshots(wait_.ctx());
  ASSERT_NE(reload, nullptr) << "not loaded again; see " << log_;
  ASSERT_EQ(reload->request().receivers_size(), 2);
  for (const auto& [source, id, bucket, lsn] :
       std::vector<std::tuple<std::string, uint64_t, int32_t, uint64_t>>{{kSource, 1, 1, 30}, {other, 2, 4, 9}}) {
    Ev row(REPLACE, "users");
    row.Snap().At(lsn).After(Arr({V(id), V(uint64_t(bucket)), Str("s")}));
    row.e.set_bucketid(bucket);
    row.e.set_replicasetuuid(source);
    reload->Send(row.e);
    Ev closing(NOP, "");
    closing.At(lsn);
    closing.e.set_replicasetuuid(source);
    reload->Send(closing.e);
  }
  reload->End();
  auto both = gateway_.NextEvents(wait_.ctx());
  ASSERT_NE(both, nullptr) << "no live stream; see " << log_;
  ASSERT_EQ(both->request().receivers_size(), 2);
  EXPECT_EQ(both->request().receivers(1).vclock(1), 9u);
  EXPECT_EQ(cluster_.storage(0).DumpText("users"), "[[1,1,\"s\"]]");
  EXPECT_EQ(cluster_.storage(1).DumpText("users"), "[[2,4,\"s\"]]");
  auto status = Get("/api/v1/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find("\"status\":\"streaming\""), std::string::npos) << status->body;
  EXPECT_NE(status->body.find("\"missing\":[]"), std::string::npos) << status->body;
  EXPECT_NE(Log().find("A snapshot load begun before did not finish"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("did not finish; the destination cluster must be reloaded"), std::string::npos) << Log();
  p->Signal(SIGTERM);
  EXPECT_EQ(Exit(*p), 0);
}

// A storage that stops answering during the wipe of a rebootstrap holds no
// control request: a stop is answered (the start's connections are closed),
// so are a start that meets the storage again and the stop after it, and
// the status meanwhile; once the storage answers, a start loads the
// destination again.
TEST_F(DestinationProgramTest, StorageFrozenDuringAWipe) {
  StoreLoaded(7);
  auto p = Run({"--config", config_});
  ASSERT_NE(gateway_.NextEvents(wait_.ctx()), nullptr) << "no live stream; see " << log_;
  // Its first commit of the wipe: the mark.
  cluster_.storage(0).FreezeAfterNextCommit();
  struct Thaw {
    testsupport::Node& node;
    ~Thaw() { node.Thaw(); }
  } thaw{cluster_.storage(0)};
  auto answered = [&](const char* path, int want) {
    auto res = Post(path);
    EXPECT_TRUE(res) << path << " was not answered; see " << log_;
    if (res) {
      EXPECT_EQ(res->status, want) << path << ": " << res->body;
    }
  };
  answered("/api/v1/rebootstrap", 200);
  ASSERT_TRUE(cluster_.storage(0).WaitFrozen(kWaitLimit)) << "see " << log_;
  auto status = Get("/api/v1/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find("\"status\":\"rebootstraping\""), std::string::npos) << status->body;
  answered("/api/v1/stop", 200);
  // A start meets the storage again while it connects to the storages.
  const size_t connecting = testsupport::CountText(log_, "Connecting to");
  answered("/api/v1/start", 200);
  ASSERT_TRUE(testsupport::WaitForText(log_, "Connecting to", kWaitLimit, connecting + 1));
  EXPECT_TRUE(Get("/api/v1/status")) << "the status was not answered";
  answered("/api/v1/stop", 200);

  cluster_.storage(0).Thaw();
  answered("/api/v1/start", 200);
  auto snap = gateway_.NextSnapshots(wait_.ctx());
  ASSERT_NE(snap, nullptr) << "not loaded again; see " << log_;
  SendSnapshot(*snap, {{1, 1, "snap"}}, 20);
  auto live = gateway_.NextEvents(wait_.ctx());
  ASSERT_NE(live, nullptr) << "no live stream; see " << log_;
  EXPECT_EQ(live->request().receivers(0).vclock(1), 20u);
  EXPECT_EQ(cluster_.storage(0).DumpText("users"), "[[1,1,\"snap\"]]");
  EXPECT_EQ(cluster_.storage(1).DumpText("users"), "[]");
  EXPECT_NE(Log().find("A snapshot load begun before did not finish"), std::string::npos) << Log();
  p->Signal(SIGTERM);
  EXPECT_EQ(Exit(*p), 0);
}

}  // namespace
}  // namespace gxr
