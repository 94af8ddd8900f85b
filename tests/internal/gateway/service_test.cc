// The gxr.Gateway service through its real gRPC methods, from clients on
// loopback, served as the program serves it: through the Listener, with the
// program's bounds on connections.
#include <arpa/inet.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/logger.h"

#include "src/internal/gateway/gateway.h"
#include "src/internal/gateway/internal/settings.h"
#include "src/internal/gateway/listener.h"
#include "src/proto/gateway.grpc.pb.h"
#include "src/proto/grpc_status.h"
#include "tests/internal/gateway/rows.h"
#include "tests/support/fake_streamer.h"
#include "tests/support/raw_http2.h"

namespace gxr::gateway {
namespace {

using testing::Kind;
using testing::MakeRow;

constexpr char kRsA[] = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr char kRsB[] = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr char kRsC[] = "cccccccc-0000-4000-8000-00000000000c";

// A context whose call ends after a safety net, so that a regression fails
// instead of hanging.
std::unique_ptr<grpc::ClientContext> Bounded() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return ctx;
}

// The call threads the system lists now.
size_t CallThreads() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == kCallThreadName) ++n;
  }
  return n;
}

// Polls `done` until it holds or a generous safety net runs out: for threads
// that end on their own, which announce it by no event.
template <class F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ServiceTest : public ::testing::Test {
 protected:
  // A request for the events of replicaset `uuid` from its first row.
  static State FromTheStart(const std::string& uuid) {
    State req;
    auto* r = req.add_receivers();
    r->set_replicasetuuid(uuid);
    r->add_vclock(0);
    r->add_vclock(0);
    return req;
  }

  ServiceTest() : ServiceTest(kRequestArrival) {}
  // With `request_arrival` as the time a call's request may take.
  explicit ServiceTest(Duration request_arrival) : request_arrival_(request_arrival) {
    for (auto* s : {&a1_, &a2_, &b1_}) s->SetSchema(testing::TestSchema());
    c1_.SetDown(true);
    auto cfg = std::make_shared<config::Config>();
    config::Gateway g;
    g.StreamInstances = std::vector<config::Korvel>{{"u", "p", "a1"}, {"u", "p", "c1"}, {"u", "p", "b1"}, {"u", "p", "a2"}};
    g.RetryAttempts = 3;
    cfg->Gateway = g;
    config::SetCurrent(cfg);

    grpc::ServerBuilder builder;
    SetMessageLimits(builder);
    Listener::BoundConnections(builder);
    builder.RegisterService(&gateway_);
    server_ = builder.BuildAndStart();
    listener_->Serve(*server_);
    stub_ = gxr::Gateway::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(listener_->port()),
                                                      grpc::InsecureChannelCredentials()));
  }
  ~ServiceTest() override {
    gateway_.Shutdown();
    listener_->Stop();
    server_->Shutdown();
    server_->Wait();
    config::SetCurrent(std::make_shared<const config::Config>());
  }

  static std::unique_ptr<Listener> Listen() {
    auto listener = Listener::Listen("127.0.0.1", "0");
    if (!listener.ok()) {
      ADD_FAILURE() << listener.error().ToString();
      std::abort();
    }
    return std::move(*listener);
  }

  // A stub on a connection of its own from `source` (a loopback address):
  // the gateway sees a client of that address, with at most
  // Listener::kMaxStreamsPerConnection calls at once.
  std::unique_ptr<gxr::Gateway::Stub> StubFrom(const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, source.c_str(), &local.sin_addr), 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0) << source;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(listener_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    return gxr::Gateway::NewStub(grpc::CreateInsecureChannelFromFd("gateway", fd));
  }

  // Streaming calls a test holds open, from chosen client addresses.
  struct OpenCalls {
    std::vector<std::unique_ptr<gxr::Gateway::Stub>> stubs;
    std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
    std::vector<std::unique_ptr<grpc::ClientReader<gxr::Event>>> readers;
  };
  // Opens a call of `req` from `source` on a connection of its own, or on
  // the last one (`reuse`); true when it streams (its first event read).
  bool Open(OpenCalls& calls, const State& req, const std::string& source, bool reuse) {
    if (!reuse) calls.stubs.push_back(StubFrom(source));
    calls.ctxs.push_back(Bounded());
    calls.readers.push_back(calls.stubs.back()->GetEvents(calls.ctxs.back().get(), req));
    gxr::Event e;
    return calls.readers.back()->Read(&e);
  }
  // Cancels every call of `calls`; each ends CANCELLED.
  static void CancelAll(OpenCalls& calls) {
    for (auto& ctx : calls.ctxs) ctx->TryCancel();
    gxr::Event e;
    for (auto& reader : calls.readers) {
      while (reader->Read(&e)) {
      }
      EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    }
  }

  // Refreshes the sources table as a call would. c1 is down, so the
  // refresh reports it; the table holds the replicasets that answered.
  void RefreshSources() {
    Status s = gateway_.updateSources(Context());
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().message().starts_with("updateSources: [")) << s.error().message();
    EXPECT_NE(s.error().message().find("c1"), std::string::npos) << s.error().message();
    const auto table = gateway_.Sources();
    EXPECT_TRUE(table->contains(kRsA));
    EXPECT_TRUE(table->contains(kRsB));
    EXPECT_FALSE(table->contains(kRsC));
  }

  Result<klpusher::schema::Space> ReadFormat(const Source& source, const std::string& name, uint32_t id) {
    if (fail_formats_) return Error(Code::kUnavailable, "failed to dial: " + source.URI);
    if (refresh_while_reading_) refresh_while_reading_();
    klpusher::schema::Space space{name, id, std::map<std::string, klpusher::schema::Field>{}};
    const sdk::Schema schema = testing::TestSchema();
    const auto& s = schema.Spaces.at(name);
    for (const auto& [fname, f] : s.Fields) {
      (*space.Fields)[fname] = klpusher::schema::Field{fname, f.Type, fname != "id", f.ID};
    }
    return space;
  }

  testsupport::FakeSources sources_;
  testsupport::FakeSource& a1_ = sources_.Add("a1", kRsA);
  testsupport::FakeSource& a2_ = sources_.Add("a2", kRsA);
  testsupport::FakeSource& b1_ = sources_.Add("b1", kRsB);
  testsupport::FakeSource& c1_ = sources_.Add("c1", kRsC);
  bool fail_formats_ = false;
  std::function<void()> refresh_while_reading_;  // run by every format read
  std::function<void()> before_call_thread_;     // run where a call's thread starts
  std::function<void()> before_stream_thread_;   // run where a stream thread starts
  // What the gateway takes a client's address for (set before any call);
  // null: the address the listener accepted.
  std::function<PeerAddress(const PeerAddress&)> remap_peer_;
  std::unique_ptr<Listener> listener_ = Listen();
  const Duration request_arrival_;
  Gateway gateway_{Context(), GatewayDeps{[this](const Source& s) { return sources_.Make(s.URI); },
                                          [this](const Source& s, const std::string& n, uint32_t id) {
                                            return ReadFormat(s, n, id);
                                          },
                                          [] { return Duration::zero(); },
                                          [this] {
                                            if (before_call_thread_) before_call_thread_();
                                          },
                                          [this] {
                                            if (before_stream_thread_) before_stream_thread_();
                                          },
                                          [this](const std::string& peer) {
                                            const PeerAddress accepted = listener_->PeerAddress(peer);
                                            return remap_peer_ ? remap_peer_(accepted) : accepted;
                                          },
                                          [this](const std::string& peer) { return listener_->CloseConnection(peer); },
                                          request_arrival_}};
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<gxr::Gateway::Stub> stub_;
};

TEST_F(ServiceTest, GetReplicasets) {
  grpc::ClientContext ctx;
  ReplicasetResponse resp;
  ASSERT_TRUE(stub_->GetReplicasets(&ctx, google::protobuf::Empty(), &resp).ok());
  EXPECT_EQ(std::vector<std::string>(resp.replicasetuuids().begin(), resp.replicasetuuids().end()),
            (std::vector<std::string>{kRsA, kRsB}));
  // The instances of one replicaset in configuration order; the one that
  // did not answer is left out.
  const auto table = gateway_.Sources();
  ASSERT_EQ(table->at(kRsA).size(), 2u);
  EXPECT_EQ(table->at(kRsA)[0].URI, "a1");
  EXPECT_EQ(table->at(kRsA)[1].URI, "a2");
  EXPECT_TRUE(table->at(kRsA)[0].Options.Anonymous);
  EXPECT_FALSE(table->contains(kRsC));
}

TEST(MakeSource, TlsWhenAnEntryApplies) {
  config::SslOptsSlice ssl(2);
  ssl[0].UriRegexp = "^db1:";
  ssl[0].CaFile = "ca-1.pem";
  ssl[1].UriRegexp = "^db2:";
  ssl[1].KeyFile = "key.pem";
  ssl[1].CertFile = "cert.pem";
  ssl[1].CaFile = "ca-2.pem";
  ssl[1].Ciphers = "HIGH";
  const Source tls = MakeSource({"u", "p", "db2:3301"}, ssl);
  EXPECT_EQ(tls.Options.Transport, "ssl");
  EXPECT_EQ(tls.Options.SslKeyFile, "key.pem");
  EXPECT_EQ(tls.Options.SslCertFile, "cert.pem");
  EXPECT_EQ(tls.Options.SslCaFile, "ca-2.pem");
  EXPECT_EQ(tls.Options.SslCiphers, "HIGH");
  EXPECT_EQ(tls.Options.User, "u");
  EXPECT_EQ(tls.Options.Password, "p");
  EXPECT_EQ(tls.Options.ReconnectAttempts, 1);
  const Source plain = MakeSource({"u", "p", "db3:3301"}, ssl);
  EXPECT_EQ(plain.Options.Transport, "");
  EXPECT_EQ(plain.Options.SslCaFile, "");
}

TEST_F(ServiceTest, GetSchema) {
  grpc::ClientContext ctx;
  SpacesResponse resp;
  ASSERT_TRUE(stub_->GetSchema(&ctx, google::protobuf::Empty(), &resp).ok());
  ASSERT_EQ(resp.spaces_size(), 2);
  EXPECT_EQ(resp.spaces(0).name(), "_truncate");
  const Space& users = resp.spaces(1);
  EXPECT_EQ(users.name(), "users");
  EXPECT_EQ(users.id(), testing::kUsers);
  ASSERT_EQ(users.fields_size(), 4);
  EXPECT_EQ(users.fields(0).name(), "id");
  EXPECT_FALSE(users.fields(0).isnullable());
  EXPECT_EQ(users.fields(1).name(), "bucket_id");
  EXPECT_EQ(users.fields(1).index(), 1u);
  EXPECT_TRUE(users.fields(1).isnullable());
  for (auto* s : {&a1_, &a2_, &b1_}) EXPECT_EQ(s->OpenStreamers(), 0u);

  fail_formats_ = true;
  grpc::ClientContext ctx2;
  grpc::Status st = stub_->GetSchema(&ctx2, google::protobuf::Empty(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "failed to dial: a1");
}

// Another call refreshes the sources table while GetSchema reads formats
// from the table it started with: that table must stay alive until the
// GetSchema call is done with it.
TEST_F(ServiceTest, GetSchemaWhileAnotherCallReplacesTheSources) {
  refresh_while_reading_ = [this] { gateway_.Replicasets(Context()); };
  grpc::ClientContext ctx;
  SpacesResponse resp;
  ASSERT_TRUE(stub_->GetSchema(&ctx, google::protobuf::Empty(), &resp).ok());
  EXPECT_EQ(resp.spaces_size(), 2);
}

TEST_F(ServiceTest, GetEventsUntilTheClientGoesAway) {
  a1_.Append(MakeRow(Kind::kData, 1, 1, false));
  a1_.Append(MakeRow(Kind::kData, 2, 1, true));
  RefreshSources();
  const State req = FromTheStart(kRsA);
  grpc::ClientContext ctx;
  auto reader = stub_->GetEvents(&ctx, req);
  gxr::Event e;
  ASSERT_TRUE(reader->Read(&e));
  EXPECT_EQ(e.lsn(), 1);
  ASSERT_TRUE(reader->Read(&e));
  EXPECT_TRUE(e.iscommit());
  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&e));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The call's streams end and close their sources.
  EXPECT_TRUE(a1_.WaitAllClosed());
}

TEST_F(ServiceTest, GetEventsDeliversMoreEventsThanTheCallQueuesInOrder) {
  // Three times the call's write queue: the writer waits for room and goes
  // on as gRPC sends; nothing is lost or reordered on the way.
  constexpr uint64_t kRows = 3000;
  for (uint64_t lsn = 1; lsn <= kRows; ++lsn) a1_.Append(MakeRow(Kind::kData, lsn, lsn, true));
  RefreshSources();
  const State req = FromTheStart(kRsA);
  grpc::ClientContext ctx;
  auto reader = stub_->GetEvents(&ctx, req);
  gxr::Event e;
  for (uint64_t lsn = 1; lsn <= kRows; ++lsn) {
    ASSERT_TRUE(reader->Read(&e)) << lsn;
    ASSERT_EQ(e.lsn(), lsn);
  }
  ctx.TryCancel();
  while (reader->Read(&e)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// The replicasets named in a finished call's trailing metadata.
std::vector<std::string> NamedReplicasets(const grpc::ClientContext& ctx) {
  std::vector<std::string> out;
  const auto& trailer = ctx.GetServerTrailingMetadata();
  for (auto [it, end] = trailer.equal_range(kReplicasetMetadataKey); it != end; ++it) {
    out.emplace_back(it->second.data(), it->second.size());
  }
  return out;
}

TEST_F(ServiceTest, StatusOfFailedCalls) {
  RefreshSources();
  std::vector<sdk::CDCEvent::Fields> rows(2, MakeRow(Kind::kData, 0, 0, true));
  a1_.SetSnapshot(rows, {0, 1}, /*fail_after=*/1);
  a2_.SetSnapshot(rows, {0, 1}, /*fail_after=*/1);
  State req;
  req.add_receivers()->set_replicasetuuid(kRsA);
  {
    grpc::ClientContext ctx;
    auto reader = stub_->GetSnapshots(&ctx, req);
    gxr::Event e;
    while (reader->Read(&e)) {
    }
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_TRUE(st.error_message().starts_with(std::string("snapshot of replicaset ") + kRsA + " failed: ")) << st.error_message();
    EXPECT_EQ(NamedReplicasets(ctx), (std::vector<std::string>{kRsA}));
  }
  {
    grpc::ClientContext ctx;
    auto reader = stub_->GetEvents(&ctx, req);  // no vclock
    gxr::Event e;
    EXPECT_FALSE(reader->Read(&e));
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "vclock is nil, ensure that initial bootstrap has finished with success");
    EXPECT_TRUE(NamedReplicasets(ctx).empty());  // no stream ended it
  }
  // Both instances of kRsA have collected their logs past the requested
  // position. c1, down, has never answered: it may be an instance of kRsA
  // that still holds it, so the call is one to wait out; once c1 has been
  // seen in kRsC, no instance of kRsA is left to ask.
  for (auto* a : {&a1_, &a2_}) a->SetOldest(sdk::VClock{0, 7});
  const std::string gone = std::string("the source replicaset ") + kRsA +
                           " no longer holds the position [0 0] that the stream asks for: the oldest kept position is "
                           "[0 7] on a1, [0 7] on a2; the destination must be loaded again (rebootstrap)";
  for (bool c1_seen : {false, true}) {
    SCOPED_TRACE(c1_seen ? "c1 seen in another replicaset" : "c1 never seen");
    if (c1_seen) {
      c1_.SetDown(false);
      ASSERT_TRUE(gateway_.updateSources(Context()).ok());
      c1_.SetDown(true);
    }
    auto ctx = Bounded();
    State from = FromTheStart(kRsA);
    auto* b = from.add_receivers();
    b->set_replicasetuuid(kRsB);
    b->add_vclock(0);
    auto reader = stub_->GetEvents(ctx.get(), from);
    gxr::Event e;
    EXPECT_FALSE(reader->Read(&e));
    grpc::Status st = reader->Finish();
    EXPECT_EQ(NamedReplicasets(*ctx), (std::vector<std::string>{kRsA}));
    if (c1_seen) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::OUT_OF_RANGE);
      EXPECT_EQ(st.error_message(), gone);
      continue;
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_NE(st.error_message().find(std::string("the source replicaset ") + kRsA +
                                      " does not hold the position [0 0] that the stream asks for on the instances "
                                      "that answered (the oldest kept position is [0 7] on a1, [0 7] on a2), and "
                                      "some could not be asked: c1: not reached when the sources were looked up"),
              std::string::npos)
        << st.error_message();
  }
}

TEST_F(ServiceTest, OversizedRequestIsRefused) {
  State req;
  req.add_receivers()->set_replicasetuuid(std::string(kMaxRequestBytes, 'x'));
  grpc::ClientContext ctx;
  auto reader = stub_->GetEvents(&ctx, req);
  gxr::Event e;
  EXPECT_FALSE(reader->Read(&e));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(ServiceTest, ShutdownEndsTheLiveStreamNormally) {
  a1_.Append(MakeRow(Kind::kData, 1, 1, true));
  RefreshSources();
  State req;
  auto* r = req.add_receivers();
  r->set_replicasetuuid(kRsA);
  r->add_vclock(0);
  grpc::ClientContext ctx;
  auto reader = stub_->GetEvents(&ctx, req);
  gxr::Event e;
  ASSERT_TRUE(reader->Read(&e));
  gateway_.Shutdown();
  EXPECT_FALSE(reader->Read(&e));
  EXPECT_TRUE(reader->Finish().ok());

  grpc::ClientContext ctx2;
  ReplicasetResponse resp;
  EXPECT_EQ(stub_->GetReplicasets(&ctx2, google::protobuf::Empty(), &resp).error_code(),
            grpc::StatusCode::UNAVAILABLE);
}

// Streaming calls share the slots, a call taking one and one per receiver;
// one client holds at most its share, so another still gets slots; beyond
// every slot a call is refused whoever sends it.
TEST_F(ServiceTest, StreamingSlotsAreSharedFairly) {
  a1_.Append(MakeRow(Kind::kData, 1, 1, true));
  RefreshSources();
  const size_t baseline = CallThreads();
  const State req = FromTheStart(kRsA);  // two slots a call
  constexpr size_t kPerConnection = Listener::kMaxStreamsPerConnection;
  OpenCalls calls;
  // Fills `source`'s share with calls of its own connections.
  auto fill = [&](const std::string& source, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(Open(calls, req, source, i % kPerConnection != 0)) << source << " " << i;
    }
  };
  auto refused = [&](const std::string& source) {
    OpenCalls extra;
    EXPECT_FALSE(Open(extra, req, source, false));
    return extra.readers.back()->Finish();
  };
  fill("127.0.0.1", kStreamingSlotsPerPeer / 2);
  {
    grpc::Status st = refused("127.0.0.1");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(),
              "the streaming calls of 127.0.0.1 hold 64 of the 64 slots one client may hold, and this call needs "
              "2: try again later");
  }
  fill("127.0.0.2", kStreamingSlotsPerPeer / 2);  // another client still gets its share
  EXPECT_EQ(gateway_.StreamingSlotsForTest(), kStreamingSlots);
  {
    grpc::Status st = refused("127.0.0.3");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(),
              "the gateway's streaming calls hold 128 of its 128 slots, and this call needs 2: try again later");
  }
  {
    // Unary calls count apart.
    grpc::ClientContext ctx;
    ReplicasetResponse resp;
    EXPECT_TRUE(stub_->GetReplicasets(&ctx, google::protobuf::Empty(), &resp).ok());
  }
  // Cancelled calls give their threads, subscriptions and slots back.
  CancelAll(calls);
  EXPECT_TRUE(Eventually([&] { return CallThreads() == baseline; })) << CallThreads();
  EXPECT_TRUE(a1_.WaitAllClosed());
  EXPECT_TRUE(Eventually([&] { return gateway_.StreamingSlotsForTest() == 0; }));
  auto ctx = Bounded();
  auto again = stub_->GetEvents(ctx.get(), req);
  gxr::Event e;
  EXPECT_TRUE(again->Read(&e));
  ctx->TryCancel();
  again->Finish();
}

// One IPv6 host may take any address of its /64: calls from two of them
// share one client's slots, and another /64 is another client.
TEST_F(ServiceTest, StreamingSlotsOfAnIPv6PrefixAreOneClientsShare) {
  remap_peer_ = [](const PeerAddress& accepted) {
    const std::string host = accepted.Host();
    if (host == "127.0.0.1") return PeerAddress::FromGrpcPeer("ipv6:[2001:db8:1:2::a]:4000");
    if (host == "127.0.0.2") return PeerAddress::FromGrpcPeer("ipv6:[2001:db8:1:2:ffff::b]:4001");
    return PeerAddress::FromGrpcPeer("ipv6:[2001:db8:1:3::a]:4002");
  };
  a1_.Append(MakeRow(Kind::kData, 1, 1, true));
  RefreshSources();
  const State req = FromTheStart(kRsA);  // two slots a call
  constexpr size_t kPerConnection = Listener::kMaxStreamsPerConnection;
  OpenCalls calls;
  auto open = [&](const std::string& source, bool reuse) { return Open(calls, req, source, reuse); };
  // Half of the prefix's share from each of its two addresses.
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    for (size_t i = 0; i < kStreamingSlotsPerPeer / 4; ++i) {
      ASSERT_TRUE(open(source, i % kPerConnection != 0)) << source << " " << i;
    }
  }
  EXPECT_FALSE(open("127.0.0.2", false));
  {
    grpc::Status st = calls.readers.back()->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(),
              "the streaming calls of 2001:db8:1:2::/64 hold 64 of the 64 slots one client may hold, and this call "
              "needs 2: try again later");
    calls.readers.pop_back();
    calls.ctxs.pop_back();
  }
  EXPECT_TRUE(open("127.0.0.3", false));  // the next /64
  EXPECT_EQ(gateway_.StreamingSlotsForTest(), kStreamingSlotsPerPeer + 2);
  CancelAll(calls);
  EXPECT_TRUE(Eventually([&] { return gateway_.StreamingSlotsForTest() == 0; }));
}

TEST_F(ServiceTest, UnaryCallsBeyondTheCapAreRefused) {
  std::mutex mu;
  std::condition_variable cv;
  size_t reading = 0;  // calls held in their first format read
  size_t done = 0;     // calls answered OK
  Notification release;
  refresh_while_reading_ = [&] {
    {
      std::lock_guard lock(mu);
      ++reading;
    }
    cv.notify_all();
    release.WaitForNotification();
  };
  const size_t baseline = CallThreads();
  struct Pending {
    std::unique_ptr<grpc::ClientContext> ctx = Bounded();
    google::protobuf::Empty req;
    SpacesResponse resp;
  };
  std::vector<std::unique_ptr<Pending>> calls;
  std::vector<std::unique_ptr<gxr::Gateway::Stub>> stubs;  // a connection holds 8 calls at most
  for (size_t i = 0; i < kMaxUnaryCalls; ++i) {
    if (i % Listener::kMaxStreamsPerConnection == 0) stubs.push_back(StubFrom("127.0.0.1"));
    auto& call = calls.emplace_back(std::make_unique<Pending>());
    stubs.back()->async()->GetSchema(call->ctx.get(), &call->req, &call->resp, [&](grpc::Status st) {
      std::lock_guard lock(mu);
      if (st.ok()) ++done;
      cv.notify_all();
    });
  }
  const auto net = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_until(lock, net, [&] { return reading >= kMaxUnaryCalls; })) << reading;
  }
  {
    auto ctx = Bounded();
    SpacesResponse resp;
    grpc::Status st = stub_->GetSchema(ctx.get(), google::protobuf::Empty(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), "the gateway already serves 256 unary calls, its most: try again later");
  }
  release.Notify();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_until(lock, net, [&] { return done == kMaxUnaryCalls; })) << done;
  }
  EXPECT_TRUE(Eventually([&] { return CallThreads() == baseline; })) << CallThreads();
}

TEST_F(ServiceTest, CallWhoseThreadCannotStartIsRefused) {
  for (bool no_memory : {false, true}) {
    before_call_thread_ = [no_memory] {
      if (no_memory) throw std::bad_alloc();
      throw std::system_error(EAGAIN, std::generic_category(), "thread");
    };
    {
      grpc::ClientContext ctx;
      ReplicasetResponse resp;
      grpc::Status st = stub_->GetReplicasets(&ctx, google::protobuf::Empty(), &resp);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_TRUE(st.error_message().starts_with("the gateway cannot start a thread for the call: "))
          << st.error_message();
    }
    {
      auto ctx = Bounded();
      auto reader = stub_->GetEvents(ctx.get(), FromTheStart(kRsA));
      gxr::Event e;
      EXPECT_FALSE(reader->Read(&e));
      EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
  }
  before_call_thread_ = nullptr;
  grpc::ClientContext ctx;
  ReplicasetResponse resp;
  EXPECT_TRUE(stub_->GetReplicasets(&ctx, google::protobuf::Empty(), &resp).ok());
}

// A stream thread that cannot start fails its call with RESOURCE_EXHAUSTED:
// the streams already started end and close their subscriptions, and the
// call's threads and slots come back.
TEST_F(ServiceTest, CallWhoseStreamThreadCannotStartIsRefused) {
  a1_.Append(MakeRow(Kind::kData, 1, 1, true));
  RefreshSources();
  const size_t baseline = CallThreads();
  for (bool snapshots : {false, true}) {
    SCOPED_TRACE(snapshots ? "GetSnapshots" : "GetEvents");
    std::atomic<int> starts{0};
    before_stream_thread_ = [&starts] {
      if (starts++ == 1) throw std::system_error(EAGAIN, std::generic_category(), "stream thread");
    };
    State req = FromTheStart(kRsA);
    *req.add_receivers() = FromTheStart(kRsB).receivers(0);
    auto ctx = Bounded();
    auto reader = snapshots ? stub_->GetSnapshots(ctx.get(), req) : stub_->GetEvents(ctx.get(), req);
    gxr::Event e;
    while (reader->Read(&e)) {  // the first stream may send before the call ends
    }
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_TRUE(st.error_message().starts_with("the gateway cannot start a stream thread for the call: stream thread"))
        << st.error_message();
    EXPECT_EQ(starts.load(), 2);
    EXPECT_TRUE(a1_.WaitAllClosed());
    EXPECT_EQ(b1_.Subscriptions().size(), 0u);
    EXPECT_TRUE(Eventually([&] { return CallThreads() == baseline && gateway_.StreamingSlotsForTest() == 0; }));
  }
  before_stream_thread_ = nullptr;
  auto ctx = Bounded();
  auto reader = stub_->GetEvents(ctx.get(), FromTheStart(kRsA));
  gxr::Event e;
  EXPECT_TRUE(reader->Read(&e));
  ctx->TryCancel();
  reader->Finish();
}

TEST_F(ServiceTest, RequestsRefusedWithTheirStatus) {
  auto sink = std::make_shared<log::MemorySink>();
  auto logger = log::BuildWithSinks(log::Settings{}, {sink});
  ASSERT_TRUE(logger.ok());
  const log::Logger previous = log::ReplaceGlobals(*logger);
  const std::string long_name(kMaxRequestBytes / 2, 'x');
  auto receiver = [](const std::string& uuid, size_t components) {
    Receiver r;
    r.set_replicasetuuid(uuid);
    for (size_t i = 0; i < components; ++i) r.add_vclock(0);
    return r;
  };
  const std::string unknown = "dddddddd-0000-4000-8000-00000000000d";
  struct Case {
    const char* name;
    std::vector<Receiver> receivers;
    bool sources_down;  // c1 does not answer (the table is the last call's)
    grpc::StatusCode code;
    std::string message;  // its start
  };
  const std::vector<Case> cases = {
      {"no receivers", {}, false, grpc::StatusCode::INVALID_ARGUMENT, internal::kNoReceivers},
      {"name that is not a UUID", {receiver(long_name, 2)}, false, grpc::StatusCode::INVALID_ARGUMENT,
       "Replica set UUID \"" + std::string(log::kMaxPeerText, 'x') + "... (524288 bytes)\" is not a UUID"},
      {"UUID in braces", {receiver("{" + unknown + "}", 2)}, false, grpc::StatusCode::INVALID_ARGUMENT,
       "Replica set UUID \"{" + unknown + "}\" is not a UUID"},
      {"vclock beyond the cap", {receiver(kRsA, kMaxVClockComponents + 1)}, false,
       grpc::StatusCode::INVALID_ARGUMENT,
       std::string("the vclock of replica set ") + kRsA + " has 33 components, more than 32"},
      {"unknown, a source down", {receiver(kRsC, 2)}, true, grpc::StatusCode::UNAVAILABLE,
       "Replica set with UUID \"" + std::string(kRsC) + "\" not found; some sources could not be reached: "},
      {"more than known, a source down", {receiver(kRsA, 2), receiver(kRsB, 2), receiver(kRsC, 2)}, true,
       grpc::StatusCode::UNAVAILABLE,
       "3 receivers requested, but the gateway has 2 replicasets; some sources could not be reached: "},
      {"unknown, every source up", {receiver(unknown, 2)}, false, grpc::StatusCode::NOT_FOUND,
       "Replica set with UUID \"" + unknown + "\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c1_.SetDown(c.sources_down);
    State req;
    for (const Receiver& r : c.receivers) *req.add_receivers() = r;
    auto ctx = Bounded();
    auto reader = stub_->GetEvents(ctx.get(), req);
    gxr::Event e;
    EXPECT_FALSE(reader->Read(&e));
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_TRUE(st.error_message().starts_with(c.message)) << st.error_message();
  }
  {
    auto ctx = Bounded();
    auto reader = stub_->GetSnapshots(ctx.get(), State());
    gxr::Event e;
    EXPECT_FALSE(reader->Read(&e));
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), internal::kNoReceivers);
  }
  log::ReplaceGlobals(previous);
  // The long name went into the log cut, like every entry of these calls.
  bool refusal = false;
  for (const std::string& line : sink->Lines()) {
    EXPECT_LT(line.size(), 2048u) << line.substr(0, 200);
    refusal = refusal || line.find("(524288 bytes)") != std::string::npos;
  }
  EXPECT_TRUE(refusal);
  EXPECT_EQ(a1_.Subscriptions().size(), 0u);
}

// A gateway whose calls' requests must arrive within a second.
class LateRequestTest : public ServiceTest {
 protected:
  LateRequestTest() : ServiceTest(std::chrono::seconds(1)) {}
};

// A call that never sends its request ends with DEADLINE_EXCEEDED, which
// reaches its client before the gateway closes the connection.
TEST_F(LateRequestTest, StatusArrivesBeforeTheConnectionCloses) {
  using testsupport::RawHttp2;
  RawHttp2 client(listener_->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(RawHttp2::Preface() + RawHttp2::Settings(false) + RawHttp2::Settings(true) +
                          RawHttp2::Headers(1, "/gxr.Gateway/GetReplicasets")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = -1;
  EXPECT_EQ(client.WaitCall(1, deadline, &status), RawHttp2::Outcome::kEnded);
  EXPECT_EQ(status, static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
  EXPECT_TRUE(client.WaitClosed(deadline));
}

}  // namespace
}  // namespace gxr::gateway
