#pragma once
// Client: the destination's side of the gateway service gxr.Gateway.
//
// A Client owns the gRPC channel to one gateway and runs the starts, one at
// a time, each with its own pusher and the event loops that feed it. Each
// start reads the gateway's source list and the stored positions of the
// destination cluster, decides between an initial load from snapshots, a
// rebootstrap (wipe and reload) or nothing, and then follows the live
// change stream for good:
//
//   Client client(root_ctx, cfg, {.pusher_factory = MakePusher});
//   GXR_RETURN_IF_ERROR(client.Connect());   // dial, schema, first pusher
//   client.StartAsync(rebootstrap);          // load if needed, then stream
//   ...
//   client.Stop();                           // ends the running start
//   client.Close();                          // also run by the destructor
//
// The parts of a start live beside it: the gRPC channel and unary calls
// (gateway_channel.h), the decision between streaming, loading and refusing
// (start_decision.h), the snapshot loader (snapshot_loader.h), the live
// stream and its reconnects (live_stream.h), the rule that feeds a pusher
// whole source transactions (event_loop.h) and the wait on a busy gateway
// (busy_gateway.h). The client owns them and keeps the lifecycle and the
// status.
//
// Fatal conditions (the program ends through ClientOptions::fatal): the live
// stream's retries used up, a push that still fails after its retries (the
// event is never dropped), and a stream that breaks the rule of whole
// transactions. A source replicaset that cannot be followed ends the start
// instead, with the status "disconnected" (live_stream.h): when no instance
// of it holds its position, the error asks for a rebootstrap; when its
// calls keep failing in a row, it names the failure and asks to check that
// source and start again. A load mark met while streaming makes the start
// load the destination cluster again on its own. The gateway's refusals as
// busy are waited out, never counted, by every step of a start (its source
// list, its pusher's schema, a load's calls, the live stream), with the
// status "reconnecting" meanwhile.
//
// Threads: Connect runs on the caller and makes the first pusher. StartAsync
// runs each start on a thread of its own. A start owns its main pusher (the
// one Connect made, or a new one for every later start), and while it
// follows the live stream, an event-loop thread that feeds that pusher and,
// per open call, a thread that re-reads the source list (live_stream.h); a
// snapshot load adds a pusher of its own for each try and an event-loop
// thread for each snapshot call. A stream reader (on the start's thread)
// hands events to its event loop through a queue that holds at most
// `buffer_size` events.
//
// Stop cancels the running start and joins it; a start ends its event loop
// and stops every writer of its pushers before it ends, dropping what they
// still held (the stored positions bring it back), so that once Stop returns
// nothing of that start commits any more. Cancelling a start closes the
// storage and router connections of its pushers (klpusher/pusher.h), so
// that a start held by a storage that stopped answering ends at once. Close
// stops everything and joins every thread.
//
// Thread-safety: Status, Signature, Missing, StartAsync, Restart, Stop and
// RequestStop may be called from any thread (the control API does); Status,
// Signature and Missing never wait for a control request or a storage.
// Connect and Close are the owner's. The pusher factory and the fatal handler must outlive the
// client.

#include <chrono>
#include <condition_variable>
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
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "log/logger.h"
#include "src/internal/config/config.h"
#include "src/internal/destination/event_loop.h"
#include "src/internal/destination/gateway_channel.h"
#include "src/internal/destination/live_stream.h"
#include "src/internal/destination/snapshot_loader.h"
#include "src/internal/destination/status_board.h"
#include "src/pkg/klpusher/event_pusher.h"

namespace gxr::destination {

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
  // While the live stream runs, the gateway's list of source replicasets is
  // read again this often (a source replicaset that is back is followed).
  Duration source_list_interval = std::chrono::seconds(5);
  // How long a control request waits for its turn behind another one
  // before it is refused (kUnavailable) instead of waiting for ever.
  Duration control_wait = std::chrono::seconds(5);
  // A live call that stays open this long starts the counts of failed calls
  // in a row again (live_stream.h). Longer than the gateway retries the
  // streams of one call with its default retry rule before it ends the
  // call naming a source replicaset: 5 tries 0.3 to 3 s apart, each dialing
  // an instance up to 5 rounds of at most 10 s: about 255 s at worst. A
  // source whose calls fail slower than this is retried for ever.
  Duration retry_window = std::chrono::minutes(5);
};

class Client {
 public:
  // `parent` is the program's root context: its end stops every start (and
  // its event loops) and a dial. `cfg` is the destination section.
  Client(const Context& parent, config::Destination cfg, ClientOptions options);
  // Close().
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials the gateway (each attempt bounded by dial_timeout, retried), reads
  // the source schema and makes the pusher that the first start takes.
  // Blocks; returns early with the context's error when the root context
  // ends. Errors: "grpc.Dial: ...", "Client.startPusher: ...".
  gxr::Status Connect();

  // The control requests (StartAsync, Restart, Stop) run one at a time: one
  // waits for the one before it to have answered, at most control_wait;
  // then it is refused with kUnavailable, naming the one it waited for
  // ("... try again later"), having done nothing.
  //
  // Runs a start on a thread of its own and logs its failure ("Client.start").
  // A start that fails (a refusal, retries used up), on its own or on a
  // reconnect, leaves the status "disconnected"; a rebootstrap or another
  // start may follow, with or without a Stop first. Refused while a start
  // runs (kFailedPrecondition, naming what to send instead) and after Close
  // (kUnavailable).
  gxr::Status StartAsync(bool rebootstrap);
  // Stop, then StartAsync(rebootstrap). Refused, with nothing stopped, after
  // Close and while a rebootstrap asked before still loads the destination
  // cluster (kFailedPrecondition): a rebootstrap that was started is carried
  // out unless a Stop ends it.
  gxr::Status Restart(bool rebootstrap);
  // Runs a start on the calling thread; returns when the start ends.
  gxr::Status Start(bool rebootstrap);
  // Cancels the recorded start and waits until it has ended, with its event
  // loop and every writer stopped; forgets it. Returns at once without one;
  // a Stop that comes while another runs returns after it. The status is
  // left as it is.
  void Stop();
  // Stop as the control API asks for it: refused (kUnavailable) when its
  // turn does not come within control_wait.
  gxr::Status RequestStop();
  // Stop, then stops the pusher Connect made if no start took it, and
  // closes the channel. Idempotent.
  gxr::Status Close();

  // One of the status texts of status_board.h.
  std::string Status() const;
  // The main pusher's signatures, completed by those of the last snapshot
  // load for source replicasets the main pusher has not seen.
  std::map<std::string, uint64_t> Signature() const;
  // While the live stream runs: the known source replicasets (listed by the
  // gateway since the start, or recorded in the destination cluster) that it
  // does not follow now (sorted); else empty.
  std::vector<std::string> Missing() const;

 private:
  // One start: its context, its end, and its thread for StartAsync.
  struct StartRun {
    StartRun(const Context& parent, bool rebootstrap) : cancel(parent), loading(rebootstrap) {}
    CancelSource cancel;
    // Ends the context of the pusher Connect made when this start, which
    // took that pusher, is cancelled (start thread only).
    std::unique_ptr<Context::CancelCallback> stop_connect_pusher;
    Notification done;
    // A rebootstrap whose wipe and load have not ended yet.
    bool loading;         // guarded by Client::mu_
    std::jthread thread;  // last: joined first
  };

  // The turn of one control request; given back when destroyed.
  class ControlTurn {
   public:
    explicit ControlTurn(Client& client) : client_(&client) {}
    ControlTurn(ControlTurn&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}
    ControlTurn& operator=(ControlTurn&&) = delete;
    ~ControlTurn();

   private:
    Client* client_;
  };
  // The turn for the control request `what` ("a stop"): waits for it at
  // most `wait` (for ever without), then refuses.
  Result<ControlTurn> controlTurn(std::string_view what, std::optional<Duration> wait);
  // Holding the turn: StartAsync and Stop.
  gxr::Status startAsync(bool rebootstrap);
  void stop();
  // Records a new start unless one runs; forgets one that ended on its own.
  Result<StartRun*> record(bool rebootstrap);
  gxr::Status start(StartRun& run, bool rebootstrap);
  // Marks `run` ended with `s`: a failure that no stop caused leaves the
  // status "disconnected".
  void ended(StartRun& run, const gxr::Status& s);
  // The pusher of a start: the one Connect made, unless a start used it
  // already; else a new one (governed by the start's context).
  Result<std::shared_ptr<klpusher::EventPusher>> mainPusher(StartRun& run);
  Result<std::unique_ptr<klpusher::EventPusher>> startPusher(const Context& ctx);

  const Context parent_;
  const config::Destination cfg_;
  const ClientOptions options_;
  const FatalHandler fatal_;

  StatusBoard status_;
  GatewayChannel channel_;
  const EventLoop loop_;
  SnapshotLoader loader_;
  LiveStream live_;

  // Ends the context of the pusher Connect made (a child of parent_).
  CancelSource connect_cancel_;

  // The control turn, held by each control request from its beginning to
  // its answer (ControlTurn). turn_mu_ is taken before mu_, and never
  // held while a request runs.
  std::mutex turn_mu_;
  std::condition_variable_any turn_cv_;  // the turn was given back (turn_mu_)
  bool turn_taken_ = false;              // guarded by turn_mu_
  std::string turn_holder_;              // guarded by turn_mu_: the request holding it
  mutable std::mutex mu_;
  std::unique_ptr<StartRun> start_;                          // guarded by mu_
  bool closed_ = false;                                      // guarded by mu_

  // The main pusher of the current or last start (or the one Connect made,
  // `pusher_fresh_` until a start takes it); kept after its start ended for
  // Signature. Shared: Signature reads it on the control API's threads
  // while a new start replaces it.
  std::shared_ptr<klpusher::EventPusher> pusher_;  // guarded by mu_
  bool pusher_fresh_ = false;                      // guarded by mu_
};

}  // namespace gxr::destination
