/*
 * Converts between the tree's Error and Status and gRPC's status by casting the code number
 * directly, so gxr::Code and grpc::StatusCode must share their numbers.
 */
#include "src/proto/grpc_status.h"

namespace gxr {

grpc::Status ToGrpcStatus(const Error& error) {
  Code code = error.code();
  if (code == Code::kOk) code = Code::kUnknown;
  return grpc::Status(static_cast<grpc::StatusCode>(code), error.ToString());
}

grpc::Status ToGrpcStatus(const Status& status) {
  if (status.ok()) return grpc::Status::OK;
  return ToGrpcStatus(status.error());
}

Status FromGrpcStatus(const grpc::Status& status) {
  if (status.ok()) return OkStatus();
  int code = static_cast<int>(status.error_code());
  // OK already returned above, so any code below kCancelled or above kUnauthenticated becomes
  // kUnknown while its message is kept.
  if (code < static_cast<int>(Code::kCancelled) || code > static_cast<int>(Code::kUnauthenticated)) {
    code = static_cast<int>(Code::kUnknown);
  }
  return Error(static_cast<Code>(code), status.error_message());
}

}  // namespace gxr
