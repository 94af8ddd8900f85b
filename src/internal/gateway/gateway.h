#pragma once
// Gateway: the gxr.Gateway gRPC service of the gateway program.
//
// It serves the replicasets that the configured source instances belong to
// (GetReplicasets), their replicated spaces (GetSchema), snapshots
// (GetSnapshots) and change events grouped by source transaction
// (GetEvents). The wire rules both ends keep are written down in
// src/proto/gateway.proto.
//
// Per streaming call: one call thread (which also runs the output loop, the
// only writer of the call's gRPC stream) and one stream thread per requested
// replicaset, which follows that replicaset through a replicaset streamer
// and turns its rows into events (processEvent). A stream queues each source
// transaction whole into the call's output queue. Rows cross each hand-off
// in batches, so a waiting thread is woken once per batch, not once per row:
// the replication reader hands the stream thread the rows it read together,
// the stream thread queues the transactions those rows finished together at
// the batch's end (flushOutput), and the call thread takes every queued
// transaction at once and hands the events to gRPC without copying them.
// A stream that gives up, a failed snapshot or a failed send ends the whole
// call with an error status; a stream's error names its replicaset to the
// caller in the trailing metadata (kReplicasetMetadataKey). Before every
// subscription a stream reads its source's oldest kept position: a start
// behind it ends the call at once with OUT_OF_RANGE (never retried), as the
// source would otherwise accept the subscription and send nothing.
// Each stream resolves its rows against the schema of the instance it reads
// from (taken at every connection), so replicasets with different formats
// of one space never mix; its streamer is closed when its attempt ends.
//
// Threads and ownership: the gateway owns the call threads; it joins a call
// once gRPC has handed it back (OnDone), at the next call and in its
// destructor, which waits for every call in flight. Each call thread owns
// and joins its stream threads. The root context given to the constructor and every call's
// own context (client cancellation arrives through the reactor's OnCancel)
// end a call's work; Shutdown ends it too.
//
// Bounds: at most kMaxStreamingCalls streaming and kMaxUnaryCalls unary
// calls run at once; a call beyond them, or one whose thread cannot start,
// is answered RESOURCE_EXHAUSTED at once. A request is checked whole before
// any stream starts: replicaset names must be UUIDs, vclocks may have at most
// kMaxVClockComponents components (INVALID_ARGUMENT otherwise). A replicaset
// that is unknown while some source could not be reached is answered
// UNAVAILABLE (it may come back), NOT_FOUND when every source answered.
// Text taken from a request is cut to log::kMaxPeerText bytes in logs and
// statuses.
//
// Registration: the service is registered by reference with a
// grpc::ServerBuilder and must outlive the grpc::Server. Shut down in this
// order: Gateway::Shutdown (ends every call), grpc::Server::Shutdown and
// Wait, then destroy the server, then the gateway.
//
// Thread-safety: every public method may be called from any thread.
// Stop/Start only flip the pause flag; paused streams hold their next row
// until Start (or until their call ends).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/gate.h"
#include "base/result.h"
#include "sdk/event.h"
#include "sdk/streamer.h"
#include "src/internal/config/config.h"
#include "src/internal/gateway/source.h"
#include "src/internal/gateway/internal/stream.h"
#include "src/internal/retry/retry.h"
#include "src/proto/gateway.pb.h"
#include "src/proto/unimplemented_gateway.h"

namespace gxr::gateway {

namespace internal {
class Call;
// A call's places in the gateway: in its gate of every call (also a refused
// one, until its OnDone) and in the gate that bounds calls of its kind.
struct CallHold {
  Gate::Holder call;
  Gate::Holder slot;
};
}  // namespace internal

// How the gateway reaches source instances; the defaults connect to them.
struct GatewayDeps {
  StreamerFactory streamer_factory = DefaultStreamerFactory;
  SpaceFormatReader space_format_reader = DefaultSpaceFormatReader;
  // The jitter added to every retry wait; null draws it at random. Tests
  // set it to zero.
  std::function<Duration()> retry_jitter;
  // Run where a call's thread is about to start; tests throw from it what a
  // thread that cannot start throws (std::system_error, std::bad_alloc).
  std::function<void()> before_call_thread;
};

// Largest request a gateway's gRPC server accepts. Requests are small: a
// State of 1 MiB holds well over two thousand receivers with full 32-part
// vclocks, and a call may not name more replicasets than the gateway has.
inline constexpr int kMaxRequestBytes = 1 << 20;

// Applies the gateway's message size limits to a server being built: requests
// up to kMaxRequestBytes, events of any size gRPC can carry.
void SetMessageLimits(grpc::ServerBuilder& builder);

// Calls in flight at most. A streaming call costs its call thread plus, per
// requested replicaset, a stream thread, the replication reader's threads
// and a source subscription (about 8 threads for a destination's stream); a
// unary call a thread and the probes it runs. Together they stay well
// within a service's usual task limit.
inline constexpr size_t kMaxStreamingCalls = 64;
inline constexpr size_t kMaxUnaryCalls = 256;

// The name of every call's thread, as the system lists it.
inline constexpr char kCallThreadName[] = "gxr-call";

// Components of a vclock at most (one per replica id of a source).
inline constexpr size_t kMaxVClockComponents = 32;


class Gateway final : public UnimplementedGatewayCallbackServer {
 public:
  using Deps = GatewayDeps;

  // `root` is the process's root context: when it ends every call ends.
  // Settings (stream_instances, ssl_opts, retries) are read from the
  // process configuration (config::Current) each time they are needed, so a
  // reload takes effect at the next read.
  explicit Gateway(const Context& root) : Gateway(root, Deps{}) {}
  Gateway(const Context& root, Deps deps);
  // Shutdown(), then joins every call thread.
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Pauses event delivery: every stream holds its next row until Start.
  void Stop();
  // Resumes delivery and wakes every held stream.
  void Start();
  bool Paused() const;

  // Ends every running call (their status: cancelled) and makes new calls
  // fail at once with UNAVAILABLE. Does not wait for the calls; the
  // destructor joins them. Idempotent.
  void Shutdown();

  // The gRPC methods (callback API). Each runs its body (below) on a thread
  // of its own, so no gRPC thread blocks on a source.
  grpc::ServerWriteReactor<::gxr::Event>* GetEvents(grpc::CallbackServerContext* context,
                                                    const State* request) override;
  grpc::ServerWriteReactor<::gxr::Event>* GetSnapshots(grpc::CallbackServerContext* context,
                                                       const State* request) override;
  grpc::ServerUnaryReactor* GetSchema(grpc::CallbackServerContext* context,
                                      const google::protobuf::Empty* request,
                                      SpacesResponse* response) override;
  grpc::ServerUnaryReactor* GetReplicasets(grpc::CallbackServerContext* context,
                                           const google::protobuf::Empty* request,
                                           ReplicasetResponse* response) override;

  // The bodies of the four calls. `call` is the call's own context; the
  // gateway's root context ends them as well. The streaming bodies block
  // until the call ends and write every event through `writer` (only from
  // the calling thread).
  //
  // ServeEvents returns Ok only when `call` or the gateway ended; otherwise
  // the error that ended the call: a stream whose source no longer holds
  // its position (kOutOfRange) or that used up its retries (both naming the
  // replicaset, also as a ReplicasetFailure detail), a failed send, an
  // unknown replicaset or a receiver without a vclock. A request that names
  // a replicaset twice, or has more receivers than the gateway has
  // replicasets, is refused with kInvalidArgument before any stream starts
  // (both calls).
  Status ServeEvents(const Context& call, const State& request,
                     grpc::ServerWriterInterface<::gxr::Event>& writer);
  // Sends the snapshot rows of every receiver's replicaset, then one closing
  // NOP per replicaset; Ok once all of them are sent, otherwise an error
  // naming the replicaset whose snapshot failed (with a ReplicasetFailure
  // detail).
  Status ServeSnapshots(const Context& call, const State& request,
                        grpc::ServerWriterInterface<::gxr::Event>& writer);
  // The replicated spaces of every source with their formats (the first
  // source that has a space of a name wins).
  Result<SpacesResponse> Schema(const Context& call);
  // The UUIDs of the replicasets that answered the refresh, sorted.
  ReplicasetResponse Replicasets(const Context& call);

  // Probes every configured instance and replaces the sources table with the
  // ones that answered. Errors: the context's when it ended (the table is
  // then kept), "updateSources: [<errors>]" when probes failed (the table is
  // replaced all the same).
  Status updateSources(const Context& ctx);
  // The current sources table (empty before the first refresh).
  std::shared_ptr<const SourcesTable> Sources() const;

  // How often the pause lock was taken (by Stop, Start, Paused and every row
  // that checks the pause). While paused, a count that grew past a row's
  // start means that row waits for Start: it let the lock go, and only the
  // wait lets it go while paused.
  uint64_t PauseLocksForTest() const;

  // The body of a stream's applier: holds the row while paused, checks and
  // converts it, groups the stream's rows by transaction and queues each
  // finished transaction whole. An error ends the stream's subscription.
  // Runs only on the stream's own thread.
  Status processEvent(Stream& stream, std::unique_ptr<sdk::Event> event, const Context& ctx);

 private:
  friend class internal::Call;

  using CallHold = internal::CallHold;
  // Enters a call; `refusal` is set when it must only answer it: UNAVAILABLE
  // after Shutdown, RESOURCE_EXHAUSTED when `kind` (of `most` places, for
  // `what` calls) is full.
  CallHold EnterCall(Gate& kind, size_t most, const char* what, std::optional<grpc::Status>& refusal);
  // Hands a finished call over for joining (from gRPC's OnDone).
  void Retire(internal::Call* call);
  // Joins the calls retired so far.
  void Reap();

  // Streaming (streaming.cc).
  retry::Options RetryOptions() const;
  Status streamChangesWithRetry(Stream& stream, const Context& ctx);
  Status streamChanges(Stream& stream, const Context& ctx);
  // Ok when `source` still holds the stream's StartFrom (set), or reports
  // no oldest position; otherwise the read's error or the stream's
  // OUT_OF_RANGE error (logged).
  Status checkPosition(const Stream& stream, const sdk::ReplicasetStreamer& source, const Context& ctx);
  // Connects the stream to one of its sources and resets its per-connection
  // state.
  Result<std::unique_ptr<sdk::ReplicasetStreamer>> connectStream(Stream& stream, const Context& ctx);
  Status streamSnapshots(Stream& stream, const Context& ctx);
  Status outputProcessor(grpc::ServerWriterInterface<::gxr::Event>& writer, OutputQueue& queue,
                         const Context& ctx);
  // Sends one event: through `owning` (which takes it) when set, else
  // through `writer`.
  Status sendEvent(grpc::ServerWriterInterface<::gxr::Event>& writer, EventStream* owning, ::gxr::Event& event,
                   metrics::CounterCache& send_total);
  // The applier of a stream's streamer: processEvent for each row, and
  // flushOutput at the end of each batch. Marks the stream batched.
  sdk::ReplicasetApplierFn Applier(Stream& stream);
  Result<std::unique_ptr<sdk::ReplicasetStreamer>> connectToReplicaSet(
      std::vector<Source> sources, uint64_t attempts, Duration pause, const Context& ctx);

  // Processing (process.cc).
  Status waitResumed(const Context& ctx);
  // Queues one whole unit, or, in a batched stream, keeps it for
  // flushOutput.
  Status queueUnit(Stream& stream, std::vector<::gxr::Event> events, const Context& ctx);
  // Queues the units kept during a batch, together, and moves StartFrom
  // after them.
  Status flushOutput(Stream& stream, const Context& ctx);
  Status commitTransaction(Stream& stream, bool commit_row_is_last, const sdk::VClock& commit_vclock,
                           const Context& ctx);
  void dropTransaction(Stream& stream, const char* why, const char* counter);
  Result<std::optional<::gxr::Event>> processTruncate(Stream& stream, const sdk::Event& event);

  const Context root_;
  const Deps deps_;

  // A mutex that counts how often it was taken (for PauseLocksForTest).
  class CountedMutex {
   public:
    void lock() {
      mu_.lock();
      ++locks_;
    }
    void unlock() { mu_.unlock(); }
    uint64_t LocksForTest() const {
      std::lock_guard lock(mu_);
      return locks_;
    }

   private:
    mutable std::mutex mu_;
    uint64_t locks_ = 0;  // guarded by mu_
  };

  // Pause flag: read and written only under resume_mu_.
  mutable CountedMutex resume_mu_;
  std::condition_variable_any resume_;
  bool paused_ = false;  // guarded by resume_mu_

  mutable std::mutex sources_mu_;
  std::shared_ptr<const SourcesTable> sources_;  // guarded by sources_mu_; replaced whole

  // Calls in flight: each holds the gate from its method to OnDone, and
  // the destructor closes it before it joins them. The calls admitted to run
  // hold a slot of their kind as well, also until OnDone.
  Gate calls_;
  Gate streaming_{kMaxStreamingCalls};
  Gate unary_{kMaxUnaryCalls};
  std::mutex calls_mu_;
  bool shut_down_ = false;                                // guarded by calls_mu_
  std::vector<std::unique_ptr<internal::Call>> retired_;  // guarded by calls_mu_
  // Ended by Shutdown; every call's work context is a child of it.
  CancelSource shutdown_;
};

}  // namespace gxr::gateway
