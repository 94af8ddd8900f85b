/*
 * Holds the destination's gRPC channel and stub to one gateway under a mutex, and runs the
 * gateway's unary calls over a copy of the stub. Dial retries readiness waits under the configured
 * retry rule and installs the channel only once it reports ready. Renew swaps in a fresh channel
 * without waiting, and Close drops it. Unary takes the stub under the lock and calls without
 * holding it, so a Renew or Close does not disturb a call in flight. SourceReplicasets and
 * SourceSchema turn the answers into the plain values their callers use.
 */
#include "src/internal/destination/gateway_channel.h"

#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <climits>
#include <map>
#include <utility>

#include "src/internal/destination/client_support.h"
#include "src/proto/grpc_status.h"

namespace gxr::destination {

namespace {

// How long one wait for the channel's state lasts: a root context that ends
// during the dial is seen within this time.
constexpr Duration kDialSlice = std::chrono::milliseconds(100);

}  // namespace

GatewayChannel::GatewayChannel(const Context& parent, config::Destination cfg, Duration dial_timeout)
    : parent_(parent), cfg_(std::move(cfg)), dial_timeout_(dial_timeout) {}

std::shared_ptr<GatewayClient> GatewayChannel::Stub() const {
  // The copy of the shared pointer is taken under the lock, so the caller keeps a stub that a
  // later set cannot free.
  std::lock_guard lock(mu_);
  return stub_;
}

std::string GatewayChannel::address() const { return cfg_.Gateway->Host + ":" + cfg_.Gateway->Port; }

std::shared_ptr<grpc::Channel> GatewayChannel::newChannel() const {
  grpc::ChannelArguments args;
  // Large snapshot rows and transactions pass.
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  // Connections of its own, not shared with earlier channels: a new channel
  // then starts without the reconnect back-off of one that saw the gateway
  // down.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), args);
}

void GatewayChannel::set(std::shared_ptr<grpc::Channel> channel) {
  // The stub is built before locking, so the lock covers only the swap; a null channel gives a
  // null stub, which makes Unary fail with "Client not connected".
  std::shared_ptr<GatewayClient> stub = channel ? Gateway::NewStub(channel) : nullptr;
  std::lock_guard lock(mu_);
  channel_ = std::move(channel);
  stub_ = std::move(stub);
}

void GatewayChannel::Renew() { set(newChannel()); }

void GatewayChannel::Close() { set(nullptr); }

// One channel serves every attempt; each attempt gets a fresh deadline of the dial timeout.
gxr::Status GatewayChannel::Dial() {
  const std::string address = this->address();
  std::shared_ptr<grpc::Channel> channel = newChannel();
  const Duration limit = dial_timeout_;
  GXR_RETURN_IF_ERROR_WRAP(
      retry::Do(parent_, RetryOptions(cfg_),
                [&]() -> gxr::Status {
                  const TimePoint deadline = Clock::now() + limit;
                  for (;;) {
                    if (parent_.Done()) return parent_.Err();
                    // Passing true asks an idle channel to start connecting, so the state can move
                    // towards ready.
                    if (channel->GetState(true) == GRPC_CHANNEL_READY) return OkStatus();
                    const TimePoint now = Clock::now();
                    if (now >= deadline) break;
                    // With a 1 s dial timeout, an attempt makes about ten waits of at most 100 ms,
                    // checking the root context between them.
                    const Duration wait = std::min(deadline - now, kDialSlice);
                    // WaitForConnected returns false when its deadline passes first; the loop then
                    // checks the state and the deadline again.
                    if (channel->WaitForConnected(std::chrono::system_clock::now() + wait)) {
                      return OkStatus();
                    }
                  }
                  // Reached only after a whole attempt's time without readiness; the channel is
                  // not installed, and any earlier one stays in place.
                  return Error(Code::kUnavailable,
                               fmt::format("gateway {} not ready after {} ms", address,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(limit)
                                               .count()));
                }),
      "grpc.Dial");
  set(std::move(channel));
  return OkStatus();
}

template <class Response, class Method>
Result<Response> GatewayChannel::Unary(const Context& ctx, Method method, std::string_view logged,
                                       std::string_view field) {
  // The local copy keeps the stub alive for the whole call, even if Close runs meanwhile.
  std::shared_ptr<GatewayClient> s = Stub();
  if (!s) return Error(Code::kFailedPrecondition, "Client not connected");
  CallContext call(ctx);
  Response resp;
  // Calls the given stub member; CallContext cancels the call when ctx ends, and the gRPC status
  // becomes the error.
  GXR_RETURN_IF_ERROR(FromGrpcStatus(((*s).*method)(&call.call(), google::protobuf::Empty(), &resp)));
  // An empty `logged` skips turning the answer into text.
  if (logged.empty()) return resp;
  std::string text;
  google::protobuf::TextFormat::PrintToString(resp, &text);
  log::L().Info(logged, log::String(field, text));
  return resp;
}

Result<ReplicasetResponse> GatewayChannel::GetReplicasets(const Context& ctx) {
  DebugScope scope("GetReplicasets");
  return Unary<ReplicasetResponse>(ctx, &GatewayClient::GetReplicasets,
                                   "Source replicasets from gateway successfully fetched", "replicasets");
}

Result<SpacesResponse> GatewayChannel::GetSchema(const Context& ctx) {
  DebugScope scope("GetSchema");
  return Unary<SpacesResponse>(ctx, &GatewayClient::GetSchema,
                               "Source schema from gateway successfully fetched", "schema");
}

Result<std::vector<std::string>> GatewayChannel::SourceReplicasets(const Context& ctx, bool quiet) {
  // The quiet path calls Unary directly, so neither the debug scope nor the Info line of
  // GetReplicasets is logged.
  auto replicasets = quiet ? Unary<ReplicasetResponse>(ctx, &GatewayClient::GetReplicasets, "", "")
                           : GetReplicasets(ctx);
  if (!replicasets.ok()) return replicasets.error();
  // A gateway that sees none of its sources (yet) answers with an empty
  // list; following nothing would look like following everything.
  if (replicasets->replicasetuuids().empty()) {
    return Error(Code::kUnavailable, "the gateway reports no source replicasets");
  }
  return std::vector<std::string>(replicasets->replicasetuuids().begin(),
                                  replicasets->replicasetuuids().end());
}

Result<klpusher::SourceSchema> GatewayChannel::SourceSchema(const Context& ctx) {
  DebugScope scope("getSourceSchema");
  auto resp = GetSchema(ctx);
  if (!resp.ok()) return Error::Wrap("Client.GetSchema", resp.error());
  klpusher::SourceSchema out;
  for (const Space& wire : resp->spaces()) {
    std::map<std::string, klpusher::schema::Field> fields;
    for (const Field& f : wire.fields()) {
      // Fields are keyed by name: if two wire fields share a name, the later one replaces the
      // earlier.
      fields[f.name()] = klpusher::schema::Field{f.name(), f.typekl(), f.isnullable(), f.index()};
    }
    // Spaces are keyed by name the same way, so a repeated space name keeps only its last entry.
    out[wire.name()] = klpusher::schema::Space{wire.name(), wire.id(), std::move(fields)};
  }
  return out;
}

}  // namespace gxr::destination
