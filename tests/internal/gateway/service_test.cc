// The gxr.Gateway service through its real gRPC methods, from a client on
// loopback.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "src/internal/gateway/gateway.h"
#include "tests/internal/gateway/rows.h"
#include "tests/support/fake_streamer.h"

namespace gxr::gateway {
namespace {

using testing::Kind;
using testing::MakeRow;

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

  ServiceTest() {
    for (auto* s : {&a1_, &a2_, &b1_}) s->SetSchema(testing::TestSchema());
    c1_.SetDown(true);
    auto cfg = std::make_shared<config::Config>();
    config::Gateway g;
    g.StreamInstances = std::vector<config::Korvel>{{"u", "p", "a1"}, {"u", "p", "c1"}, {"u", "p", "b1"}, {"u", "p", "a2"}};
    g.RetryAttempts = 3;
    cfg->Gateway = g;
    config::SetCurrent(cfg);

    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    SetMessageLimits(builder);
    builder.RegisterService(&gateway_);
    server_ = builder.BuildAndStart();
    stub_ = gxr::Gateway::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  ~ServiceTest() override {
    gateway_.Shutdown();
    server_->Shutdown();
    server_->Wait();
    config::SetCurrent(std::make_shared<const config::Config>());
  }

  // Refreshes the sources table as a call would. c1 is down, so the
  // refresh reports it; the table holds the replicasets that answered.
  void RefreshSources() {
    Status s = gateway_.updateSources(Context());
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().message().starts_with("updateSources: [")) << s.error().message();
    EXPECT_NE(s.error().message().find("c1"), std::string::npos) << s.error().message();
    const auto table = gateway_.Sources();
    EXPECT_TRUE(table->contains("rs-a"));
    EXPECT_TRUE(table->contains("rs-b"));
    EXPECT_FALSE(table->contains("rs-c"));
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
  testsupport::FakeSource& a1_ = sources_.Add("a1", "rs-a");
  testsupport::FakeSource& a2_ = sources_.Add("a2", "rs-a");
  testsupport::FakeSource& b1_ = sources_.Add("b1", "rs-b");
  testsupport::FakeSource& c1_ = sources_.Add("c1", "rs-c");
  bool fail_formats_ = false;
  std::function<void()> refresh_while_reading_;  // run by every format read
  Gateway gateway_{Context(), GatewayDeps{[this](const Source& s) { return sources_.Make(s.URI); },
                                          [this](const Source& s, const std::string& n, uint32_t id) {
                                            return ReadFormat(s, n, id);
                                          },
                                          [] { return Duration::zero(); }}};
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<gxr::Gateway::Stub> stub_;
};

TEST_F(ServiceTest, GetReplicasets) {
  grpc::ClientContext ctx;
  ReplicasetResponse resp;
  ASSERT_TRUE(stub_->GetReplicasets(&ctx, google::protobuf::Empty(), &resp).ok());
  EXPECT_EQ(std::vector<std::string>(resp.replicasetuuids().begin(), resp.replicasetuuids().end()),
            (std::vector<std::string>{"rs-a", "rs-b"}));
  // The instances of one replicaset in configuration order; the one that
  // did not answer is left out.
  const auto table = gateway_.Sources();
  ASSERT_EQ(table->at("rs-a").size(), 2u);
  EXPECT_EQ(table->at("rs-a")[0].URI, "a1");
  EXPECT_EQ(table->at("rs-a")[1].URI, "a2");
  EXPECT_TRUE(table->at("rs-a")[0].Options.Anonymous);
  EXPECT_FALSE(table->contains("rs-c"));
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
  const State req = FromTheStart("rs-a");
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
  const State req = FromTheStart("rs-a");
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

TEST_F(ServiceTest, StatusOfFailedCalls) {
  RefreshSources();
  std::vector<sdk::CDCEvent::Fields> rows(2, MakeRow(Kind::kData, 0, 0, true));
  a1_.SetSnapshot(rows, {0, 1}, /*fail_after=*/1);
  a2_.SetSnapshot(rows, {0, 1}, /*fail_after=*/1);
  State req;
  req.add_receivers()->set_replicasetuuid("rs-a");
  {
    grpc::ClientContext ctx;
    auto reader = stub_->GetSnapshots(&ctx, req);
    gxr::Event e;
    while (reader->Read(&e)) {
    }
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_TRUE(st.error_message().starts_with("snapshot of replicaset rs-a failed: ")) << st.error_message();
  }
  {
    grpc::ClientContext ctx;
    auto reader = stub_->GetEvents(&ctx, req);  // no vclock
    gxr::Event e;
    EXPECT_FALSE(reader->Read(&e));
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "vclock is nil, ensure that initial bootstrap has finished with success");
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
  r->set_replicasetuuid("rs-a");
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

}  // namespace
}  // namespace gxr::gateway
