#pragma once
// GatewayChannel: the destination's gRPC channel to one gateway and the
// unary calls of gxr.Gateway over it.
//
//   GatewayChannel channel(root_ctx, cfg, dial_timeout);
//   GXR_RETURN_IF_ERROR(channel.Dial());          // blocks until ready or given up
//   auto uuids = channel.SourceReplicasets(ctx);  // a non-empty list
//   auto stub = channel.Stub();                   // for the streaming calls
//
// The channel and stub are shared with the calls in flight: Renew and Close
// replace or drop them without waiting for those calls, which keep their own
// references.
//
// Thread-safety: every method may be called from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>

#include "base/context.h"
#include "base/result.h"
#include "src/internal/config/config.h"
#include "src/pkg/klpusher/event_pusher.h"
#include "src/proto/gateway.grpc.pb.h"

namespace gxr::destination {

// The generated client stubs of the service.
using GatewayClient = Gateway::StubInterface;

class GatewayChannel {
 public:
  // `parent` is the program's root context: its end stops a dial. `cfg` is
  // the destination section.
  GatewayChannel(const Context& parent, config::Destination cfg, Duration dial_timeout);

  // Dials the gateway (each attempt bounded by the dial timeout, attempts
  // under the retry rule of the configuration). Blocks; returns early with
  // the root context's error when it ends. Errors: "grpc.Dial: ...".
  gxr::Status Dial();
  // Replaces the channel and stub with new ones (no wait for the gateway).
  void Renew();
  // Drops the channel and stub: later calls fail with "Client not connected".
  void Close();
  // The current stub; null before Dial and after Close.
  std::shared_ptr<GatewayClient> Stub() const;

  // The unary calls, with logging. Fail with "Client not connected" before
  // Dial; cancelled when `ctx` ends.
  Result<ReplicasetResponse> GetReplicasets(const Context& ctx);
  Result<SpacesResponse> GetSchema(const Context& ctx);

  // The source replicasets the gateway lists; an empty list is an error.
  // `quiet`: the answer is not logged (a periodic read).
  Result<std::vector<std::string>> SourceReplicasets(const Context& ctx, bool quiet = false);
  // The source schema as the pusher takes it. Errors: "Client.GetSchema: ...".
  Result<klpusher::SourceSchema> SourceSchema(const Context& ctx);

 private:
  // One unary call of the stubs with its success logged as `logged` (unless
  // empty), the answer's text under `field`.
  template <class Response, class Method>
  Result<Response> Unary(const Context& ctx, Method method, std::string_view logged,
                         std::string_view field);
  // The gateway's "host:port".
  std::string address() const;
  // A channel to the gateway with connections of its own.
  std::shared_ptr<grpc::Channel> newChannel() const;
  void set(std::shared_ptr<grpc::Channel> channel);

  const Context parent_;
  const config::Destination cfg_;
  const Duration dial_timeout_;

  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;  // guarded by mu_
  std::shared_ptr<GatewayClient> stub_;     // guarded by mu_
};

}  // namespace gxr::destination
