#pragma once
// The one conversion between the tree's Error and gRPC's status, used by
// every gRPC handler of the gateway and by the destination's client.
//
// gxr::Code uses gRPC's numbers, so codes map one to one. The status message
// is the error's whole text (every wrapping step included).
//
// Thread-safety: pure functions.

#include <string>
#include <utility>

#include <grpcpp/support/status.h>

#include "base/error.h"
#include "base/result.h"

namespace gxr {

// The trailing metadata key that names the source replicaset whose stream
// ended a streaming call (a position its source no longer holds, a stream
// that gave up, a failed snapshot): its UUID.
inline constexpr char kReplicasetMetadataKey[] = "gxr-replicaset-uuid";

// The detail of an error that one source replicaset's stream caused; the
// gateway sends its UUID under kReplicasetMetadataKey with the status.
class ReplicasetFailure final : public ErrorDetail {
 public:
  ReplicasetFailure(std::string uuid, std::string text) : uuid(std::move(uuid)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }

  const std::string uuid;

 private:
  std::string text_;
};

// The gRPC status that carries `error`. An Error whose code is kOk (which
// would read as success on the wire) is sent as UNKNOWN so that a failure is
// never reported as success.
grpc::Status ToGrpcStatus(const Error& error);
// OK for an ok Status, else ToGrpcStatus(status.error()).
grpc::Status ToGrpcStatus(const Status& status);

// The Error of a failed gRPC call (code and message kept); Ok for an OK
// status. Callers test for CANCELLED with error.code() == Code::kCancelled.
Status FromGrpcStatus(const grpc::Status& status);

}  // namespace gxr
