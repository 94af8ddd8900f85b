#pragma once
// Client: the destination's side of the gateway service gxr.Gateway.
//
// A Client owns the gRPC channel to one gateway, the main pusher (the live
// stream's) and the main event loop that feeds it. Each start reads the
// stored positions of the destination cluster, decides between an initial
// load from snapshots, a rebootstrap (wipe and reload) or nothing, and then
// follows the live change stream for good:
//
//   Client client(root_ctx, cfg, {.pusher_factory = MakePusher});
//   GXR_RETURN_IF_ERROR(client.Connect());   // dial, schema, main pusher, event loop
//   client.StartAsync(rebootstrap);          // load if needed, then stream
//   ...
//   client.Stop();                           // ends the running start
//   client.Close();                          // also run by the destructor
//
// The live stream. Whatever ends it (the gateway's end of the call, an error
// status, a broken connection), the client asks the gateway for its source
// replicasets again and opens the stream again from the positions stored in
// the destination cluster, after the retry rule's back-off, and reports
// "reconnecting" meanwhile. A failure of any of these steps counts as a
// broken stream. A stream that delivered events earns a fresh set of
// retries; when the retries are used up the client reports a fatal "Stream
// error". An empty list of source replicasets is a failure too, at the start
// as on a reconnect. Events reach the pusher in whole source transactions
// only: the event loop keeps a transaction's events until its commit event
// and forgets an unfinished one when its stream broke (the new stream sends
// it again whole), so no destination writer ever holds half a transaction of
// a broken stream. Positions stored by the destination tell each storage what
// it already has, so a re-sent transaction is applied once.
//
// Loads: a try of a snapshot load that fails after rows may have been
// stored is followed by one that wipes the destination first, as a
// rebootstrap does; a load is never merged into the rows of a failed one.
// A load counts as done only when every writer stored all of it.
//
// Refusals: a destination cluster in which some source replicasets are
// loaded and some are not, or in which a snapshot load never finished, is
// not streamed from; the start fails with an error that asks for a
// rebootstrap. The same holds for a source replicaset that the gateway
// lists only on a reconnect and that was never loaded.
//
// Fatal conditions (the program ends through ClientOptions::fatal): the live
// stream's retries used up, a push that still fails after its retries (the
// event is never dropped), and a stream that breaks the rule of whole
// transactions.
//
// Threads: Connect runs on the caller and makes the first main pusher.
// StartAsync runs each start on a thread of its own. A start owns its main
// pusher (the one Connect made, or a new one for every later start), and
// while it follows the live stream, an event-loop thread that feeds that
// pusher; a snapshot load adds an event-loop thread and a pusher of its own
// for each try. A stream reader (on the start's thread) hands events to its
// event loop through a queue that holds at most `buffer_size` events.
//
// Hand-offs move runs of events, not single events, so that a thread is
// woken once per run: the reader keeps the events of a source transaction
// until its commit event and hands them over together (a queue's worth at
// most at a time), and an event that ends a transaction, or has none, at
// once; the event loop takes whatever waits in the queue (up to
// `buffer_size` events) without waiting for more, and gives the pusher the
// finished transactions of what it took in one PushEvents call, which hands
// each writer its share in one go. A lone event thus waits for nobody.
//
// Stop cancels the
// running start and joins it; a start ends its event loop and stops every
// writer of its pushers before it ends, dropping what they still held (the
// stored positions bring it back), so that once Stop returns nothing of that
// start commits any more. Close stops everything and joins every thread.
//
// Thread-safety: Status, Signature, StartAsync and Stop may be called from
// any thread (the control API does). Connect and Close are the owner's. The
// pusher factory and the fatal handler must outlive the client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>

#include "base/closable_queue.h"
#include "base/context.h"
#include "base/result.h"
#include "log/logger.h"
#include "src/internal/config/config.h"
#include "src/pkg/klpusher/event_pusher.h"
#include "src/proto/gateway.grpc.pb.h"

namespace gxr::destination {

// Status texts.
inline constexpr char kStatusDisconnected[] = "disconnected";
inline constexpr char kStatusConnected[] = "connected";
inline constexpr char kStatusRebootstraping[] = "rebootstraping";
inline constexpr char kStatusInitbootstraping[] = "initbootstraping";
inline constexpr char kStatusStreaming[] = "streaming";
inline constexpr char kStatusReconnecting[] = "reconnecting";

// The generated client stubs of the service.
using GatewayClient = Gateway::StubInterface;

// Makes, connects and starts a pusher for `schema` whose connects, retries
// and writers are governed by `ctx`. Errors say which step failed.
using PusherFactory = std::function<Result<std::unique_ptr<klpusher::EventPusher>>(
    const Context& ctx, klpusher::SourceSchema schema)>;

using klpusher::FatalHandler;

struct ClientOptions {
  PusherFactory pusher_factory;  // required
  FatalHandler fatal;            // null = fatal log entry, status 1
  // Each dial attempt gives up after this long; attempts follow the retry
  // rule of the configuration.
  Duration dial_timeout = std::chrono::seconds(10);
};

class Client {
 public:
  // `parent` is the program's root context: its end stops every start and
  // the event loop. `cfg` is the destination section.
  Client(const Context& parent, config::Destination cfg, ClientOptions options);
  // Close().
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials the gateway (each attempt bounded by dial_timeout, retried), reads
  // the source schema, makes the main pusher and starts the event loop.
  // Blocks; returns early with the context's error when the root context
  // ends. Errors: "grpc.Dial: ...", "Client.startPusher: ...".
  gxr::Status Connect();

  // Runs a start on a thread of its own and logs its failure ("Client.start").
  // A start that fails (a refusal, retries used up), on its own or on a
  // reconnect, leaves the status "disconnected"; a rebootstrap or another
  // start may follow.
  // While a start is recorded (running, or ended and not stopped), only logs
  // "Client already started".
  void StartAsync(bool rebootstrap);
  // Runs a start on the calling thread; returns when the start ends.
  gxr::Status Start(bool rebootstrap);
  // Cancels the recorded start and waits until it has ended, with its event
  // loop and every writer stopped; forgets it. Returns at once without one.
  // The status is left as it is.
  void Stop();
  // Stop, then stops the main pusher, ends the event loop and closes the
  // channel. Idempotent.
  gxr::Status Close();

  // One of the status texts above.
  std::string Status() const;
  // The main pusher's signatures, completed by those of the last snapshot
  // load for source replicasets the main pusher has not seen.
  std::map<std::string, uint64_t> Signature() const;

  // The unary calls, with logging. Fail with "Client not connected" before
  // Connect; cancelled when `ctx` ends.
  Result<ReplicasetResponse> GetReplicasets(const Context& ctx);
  Result<SpacesResponse> GetSchema(const Context& ctx);

 private:
  // An event of a stream, or the mark that a new stream begins. Shared:
  // the pusher hands the same event to every writer it concerns.
  struct StreamItem {
    std::shared_ptr<const Event> event;  // null for the mark
  };
  using StreamQueue = ClosableQueue<StreamItem>;

  // One start: its context, its end, and its thread for StartAsync.
  struct StartRun {
    explicit StartRun(const Context& parent) : cancel(parent) {}
    CancelSource cancel;
    Notification done;
    std::jthread thread;  // last: joined first
  };

  // One unary call of the stubs with its success logged as `logged`, the
  // answer's text under `field`.
  template <class Response, class Method>
  Result<Response> Unary(const Context& ctx, Method method, std::string_view logged,
                         std::string_view field);
  gxr::Status start(const Context& ctx, bool rebootstrap);
  // Marks `run` ended with `s`: a failure that no stop caused leaves the
  // status "disconnected".
  void ended(StartRun& run, const gxr::Status& s);
  // The source replicasets the gateway lists; an empty list is an error.
  Result<std::vector<std::string>> sourceReplicasets(const Context& ctx);
  // The pusher of a start: the one Connect made, unless a start used it
  // already; else a new one (governed by `ctx`).
  Result<std::shared_ptr<klpusher::EventPusher>> mainPusher(const Context& ctx);
  gxr::Status fetchSnapshot(const Context& ctx, klpusher::EventPusher& pusher,
                            const std::vector<std::string>& uuids, bool rebootstrap);
  gxr::Status loadSnapshots(const Context& ctx, const std::vector<std::string>& uuids,
                            bool wipe);
  // `events` counts the events handed to the load's event loop. A stream
  // that ends without the closing position of each of `uuids` failed: the
  // gateway ends the call normally when the snapshot of a replicaset broke.
  gxr::Status readSnapshotStream(const Context& ctx, const std::vector<std::string>& uuids,
                                 klpusher::EventPusher& pusher, uint64_t* events);
  // Runs the event loop of `pusher` and follows the live stream into it
  // until the start is stopped (Ok) or fails; the loop and the writers are
  // stopped when it returns.
  gxr::Status subscribe(const Context& ctx, klpusher::EventPusher& pusher,
                        std::vector<std::string> uuids);
  // The live stream and its reconnects, into `tap`.
  gxr::Status follow(const Context& ctx, klpusher::EventPusher& pusher, StreamQueue& tap,
                     std::vector<std::string> uuids);
  // Reads `call` into `queue` until the stream ends, each source
  // transaction in one PushBatch (a queue's worth at most at a time). Ok at
  // the stream's end;
  // the context's error when `ctx` ended; the stream's error otherwise.
  // `events` counts the events handed over; `seen` (if set) sees each of
  // them first, on the calling thread.
  template <class Reader>
  gxr::Status readStream(const Context& ctx, grpc::ClientContext& call, Reader& reader,
                         StreamQueue& queue, uint64_t* events,
                         const std::function<void(const Event&)>& seen = nullptr);
  // The event loop: takes what waits in `queue` (PopBatch) and pushes the
  // finished transactions of it, until the queue is closed and drained
  // (Ok), `ctx` ends (its error) or a fatal failure (that error).
  gxr::Status processEvents(const Context& ctx, klpusher::EventPusher& pusher, StreamQueue& queue);
  // Pushes `events` (whole source transactions) under the retry rule,
  // recovering the pusher after each failed try. Each event that fails gets
  // the rule's tries of its own: those before it went already.
  gxr::Status pushEvents(const Context& ctx, klpusher::EventPusher& pusher,
                         std::span<const std::shared_ptr<const Event>> events);
  Result<std::unique_ptr<klpusher::EventPusher>> startPusher(const Context& ctx);
  Result<klpusher::SourceSchema> getSourceSchema(const Context& ctx);
  gxr::Status dial();
  // The gateway's "host:port".
  std::string address() const;
  // A channel to the gateway with connections of its own.
  std::shared_ptr<grpc::Channel> newChannel() const;
  // Replaces the channel and stub with new ones (no wait for the gateway).
  void renewChannel();
  void setStatus(std::string_view status);
  void fatal(std::string_view msg, std::vector<log::Field> fields) const;
  std::shared_ptr<GatewayClient> stub() const;

  const Context parent_;
  const config::Destination cfg_;
  const ClientOptions options_;

  mutable std::mutex mu_;
  std::string status_ = kStatusDisconnected;                 // guarded by mu_
  std::map<std::string, uint64_t> snap_signature_;           // guarded by mu_
  std::unique_ptr<StartRun> start_;                          // guarded by mu_
  // Shared with the calls in flight; replaced only by Connect and Close.
  std::shared_ptr<grpc::Channel> channel_;                   // guarded by mu_
  std::shared_ptr<GatewayClient> stub_;                      // guarded by mu_
  bool closed_ = false;                                      // guarded by mu_

  // The main pusher of the current or last start (or the one Connect made,
  // `pusher_fresh_` until a start takes it); kept after its start ended for
  // Signature. Shared: Signature reads it on the control API's threads
  // while a new start replaces it.
  std::shared_ptr<klpusher::EventPusher> pusher_;  // guarded by mu_
  bool pusher_fresh_ = false;                      // guarded by mu_
};

}  // namespace gxr::destination
