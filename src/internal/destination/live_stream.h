#pragma once
// LiveStream: the live part of a start. It follows the gateway's change
// stream into a pusher through an event loop, and opens the stream again
// whatever ends it.
//
// Whatever ends the stream (the gateway's end of the call, an error status,
// a broken connection), it asks the gateway for its source replicasets
// again and opens the stream again from the positions stored in the
// destination cluster, after the retry rule's back-off, and reports
// "reconnecting" meanwhile. A failure of any of these steps counts as a
// broken stream. A stream that delivered events earns a fresh set of
// retries; when the retries are used up it reports a fatal "Stream error".
// An empty list of source replicasets is a failure too.
//
// "In a row": a call that stays open `retry_window` (longer than the
// gateway retries the streams of a call before it gives up on one) starts
// every count of the source replicasets it follows again, and the count of
// unnamed failures: a source that fails now and then, weeks apart, and
// writes nothing in between, is never given up.
//
// What is not a failure of the stream:
//  - The gateway's refusal of a call because it serves as many as it may
//    (RESOURCE_EXHAUSTED, busy_gateway.h): waited out with the back-off,
//    never counted, logged once per stretch; the status says
//    "reconnecting" until a call is accepted again (it delivers an event,
//    or is still open at the next read of the source list).
//  - A call that one source replicaset ended (the gateway names it in the
//    trailing metadata): counted for that replicaset only, as the calls in
//    a row that it ended without an event of its own (events of the others
//    do not reset it). When it reaches the retry attempts the start ends:
//    that source replicaset cannot be followed, and the error log and the
//    error say so, name the last failure, and ask to check that source and
//    send POST /api/v1/start once it is fixed. When no instance of the
//    source holds the position asked for (OUT_OF_RANGE), the start ends at
//    once, and the log and the error say that a rebootstrap is needed. No
//    call is opened again for it; the program stays up.
//  - A source replicaset that the call would follow and whose record in the
//    destination cluster is the mark of a snapshot load that did not finish
//    (a wipe or a load made while it was down, cut, or refused): Run ends
//    with LiveEnd::kReload, and the start loads the destination again.
//
// The source list is kept current while the stream is healthy: the gateway
// lists only the source replicasets that answer it, so one that was down at
// the start or at a reconnect is missing from the call. Every
// `list_interval` the list is read again; when it holds a source replicaset
// that the call does not follow, the call is ended and opened again at once
// with the new list (no failure is counted). The event loop drops the
// unfinished transaction at the new stream's mark, and each source
// replicaset resumes from its stored position. The status board lists the
// known source replicasets that the call does not follow: those listed by
// the gateway since the start, and those that the destination cluster holds
// a record of (read with the stored positions whenever a call opens; a
// failed read keeps the set known so far). Positions stored by the
// destination tell each storage what it already has, so a re-sent
// transaction is applied once.
//
// Threads: Run blocks on the start's thread, which reads the stream, and
// runs the event loop on a thread of its own, joined before Run returns;
// each open call has a thread that reads the source list and sees the call
// outlast the retry window, joined when the call ends.
// The channel, event loop and status board are the client's and outlive it.

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "src/internal/config/config.h"
#include "src/internal/destination/event_loop.h"
#include "src/internal/destination/gateway_channel.h"
#include "src/internal/destination/status_board.h"
#include "src/pkg/klpusher/event_pusher.h"

namespace gxr::destination {

// How a live stream ended without an error.
enum class LiveEnd {
  kStopped,  // its context ended
  kReload,   // a followed source replicaset holds a load mark: load again
};

class LiveStream {
 public:
  // `list_interval`: how often the source list is read while a call is
  // open; `retry_window`: how long a call stays open before the failures
  // before it no longer count.
  LiveStream(const config::Destination& cfg, GatewayChannel& channel, const EventLoop& loop,
             StatusBoard& status, klpusher::FatalHandler fatal, Duration list_interval, Duration retry_window);

  // Runs the event loop of `pusher` and follows the live stream of `uuids`
  // into it until `ctx` ends (kStopped), a load mark is met (kReload), or
  // the stream fails for good (an error: a refusal, a source replicaset
  // that cannot be followed, or the retries used up: then also fatal). The
  // loop and the writers are stopped when it returns: what they still held
  // is dropped, not applied.
  Result<LiveEnd> Run(const Context& ctx, klpusher::EventPusher& pusher, std::vector<std::string> uuids);

 private:
  // The live stream and its reconnects, into `tap`.
  Result<LiveEnd> follow(const Context& ctx, klpusher::EventPusher& pusher, StreamQueue& tap,
                         std::vector<std::string> uuids);
  // Until `call` ends: reads the source list every list_interval_, calling
  // `open_a_while` after the first wait (the call was not refused), and
  // calls `outlasted` once the call has been open retry_window_. When the
  // list holds one that `followed` lacks, ends `call` and returns true.
  bool watchCall(CancelSource& call, const std::vector<std::string>& followed,
                 const std::function<void()>& open_a_while, const std::function<void()>& outlasted);
  // Logs and makes the error that ends the start because source
  // replicaset `uuid` (empty: unnamed) cannot be followed, for `why`: with
  // the advice to rebootstrap when `position_gone` (no instance holds its
  // position), else to check the source and start again.
  static Error cannotFollow(const std::string& uuid, const Error& why, bool position_gone);

  const config::Destination& cfg_;
  GatewayChannel& channel_;
  const EventLoop& loop_;
  StatusBoard& status_;
  const klpusher::FatalHandler fatal_;
  const Duration list_interval_;
  const Duration retry_window_;
};

}  // namespace gxr::destination
