// The control API over HTTP: every route and refusal, the Origin rule, and
// what each command does to a client (scripted gateway, fake cluster).
#include "src/internal/destination/http_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "log/logger.h"
#include "src/internal/api_server/api_server.h"
#include "tests/support/destination/fake_pusher.h"
#include "tests/support/destination/scripted_gateway.h"

namespace gxr::destination {
namespace {

using namespace std::chrono_literals;

class HttpApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_.SetReplicasets({"rs-1"});
    ASSERT_TRUE(gateway_.Start().ok());
    cluster_.SetStored("rs-1", std::vector<uint64_t>{0, 4});
    server_.AddRoute("/api/", api_.Handler());
    ASSERT_TRUE(server_.Start("127.0.0.1:0").ok());
    http_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
  }
  void TearDown() override {
    server_.Stop();
    api_.SetClient(nullptr);
  }

  void Connect() {
    config::Destination cfg;
    cfg.Gateway = config::Endpoint{gateway_.Port(), gateway_.Host()};
    cfg.RetryAttempts = 3;
    cfg.StartRetryDelay = 1;
    ClientOptions opts;
    opts.pusher_factory = cluster_.Factory();
    opts.source_list_interval = std::chrono::hours(1);
    client_ = std::make_unique<Client>(root_.ctx(), cfg, std::move(opts));
    ASSERT_TRUE(client_->Connect().ok());
    api_.SetClient(client_.get());
  }

  httplib::Result Post(const std::string& path, const std::string& origin = "") {
    httplib::Headers headers;
    if (!origin.empty()) headers.emplace("Origin", origin);
    return http_->Post(path, headers, "", "text/plain");
  }

  CancelSource root_;
  CancelSource wait_ = CancelSource::WithTimeout(Context(), 30s);
  testsupport::ScriptedGateway gateway_;
  testsupport::FakeCluster cluster_;
  std::unique_ptr<Client> client_;
  HTTPAPI api_;
  api_server::APIServer server_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(HttpApiTest, RoutesAndRefusals) {
  auto before = http_->Get("/api/v1/status");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 500);
  EXPECT_EQ(before->body, "Client is not initialized\n");

  Connect();
  struct Case {
    std::string method, path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/v2/status", 404},  {"POST", "/api/v1/status", 404},
      {"PUT", "/api/v1/stop", 404},    {"GET", "/api/v1/status/", 404},
      {"GET", "/api/v1/Status", 404},  {"DELETE", "/api/v1/start", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = http_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, "404 page not found\n");
  }
  auto status = http_->Get("/api/v1/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(status->body, "{\"status\":\"connected\",\"signature\":{},\"missing\":[]}\n");
  EXPECT_EQ(gateway_.ReplicasetsCalls(), 0u);
}

// A POST from a page of another origin is refused and changes nothing; one
// from the server's own origin or without Origin is served.
TEST_F(HttpApiTest, CommandsAndTheOriginRule) {
  Connect();
  const std::string own = "http://127.0.0.1:" + std::to_string(server_.port());
  for (const std::string path : {"/api/v1/start", "/api/v1/rebootstrap", "/api/v1/stop"}) {
    for (const std::string& origin : std::vector<std::string>{"http://evil.example", "null", own + ".evil.example"}) {
      auto res = Post(path, origin);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << path << " " << origin;
    }
  }
  EXPECT_EQ(gateway_.ReplicasetsCalls(), 0u);
  EXPECT_EQ(cluster_.Rebootstraps(), 0u);

  auto start = Post("/api/v1/start", own);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 200);
  auto first = gateway_.NextEvents(wait_.ctx());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->request().receivers(0).vclock_size(), 2);

  auto restart = Post("/api/v1/restart");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->status, 200);
  EXPECT_TRUE(first->done().WaitForNotification(wait_.ctx()));  // the first stream was ended
  auto second = gateway_.NextEvents(wait_.ctx());
  ASSERT_NE(second, nullptr);

  auto wipe = Post("/api/v1/rebootstrap");
  ASSERT_TRUE(wipe);
  EXPECT_EQ(wipe->status, 200);
  auto snap = gateway_.NextSnapshots(wait_.ctx());
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(cluster_.Rebootstraps(), 1u);

  auto stop = Post("/api/v1/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  EXPECT_TRUE(snap->done().WaitForNotification(wait_.ctx()));
  auto status = http_->Get("/api/v1/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, "{\"status\":\"rebootstraping\",\"signature\":{},\"missing\":[]}\n");
}

// Control requests sent at once run one at a time, and each answers what it
// did: a start while one runs is refused with its reason; of restarts and
// rebootstraps sent together, a rebootstrap that answered 200 wiped, and
// the requests that came while it loaded were refused, not carried out half.
TEST_F(HttpApiTest, ConcurrentRequestsAnswerWhatTheyDid) {
  Connect();
  auto started = Post("/api/v1/start");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  ASSERT_NE(gateway_.NextEvents(wait_.ctx()), nullptr);
  auto again = Post("/api/v1/start");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_NE(again->body.find("a start is running"), std::string::npos) << again->body;

  struct Answer {
    std::string path;
    int status = 0;
    std::string body;
  };
  std::vector<Answer> answers(23);
  {
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < answers.size(); ++i) {
      answers[i].path = i % 8 == 3 ? "/api/v1/rebootstrap" : "/api/v1/restart";
      senders.emplace_back([&, i] {
        httplib::Client http("127.0.0.1", server_.port());
        http.set_read_timeout(30s);
        if (auto res = http.Post(answers[i].path, httplib::Headers{}, "", "text/plain")) {
          answers[i].status = res->status;
          answers[i].body = res->body;
        }
      });
    }
  }
  size_t wipes_answered = 0;
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.path);
    if (a.status == 200) {
      if (a.path == "/api/v1/rebootstrap") ++wipes_answered;
      continue;
    }
    EXPECT_EQ(a.status, 409);
    EXPECT_NE(a.body.find("a rebootstrap is loading the destination cluster"), std::string::npos) << a.body;
  }
  // The first rebootstrap let in loads until the test ends its snapshot:
  // every request after it was refused.
  EXPECT_EQ(wipes_answered, 1u);
  auto snap = gateway_.NextSnapshots(wait_.ctx());
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(cluster_.Rebootstraps(), 1u);
  snap->Send(testsupport::MakeEvent(NOP, "rs-1", {0, 9}));
  snap->End();
  // The calls of the restarts before it come first.
  for (;;) {
    auto live = gateway_.NextEvents(wait_.ctx());
    ASSERT_NE(live, nullptr);
    if (live->request().receivers(0).vclock(1) == 9) break;
  }
  auto restart = Post("/api/v1/restart");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->status, 200);
}

// What a peer put into the path reaches the log cut (log::PeerText), so
// that requests with long paths cannot fill it.
TEST_F(HttpApiTest, LogsPeerTextCut) {
  Connect();
  auto sink = std::make_shared<log::MemorySink>();
  log::Settings settings;
  settings.sampling = false;
  auto logger = log::BuildWithSinks(settings, {sink});
  ASSERT_TRUE(logger.ok());
  log::Logger previous = log::ReplaceGlobals(*logger);
  const std::string long_text(8000, 'x');
  struct Case {
    std::string method, path, msg;
  };
  const Case cases[] = {
      {"GET", "/api/" + long_text + "/status", "Unknown API version requested"},
      {"GET", "/api/v1/" + long_text, "Unknown v1 API GET method requested"},
      {"POST", "/api/v1/" + long_text, "Unknown v1 API POST method requested"},
      {"PUT", "/api/v1/" + long_text, "Unknown v1 API method requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    sink->Clear();
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = http_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    size_t found = 0;
    for (const std::string& line : sink->Lines()) {
      EXPECT_LT(line.size(), 512u) << line;
      if (line.find(c.msg) != std::string::npos && line.find("8000 bytes") != std::string::npos) ++found;
    }
    EXPECT_EQ(found, 1u);
  }
  log::ReplaceGlobals(previous);
}

}  // namespace
}  // namespace gxr::destination
