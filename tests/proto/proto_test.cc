/*
 * Checks the generated gateway messages and service against their wire bytes and registered
 * schema, the event-type naming helper, the two-way mapping between the project's errors and gRPC
 * statuses, and the unimplemented server bases. The wire tests serialize a message, look at the
 * bytes and parse them back into a fresh message. The server tests register a service with an
 * in-process gRPC server and call it through a generated stub, so no network is used. Each server
 * test declares its service before its server, so the server shuts down before the service it
 * borrows is destroyed.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/proto/event_type.h"
#include "src/proto/gateway.grpc.pb.h"
#include "src/proto/grpc_status.h"
#include "src/proto/unimplemented_gateway.h"

namespace gxr {
namespace {

// A message whose fields all hold their defaults serializes to zero bytes, and parsing those zero
// bytes gives back every default.
TEST(EventWire, AllZeroEventIsEmptyAndReadsBackZero) {
  Event zero;
  std::string wire;
  ASSERT_TRUE(zero.SerializeToString(&wire));
  EXPECT_EQ(wire.size(), 0u);

  Event back;
  // The 7 set before parsing must not survive: ParseFromString clears the message first instead of
  // merging into it.
  back.set_bucketid(7);
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.bucketid(), 0);
  EXPECT_EQ(back.eventtype(), UNKNOWN);
  EXPECT_EQ(back.vclock_size(), 0);
  EXPECT_TRUE(back.replicasetuuid().empty());
}

// Uses the extremes of each type, -1 for the signed fields and UINT64_MAX in the clock, plus a
// non-text byte string for pk.
TEST(EventWire, NegativeBucketIdAndFullEventRoundTrip) {
  Event e;
  e.set_replicasetuuid("rs");
  e.set_eventtype(VCLOCK);
  e.set_lsn(-5);
  e.set_hastsn(true);
  e.add_vclock(0);
  e.add_vclock(UINT64_MAX);
  e.set_pk(std::string("\x91\x01", 2));
  e.set_bucketid(-1);
  std::string wire;
  ASSERT_TRUE(e.SerializeToString(&wire));

  Event back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.bucketid(), -1);
  EXPECT_EQ(back.lsn(), -5);
  EXPECT_EQ(back.eventtype(), VCLOCK);
  ASSERT_EQ(back.vclock_size(), 2);
  EXPECT_EQ(back.vclock(1), UINT64_MAX);
  EXPECT_EQ(back.pk(), std::string("\x91\x01", 2));
  // The parsed copy must serialize to exactly the bytes it came from, so nothing is lost or
  // reordered on the way back.
  EXPECT_EQ(back.SerializeAsString(), wire);
}

TEST(EventWire, BucketIdMinusOneIsTenByteVarint) {
  // int32 -1 travels sign-extended: key 27<<3 = 0xd8 0x01, then ten bytes.
  Event e;
  e.set_bucketid(-1);
  std::string wire = e.SerializeAsString();
  // Two key bytes plus the ten-byte sign-extended varint give the 12 bytes expected.
  ASSERT_EQ(wire.size(), 12u);
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0xd8);
  EXPECT_EQ(static_cast<unsigned char>(wire[1]), 0x01);
}

TEST(EventWire, VClockIsPacked) {
  Receiver r;
  r.add_vclock(1);
  r.add_vclock(2);
  // key 2, wire type 2 (0x12), length 2, then the two varints.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x12\x02\x01\x02", 4));
}

TEST(Schema, RegisteredUnderFileNameAndPackage) {
  const auto* file = Event::descriptor()->file();
  EXPECT_EQ(file->name(), "src/proto/gateway.proto");
  EXPECT_EQ(file->package(), "gxr");
  EXPECT_EQ(file->message_type_count(), 7);
  EXPECT_EQ(file->enum_type_count(), 1);
  const auto* svc = file->FindServiceByName("Gateway");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "gxr.Gateway");
  ASSERT_EQ(svc->method_count(), 4);
  EXPECT_TRUE(svc->FindMethodByName("GetEvents")->server_streaming());
  EXPECT_FALSE(svc->FindMethodByName("GetEvents")->client_streaming());
  EXPECT_TRUE(svc->FindMethodByName("GetSnapshots")->server_streaming());
  EXPECT_FALSE(svc->FindMethodByName("GetSchema")->server_streaming());
  EXPECT_FALSE(svc->FindMethodByName("GetReplicasets")->server_streaming());
  // JSON names are the field names as written.
  EXPECT_EQ(Event::descriptor()->FindFieldByNumber(27)->json_name(), "BucketID");
  EXPECT_EQ(Field::descriptor()->FindFieldByNumber(2)->json_name(), "TypeKL");
}

// Values outside the named range fall back to their decimal text, as 9 and -1 show.
TEST(EventTypeNameTest, NamesAndNumbers) {
  struct Case {
    int value;
    const char* name;
  };
  for (const Case& c : {Case{0, "UNKNOWN"}, Case{1, "NOP"}, Case{2, "INSERT"}, Case{3, "REPLACE"},
                        Case{4, "UPDATE"}, Case{5, "DELETE"}, Case{6, "UPSERT"},
                        Case{7, "TRUNCATE"}, Case{8, "VCLOCK"}, Case{9, "9"}, Case{-1, "-1"}}) {
    EXPECT_EQ(EventTypeName(c.value), c.name) << c.value;
  }
}

// Wrap puts the operation name and a colon in front of the inner message; the code survives the
// trip to gRPC and back, and CANCELLED maps to kCancelled.
TEST(GrpcStatus, ErrorToStatusAndBack) {
  Error e = Error::Wrap("Client.GetReplicasets", Error(Code::kUnavailable, "connection refused"));
  grpc::Status s = ToGrpcStatus(e);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Client.GetReplicasets: connection refused");

  Status back = FromGrpcStatus(s);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().code(), Code::kUnavailable);
  EXPECT_EQ(back.error().ToString(), "Client.GetReplicasets: connection refused");

  EXPECT_TRUE(ToGrpcStatus(OkStatus()).ok());
  EXPECT_TRUE(FromGrpcStatus(grpc::Status::OK).ok());
  EXPECT_EQ(FromGrpcStatus(grpc::Status(grpc::StatusCode::CANCELLED, "x")).error().code(),
            Code::kCancelled);
}

// An Error that carries Code::kOk must still produce a failing status, so it maps to UNKNOWN and
// keeps its message.
TEST(GrpcStatus, ErrorWithOkCodeIsNeverSuccess) {
  grpc::Status s = ToGrpcStatus(Error(Code::kOk, "odd"));
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "odd");
}

// A server built from one of the bases, reached through an in-process channel.
class InProcessServer {
 public:
  // No listening port is added; the stub reaches the server only through InProcessChannel.
  explicit InProcessServer(grpc::Service* service) {
    grpc::ServerBuilder builder;
    builder.RegisterService(service);
    server_ = builder.BuildAndStart();
    stub_ = Gateway::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  // Shutdown and then Wait, so that no handler still runs once the caller's service goes away.
  ~InProcessServer() {
    server_->Shutdown();
    server_->Wait();
  }
  Gateway::Stub& stub() { return *stub_; }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Gateway::Stub> stub_;
};

// Calls all four methods and checks the UNIMPLEMENTED code and the exact message the base gives
// for each.
void ExpectEveryMethodUnimplemented(Gateway::Stub& stub) {
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty req;
    SpacesResponse resp;
    grpc::Status s = stub.GetSchema(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(s.error_message(), "method GetSchema not implemented");
  }
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty req;
    ReplicasetResponse resp;
    grpc::Status s = stub.GetReplicasets(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(s.error_message(), "method GetReplicasets not implemented");
  }
  // GetEvents and GetSnapshots take the same request and stream the same type, so one loop checks
  // both: the first Read fails at once and Finish carries the status.
  for (bool events : {true, false}) {
    grpc::ClientContext ctx;
    State req;  // no receivers: a valid request
    auto reader = events ? stub.GetEvents(&ctx, req) : stub.GetSnapshots(&ctx, req);
    Event ev;
    EXPECT_FALSE(reader->Read(&ev));
    grpc::Status s = reader->Finish();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(s.error_message(), events ? "method GetEvents not implemented"
                                        : "method GetSnapshots not implemented");
  }
}

// The sync base and the callback base must give the same answers to the same client.
TEST(UnimplementedBase, SyncServerAnswersNotImplemented) {
  UnimplementedGatewayServer service;
  InProcessServer server(&service);
  ExpectEveryMethodUnimplemented(server.stub());
}

TEST(UnimplementedBase, CallbackServerAnswersNotImplemented) {
  UnimplementedGatewayCallbackServer service;
  InProcessServer server(&service);
  ExpectEveryMethodUnimplemented(server.stub());
}

// An implementation overriding one method keeps the base's answers for the
// others, and its own stream reaches the client.
class OneMethodServer : public UnimplementedGatewayServer {
 public:
  // Writes one event per receiver, in request order, and answers CANCELLED if a write fails
  // because the client is gone. Otherwise it ends with a non-OK status, to show that a custom code
  // and message reach the client after the events.
  grpc::Status GetEvents(grpc::ServerContext*, const State* request,
                         grpc::ServerWriter<Event>* writer) override {
    for (const Receiver& r : request->receivers()) {
      Event e;
      e.set_replicasetuuid(r.replicasetuuid());
      e.set_bucketid(-1);
      if (!writer->Write(e)) return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    }
    return ToGrpcStatus(Error(Code::kFailedPrecondition, "end of stream"));
  }
};

// Two receivers yield the events "a" then "b"; afterwards GetSchema, which is not overridden,
// still gets the base's answer.
TEST(UnimplementedBase, OverriddenStreamServesAndOthersStayUnimplemented) {
  OneMethodServer service;
  InProcessServer server(&service);
  grpc::ClientContext ctx;
  State req;
  req.add_receivers()->set_replicasetuuid("a");
  req.add_receivers()->set_replicasetuuid("b");
  auto reader = server.stub().GetEvents(&ctx, req);
  Event ev;
  std::string seen;
  while (reader->Read(&ev)) {
    seen += ev.replicasetuuid();
    EXPECT_EQ(ev.bucketid(), -1);
  }
  grpc::Status s = reader->Finish();
  EXPECT_EQ(seen, "ab");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "end of stream");

  grpc::ClientContext ctx2;
  google::protobuf::Empty empty;
  SpacesResponse resp;
  EXPECT_EQ(server.stub().GetSchema(&ctx2, empty, &resp).error_message(),
            "method GetSchema not implemented");
}

}  // namespace
}  // namespace gxr
