/*
 * Gives every gxr.Gateway method, in both the synchronous and the callback service, a body that
 * answers UNIMPLEMENTED with that method's fixed text from the header. Synchronous handlers return
 * the status directly. Streaming callback handlers return a heap-allocated write reactor that
 * finishes in its constructor and deletes itself in OnDone. Unary callback handlers finish the
 * context's default reactor. Nothing is stored, so concurrent calls share no state.
 */
#include "src/proto/unimplemented_gateway.h"

namespace gxr {
namespace {

grpc::Status Unimplemented(const char* text) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, text);
}

// A write reactor that ends its call at once with a fixed status. gRPC calls
// OnDone exactly once after the status is sent; the reactor owns itself until
// then.
class FinishedWriteReactor : public grpc::ServerWriteReactor<Event> {
 public:
  // Finishing in the constructor ends the call without writing any event; because OnDone deletes
  // the object, every instance must come from new, as both streaming handlers do.
  explicit FinishedWriteReactor(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

grpc::ServerUnaryReactor* FinishUnary(grpc::CallbackServerContext* context, const char* text) {
  // The default reactor belongs to the context, so it is neither allocated nor deleted here.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(Unimplemented(text));
  return reactor;
}

}  // namespace

grpc::Status UnimplementedGatewayServer::GetEvents(grpc::ServerContext*, const State*,
                                                   grpc::ServerWriter<Event>*) {
  return Unimplemented(kGetEventsNotImplemented);
}

grpc::Status UnimplementedGatewayServer::GetSnapshots(grpc::ServerContext*, const State*,
                                                      grpc::ServerWriter<Event>*) {
  return Unimplemented(kGetSnapshotsNotImplemented);
}

grpc::Status UnimplementedGatewayServer::GetSchema(grpc::ServerContext*,
                                                   const google::protobuf::Empty*,
                                                   SpacesResponse*) {
  return Unimplemented(kGetSchemaNotImplemented);
}

grpc::Status UnimplementedGatewayServer::GetReplicasets(grpc::ServerContext*,
                                                        const google::protobuf::Empty*,
                                                        ReplicasetResponse*) {
  return Unimplemented(kGetReplicasetsNotImplemented);
}

// gRPC holds the reactor until OnDone frees it.
grpc::ServerWriteReactor<Event>* UnimplementedGatewayCallbackServer::GetEvents(
    grpc::CallbackServerContext*, const State*) {
  return new FinishedWriteReactor(Unimplemented(kGetEventsNotImplemented));
}

grpc::ServerWriteReactor<Event>* UnimplementedGatewayCallbackServer::GetSnapshots(
    grpc::CallbackServerContext*, const State*) {
  return new FinishedWriteReactor(Unimplemented(kGetSnapshotsNotImplemented));
}

grpc::ServerUnaryReactor* UnimplementedGatewayCallbackServer::GetSchema(
    grpc::CallbackServerContext* context, const google::protobuf::Empty*, SpacesResponse*) {
  return FinishUnary(context, kGetSchemaNotImplemented);
}

grpc::ServerUnaryReactor* UnimplementedGatewayCallbackServer::GetReplicasets(
    grpc::CallbackServerContext* context, const google::protobuf::Empty*, ReplicasetResponse*) {
  return FinishUnary(context, kGetReplicasetsNotImplemented);
}

}  // namespace gxr
