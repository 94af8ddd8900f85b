// The destination program as an operator runs it: from a configuration file
// against a scripted gateway and the cluster double (two storages, one
// router). Initial load, streaming, a kill in the middle of a transaction
// that spans both storages and the restart after it, the confirmation
// prompt, metrics, and SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "connector/extensions.h"
#include "tests/pkg/klpusher/writer/writer_test_util.h"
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

constexpr char kSpaceCode[] =
    "local s = box.schema.space.create('users', {format = {"
    "{name = 'id', type = 'unsigned', is_nullable = false}, "
    "{name = 'bucket_id', type = 'unsigned', is_nullable = false}, "
    "{name = 'name', type = 'string', is_nullable = false}}}) s:create_index('pk')";

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One run of the program with its standard input on a pipe and its output
// in a file.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::string& log_path) {
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
      close(in[1]);
      std::vector<char*> argv;
      std::string bin = GXR_DESTINATION_BIN;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
  }
  ~Program() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (stdin_ >= 0) close(stdin_);
  }
  void Type(const std::string& text) { EXPECT_EQ(write(stdin_, text.data(), text.size()), ssize_t(text.size())); }
  void CloseInput() {
    close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status, or 128 + the signal.
  int Wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = -1;
};

class DestinationProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::LimitProcessorsUnderThreadSanitizer();
    korvel::RegisterExtensions();
    cluster_.AddStorage("rs-1");
    cluster_.AddStorage("rs-2");
    cluster_.AddRouter();
    ASSERT_TRUE(cluster_.Start().ok());
    cluster_.SetBucketsEvenly(4);
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(cluster_.storage(i).Eval(kSpaceCode).ok);

    gateway_.SetReplicasets({kSource});
    SpacesResponse schema;
    Space* users = schema.add_spaces();
    users->set_name("users");
    users->set_id(512);
    const char* names[] = {"id", "bucket_id", "name"};
    const char* types[] = {"unsigned", "unsigned", "string"};
    for (uint32_t i = 0; i < 3; ++i) {
      Field* f = users->add_fields();
      f->set_name(names[i]);
      f->set_typekl(types[i]);
      f->set_index(i);
    }
    gateway_.SetSchema(schema);
    ASSERT_TRUE(gateway_.Start().ok());

    http_port_ = FreePort();
    dir_ = ::testing::TempDir() + "destination_program_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    config_ = dir_ + "/destination.yaml";
    std::ofstream(config_) << "destination:\n"
                           << "  gateway: {host: \"127.0.0.1\", port: \"" << gateway_.Port() << "\"}\n"
                           << "  http_server: {host: \"127.0.0.1\", port: \"" << http_port_ << "\"}\n"
                           << "  metrics_enabled: true\n"
                           << "  retry_attempts: 3\n  start_retry_delay: 1\n  max_retry_delay: 10\n"
                           << "  log_level: \"info\"\n"
                           << "  skein_routers:\n    hosts: [\"" << cluster_.router(0).Address() << "\"]\n"
                           << "    user: \"test\"\n    password: \"test-secret\"\n";
    log_ = dir_ + "/destination.log";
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

  // Waits, bounded, until the storage holds `text`; each probe is a read of
  // the double's state.
  bool WaitRows(size_t storage, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (cluster_.storage(storage).DumpText("users") != text) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", http_port_);
    return c.Get(path);
  }

  CancelSource wait_ = CancelSource::WithTimeout(Context(), 60s);
  clusterdouble::Cluster cluster_;
  testing_support::ScriptedGateway gateway_;
  int http_port_ = 0;
  std::string dir_, config_, log_;
};

TEST_F(DestinationProgramTest, LoadStreamKillRestart) {
  {
    Program p({"--config", config_}, log_);
    auto snap = gateway_.NextSnapshots(wait_.ctx());
    ASSERT_NE(snap, nullptr) << "no snapshot call; see " << log_;
    Ev row1(REPLACE, "users");
    row1.Snap().At(10).After(Arr({V(uint64_t{1}), V(uint64_t{1}), Str("a")}));
    row1.e.set_bucketid(1);
    Ev row2(REPLACE, "users");
    row2.Snap().At(10).After(Arr({V(uint64_t{2}), V(uint64_t{4}), Str("b")}));
    row2.e.set_bucketid(4);
    snap->Send(row1.e);
    snap->Send(row2.e);
    Ev closing(NOP, "");
    closing.At(10);
    snap->Send(closing.e);
    snap->End();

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
    p.Signal(SIGKILL);
    p.Wait();
  }
  {
    // Started again with a rebootstrap that the operator declines: an
    // ordinary start from the stored positions.
    Program p({"--config", config_, "--rebootstrap"}, log_);
    p.Type("yes\n");
    auto live = gateway_.NextEvents(wait_.ctx());
    ASSERT_NE(live, nullptr) << "no live stream; see " << log_;
    EXPECT_EQ(live->request().receivers(0).vclock(1), 12u);
    live->Send(*Row(INSERT, 13, 5, 1, 13, false));
    live->Send(*Row(INSERT, 14, 6, 4, 13, true));
    ASSERT_TRUE(WaitRows(0, "[[1,1,\"a\"],[3,2,\"n3\"],[5,1,\"n5\"]]"));
    ASSERT_TRUE(WaitRows(1, "[[2,4,\"b\"],[4,3,\"n4\"],[6,4,\"n6\"]]"));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
}

// A rebootstrap whose confirmation cannot be read ends the program before it
// connects.
TEST_F(DestinationProgramTest, UnreadableConfirmationEndsTheProgram) {
  Program p({"--config", config_, "--rebootstrap"}, log_);
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(gateway_.SchemaCalls(), 0u);
}

}  // namespace
}  // namespace gxr
