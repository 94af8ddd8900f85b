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
// the batch's end (flushOutput), and the call thread takes the queued
// transactions together (up to 32 at a wake-up) and hands their events to
// gRPC without copying them.
// A stream that gives up, a failed snapshot or a failed send ends the whole
// call with an error status; a stream's error names its replicaset to the
// caller in the trailing metadata (kReplicasetMetadataKey). Before every
// subscription a stream makes sure that the instance it subscribes on still
// holds its position, as an instance would otherwise accept the subscription
// and send nothing. The instances of a replicaset keep and collect their
// logs each on its own, so the stream asks the one it connected to first and
// then the others in configuration order, until one holds the position. Only
// when every instance of the replicaset answered and none holds it does the
// call end at once with OUT_OF_RANGE (never retried); while some instance
// could not be asked it is a failure the stream retries.
// Each stream resolves its rows against the schema of the instance it reads
// from (taken at every connection), so replicasets with different formats
// of one space never mix; its streamer is closed when its attempt ends.
//
// Threads and ownership: the gateway owns the call threads; it joins a call
// once gRPC has handed it back (OnDone), at the next call and in its
// destructor, which waits for every call in flight. Each call thread owns
// and joins its stream threads. The gateway's watcher thread ends the calls
// whose request is late (and closes their connections when their status is
// slow to go out); the destructor joins it last. The root context given to the constructor and every call's
// own context (client cancellation arrives through the reactor's OnCancel)
// end a call's work; Shutdown ends it too.
//
// Bounds: every call reaches the gateway as soon as it opens (its methods
// are registered so that gRPC hands a call over before its request has
// arrived) and must send its request within kRequestArrival; a call whose
// request is late is ended (DEADLINE_EXCEEDED), and its connection is closed
// once that status has gone out (or kLateStatusDelivery later at the
// latest, for a client that does not read), so that a client that opens
// calls and sends nothing holds nothing for long.
// A connection with kMaxCallsPerConnection calls open is closed at its next
// one. Then at most kMaxUnaryCalls unary calls run at once, and streaming calls
// share kStreamingSlots slots, a call taking one and one per receiver (its
// threads); one client (PeerAddress::ShareKey: an IPv4 address or an IPv6
// /64) holds at most kStreamingSlotsPerPeer of them. A call beyond these, or
// one whose thread (or a stream thread) cannot start, is answered
// RESOURCE_EXHAUSTED at once. A streaming request
// without receivers is answered INVALID_ARGUMENT at once. A request is
// checked whole before any stream starts: replicaset names must be UUIDs,
// vclocks may have at most kMaxVClockComponents components
// (INVALID_ARGUMENT otherwise). A replicaset that is unknown while some
// source could not be reached is answered UNAVAILABLE (it may come back),
// NOT_FOUND when every source answered. Text taken from a request is cut to
// log::kMaxPeerText bytes in logs and statuses.
//
// Registration: the service is registered by reference with a
// grpc::ServerBuilder and must outlive the grpc::Server; what its Deps
// reach (a Listener) must outlive the gateway. Shut down in this
// order: Gateway::Shutdown (ends every call), grpc::Server::Shutdown and
// Wait, then destroy the server, then the gateway.
//
// Thread-safety: every public method may be called from any thread.
// Stop/Start only flip the pause flag; paused streams hold their next row
// until Start (or until their call ends).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/gate.h"
#include "base/peer_address.h"
#include "base/result.h"
#include "sdk/event.h"
#include "sdk/streamer.h"
#include "src/internal/config/config.h"
#include "src/internal/gateway/source.h"
#include "src/internal/gateway/internal/peer_shares.h"
#include "src/internal/gateway/internal/stream.h"
#include "src/internal/retry/retry.h"
#include "src/proto/gateway.pb.h"

namespace gxr::gateway {

namespace internal {
class Call;
// A call's places in the gateway: in its gate of every call (also a refused
// one, until its OnDone), among the calls of its connection, in the gate
// that bounds calls of its kind (its slots, for a streaming call) and in its
// client's share.
struct CallHold {
  Gate::Holder call;
  PeerShares::Hold connection;
  Gate::Holder slot;
  PeerShares::Hold peer;
};
}  // namespace internal

// Calls one connection may have open in the gateway at once. A client may
// open kMaxStreamsPerConnection (listener.h) streams at once, and a few more
// while the gateway is still letting ended ones go; a connection with more
// belongs to a client that ignores the bound (gRPC 1.51 enforces it only
// once the client has acknowledged the server's settings, which a client
// can do before it has them) and is closed.
inline constexpr size_t kMaxCallsPerConnection = 32;

// How long a call's request may take to arrive once the call has opened.
// A client sends its request with the call: only a client that means harm
// takes longer.
inline constexpr std::chrono::milliseconds kRequestArrival{5000};
// How long the status of a call whose request was late may take to go out;
// then its connection is closed all the same.
inline constexpr std::chrono::milliseconds kLateStatusDelivery{5000};

// What the gateway relies on outside itself: how it reaches source
// instances (the defaults connect to them) and what it knows of a call's
// connection (the defaults read gRPC's peer text and close nothing).
struct GatewayDeps {
  StreamerFactory streamer_factory = DefaultStreamerFactory;
  SpaceFormatReader space_format_reader = DefaultSpaceFormatReader;
  // The jitter added to every retry wait; null draws it at random. Tests
  // set it to zero.
  std::function<Duration()> retry_jitter;
  // Run where a call's thread is about to start; tests throw from it what a
  // thread that cannot start throws (std::system_error, std::bad_alloc).
  std::function<void()> before_call_thread;
  // Run where a stream thread of a call is about to start, as above.
  std::function<void()> before_stream_thread_for_test{};
  // The client address of a call whose peer text (grpc::ServerContext::peer)
  // is the argument; null: PeerAddress::FromGrpcPeer. Listener::PeerAddress
  // for the connections a Listener hands over.
  std::function<PeerAddress(const std::string& peer)> peer_address{};
  // Closes the connection of a call in flight; true when it did so now.
  // Null: nothing is closed (only the call ends). Listener::CloseConnection.
  std::function<bool(const std::string& peer)> close_connection{};
  // kRequestArrival; a test's is shorter.
  Duration request_arrival = kRequestArrival;
};

// Largest request a gateway's gRPC server accepts. Requests are small: a
// State of 1 MiB holds well over two thousand receivers with full 32-part
// vclocks, and a call may not name more replicasets than the gateway has.
inline constexpr int kMaxRequestBytes = 1 << 20;

// Applies the gateway's message size limits to a server being built: requests
// up to kMaxRequestBytes, events of any size gRPC can carry.
void SetMessageLimits(grpc::ServerBuilder& builder);

// Streaming calls are bounded by the threads they take: a call costs its
// call thread plus, per requested replicaset, a stream thread, the
// replication reader's threads and a source subscription (about 7 threads a
// receiver). A call takes a slot for itself and one per receiver, so the
// slots bound the streaming calls to about 900 threads; one client may hold
// half of them. Unary calls cost a thread and the probes they run.
// Together they stay within a service's usual task limit.
inline constexpr size_t kStreamingSlots = 128;
inline constexpr size_t kStreamingSlotsPerPeer = kStreamingSlots / 2;
inline constexpr size_t kMaxUnaryCalls = 256;

// The name of every call's thread, as the system lists it.
inline constexpr char kCallThreadName[] = "gxr-call";

// Components of a vclock at most (one per replica id of a source).
inline constexpr size_t kMaxVClockComponents = 32;


class Gateway final : public grpc::Service {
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

  // The weight that the streaming calls hold of kStreamingSlots now.
  size_t StreamingSlotsForTest() const { return slots_.Count(); }

  // The bodies of the four calls of gxr.Gateway (the service's methods are
  // private: gRPC calls them). `call` is the call's own context; the
  // gateway's root context ends them as well. The streaming bodies block
  // until the call ends and write every event through `writer` (only from
  // the calling thread).
  //
  // ServeEvents returns Ok only when `call` or the gateway ended; otherwise
  // the error that ended the call: a stream whose position no instance of
  // its replicaset holds (kOutOfRange) or that used up its retries (both
  // naming the replicaset, also as a ReplicasetFailure detail), a failed
  // send, an unknown replicaset or a receiver without a vclock. A request that names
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
  // ones that answered (the ones that did not are kept for InstancesOf, as
  // is the replicaset each answering one belongs to). Errors: the context's when it ended (the table is
  // then kept), "updateSources: [<errors>]" when probes failed (the table is
  // replaced all the same).
  Status updateSources(const Context& ctx);
  // The current sources table (empty before the first refresh).
  std::shared_ptr<const SourcesTable> Sources() const;
  // The instances of replicaset `uuid` as the last refresh left them: the
  // ones that answered (its row of the table), and the configured ones that
  // did not answer and may belong to it (no refresh ever saw them in another
  // replicaset), both in configuration order.
  std::pair<std::vector<Source>, std::vector<std::string>> InstancesOf(const std::string& uuid) const;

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
  template <class Request, class Response>
  using Reactor = grpc::ServerBidiReactor<Request, Response>;

  // The service's methods (callback API), registered as streams both ways so
  // that gRPC hands each call over as it opens. Each reads the request, then
  // runs its body on a thread of its own, so no gRPC thread blocks on a
  // source.
  Reactor<State, ::gxr::Event>* GetEvents(grpc::CallbackServerContext* context);
  Reactor<State, ::gxr::Event>* GetSnapshots(grpc::CallbackServerContext* context);
  Reactor<google::protobuf::Empty, SpacesResponse>* GetSchema(grpc::CallbackServerContext* context);
  Reactor<google::protobuf::Empty, ReplicasetResponse>* GetReplicasets(grpc::CallbackServerContext* context);
  template <class Request, class Response, class Method>
  void Register(const char* name, Method method);
  int registered_ = 0;  // methods registered so far (constructor only)

  // Enters a call as it opens on the connection of `peer` (gRPC's peer
  // text); a refusal is all the call must answer: UNAVAILABLE after
  // Shutdown, RESOURCE_EXHAUSTED (and the connection closed) when its
  // connection has kMaxCallsPerConnection calls open already.
  std::optional<grpc::Status> EnterCall(const std::string& peer, CallHold& hold);
  // Admits a call whose request has arrived to run; a refusal is all it must
  // answer. Unary: RESOURCE_EXHAUSTED when kMaxUnaryCalls run. Streaming:
  // INVALID_ARGUMENT without receivers, RESOURCE_EXHAUSTED when its slots
  // are not free or the client of `address` would hold more than its share.
  std::optional<grpc::Status> AdmitUnary(CallHold& hold);
  std::optional<grpc::Status> AdmitStreaming(const PeerAddress& address, const State& request, CallHold& hold);
  // The client address of a call whose peer text is `peer` (deps_).
  PeerAddress AddressOf(const std::string& peer) const;
  // Hands a finished call over for joining (from gRPC's OnDone).
  void Retire(internal::Call* call);
  // Joins the calls retired so far.
  void Reap();

  // Requests on their way: a call waits (Await, before it starts reading;
  // it sets `due`, the call's own, under waiting_mu_) until Arrived (from
  // its first read's end), which is false when the watcher ended the call
  // as late first.
  void Await(internal::Call* call, TimePoint& due);
  bool Arrived(internal::Call* call, const TimePoint& due);
  // Late calls whose status is on its way: a call enters (CloseAfterStatus,
  // before it sets its status; it sets `due` under waiting_mu_) and leaves
  // as gRPC hands it back (StatusSent, true when its connection is to be
  // closed now, the status gone out), or the watcher closes its connection
  // at `due` first. Either closes it while the call is in flight, when its
  // peer text still names its connection.
  void CloseAfterStatus(internal::Call* call, TimePoint& due);
  bool StatusSent(internal::Call* call, const TimePoint& due);
  // The watcher thread: ends (Call::Late) the calls whose request is late,
  // and closes the connections of late calls whose status did not go out
  // in time.
  void WatchArrivals();

  // Streaming (streaming.cc).
  retry::Options RetryOptions() const;
  Status streamChangesWithRetry(Stream& stream, const Context& ctx);
  // `unreached`: as for holderOf.
  Status streamChanges(Stream& stream, const std::vector<std::string>& unreached, const Context& ctx);
  // A streamer on an instance of the stream's replicaset that holds its
  // StartFrom (set): `connected` (opened for stream.Sources[picked]) when
  // its instance does, else the first of the stream's other sources, in
  // configuration order, that does; an instance that reports no oldest
  // position holds every position. Asking stops at the first that holds it;
  // the stream's per-connection state is reset for it (useStreamer) when it
  // is not `connected`.
  // Otherwise, when every instance answered (those of stream.Sources, and
  // `unreached` is empty), the stream's OUT_OF_RANGE error naming each
  // instance with its oldest kept position (logged); when some could not be
  // asked, a kUnavailable error naming the ones that answered and the ones
  // that could not be asked. `unreached`: configured instances that may
  // belong to the replicaset but did not answer the last refresh.
  Result<std::unique_ptr<sdk::ReplicasetStreamer>> holderOf(Stream& stream,
                                                             std::unique_ptr<sdk::ReplicasetStreamer> connected,
                                                             size_t picked, const std::vector<std::string>& unreached,
                                                             const Context& ctx);
  // Connects the stream to one of its sources (its index into stream.Sources
  // goes to `picked` when set) and resets its per-connection state.
  Result<std::unique_ptr<sdk::ReplicasetStreamer>> connectStream(Stream& stream, const Context& ctx,
                                                                 size_t* picked = nullptr);
  // Resets the stream's per-connection state for a subscription on `source`.
  void useStreamer(Stream& stream, const sdk::ReplicasetStreamer& source);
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
  // The streamer of the first of `sources` that answers, trying them in
  // turn, `attempts` rounds with `pause` between rounds; its index into
  // `sources` goes to `picked`.
  Result<std::unique_ptr<sdk::ReplicasetStreamer>> connectToReplicaSet(
      const std::vector<Source>& sources, uint64_t attempts, Duration pause, const Context& ctx, size_t& picked);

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
  // The configured URIs that the last refresh could not reach, and the
  // replicaset each URI answered with when last reached.
  std::vector<std::string> unreached_;               // guarded by sources_mu_
  std::map<std::string, std::string> replicaset_of_;  // guarded by sources_mu_

  // Calls in flight: each holds the gate from its method to OnDone, and
  // the destructor closes it before it joins them. The calls admitted to run
  // hold a slot of their kind as well (a streaming call, its slots in all
  // and of its client's share), also until OnDone.
  Gate calls_;
  internal::PeerShares connection_calls_{kMaxCallsPerConnection};  // by gRPC's peer text
  Gate slots_{kStreamingSlots};
  internal::PeerShares peer_slots_{kStreamingSlotsPerPeer};
  Gate unary_{kMaxUnaryCalls};
  std::mutex calls_mu_;
  bool shut_down_ = false;                                // guarded by calls_mu_
  std::vector<std::unique_ptr<internal::Call>> retired_;  // guarded by calls_mu_
  // Ended by Shutdown; every call's work context is a child of it.
  CancelSource shutdown_;

  // The calls whose request is on its way, by the moment it is due.
  std::mutex waiting_mu_;
  std::condition_variable_any waiting_cv_;
  std::set<std::pair<TimePoint, internal::Call*>> waiting_;  // guarded by waiting_mu_
  // The late calls whose status is on its way, by the moment their
  // connection is closed all the same.
  std::set<std::pair<TimePoint, internal::Call*>> closing_;  // guarded by waiting_mu_
  // Ends the watcher; the destructor cancels it once every call is done.
  CancelSource watch_stop_;
  // Last: joined before the state it uses is destroyed.
  std::jthread watcher_;
};

}  // namespace gxr::gateway
