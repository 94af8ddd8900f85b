#pragma once
// Bases of the gxr.Gateway service implementations.
//
// The test doubles of the service derive from one of these bases, so a
// method they do not override answers UNIMPLEMENTED with the text
// "method <Name> not implemented" (the generated bases answer an empty text).
// The gateway's own service implements every method and registers them
// itself (src/internal/gateway/gateway.h).
//
//  - UnimplementedGatewayServer: the synchronous API (one server thread per
//    call, streams written through grpc::ServerWriter).
//  - UnimplementedGatewayCallbackServer: the callback API (reactors; client
//    disconnects arrive through the reactor's OnCancel).
//
// Registration: the service object is registered by reference with a
// grpc::ServerBuilder and must outlive the grpc::Server built from it.
// Thread-safety: the methods are called concurrently by gRPC; these bases
// keep no state.

#include <grpcpp/grpcpp.h>

#include "src/proto/gateway.grpc.pb.h"

namespace gxr {

// Texts of the base's answers, one per method.
inline constexpr char kGetEventsNotImplemented[] = "method GetEvents not implemented";
inline constexpr char kGetSnapshotsNotImplemented[] = "method GetSnapshots not implemented";
inline constexpr char kGetSchemaNotImplemented[] = "method GetSchema not implemented";
inline constexpr char kGetReplicasetsNotImplemented[] = "method GetReplicasets not implemented";

// The server-side interface of the service (synchronous API).
using GatewayServer = Gateway::Service;

class UnimplementedGatewayServer : public Gateway::Service {
 public:
  grpc::Status GetEvents(grpc::ServerContext* context, const State* request,
                         grpc::ServerWriter<Event>* writer) override;
  grpc::Status GetSnapshots(grpc::ServerContext* context, const State* request,
                            grpc::ServerWriter<Event>* writer) override;
  grpc::Status GetSchema(grpc::ServerContext* context, const google::protobuf::Empty* request,
                         SpacesResponse* response) override;
  grpc::Status GetReplicasets(grpc::ServerContext* context,
                              const google::protobuf::Empty* request,
                              ReplicasetResponse* response) override;
};

class UnimplementedGatewayCallbackServer : public Gateway::CallbackService {
 public:
  grpc::ServerWriteReactor<Event>* GetEvents(grpc::CallbackServerContext* context,
                                             const State* request) override;
  grpc::ServerWriteReactor<Event>* GetSnapshots(grpc::CallbackServerContext* context,
                                                const State* request) override;
  grpc::ServerUnaryReactor* GetSchema(grpc::CallbackServerContext* context,
                                      const google::protobuf::Empty* request,
                                      SpacesResponse* response) override;
  grpc::ServerUnaryReactor* GetReplicasets(grpc::CallbackServerContext* context,
                                           const google::protobuf::Empty* request,
                                           ReplicasetResponse* response) override;
};

}  // namespace gxr
