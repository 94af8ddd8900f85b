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
// An empty list of source replicasets is a failure too. Positions stored by
// the destination tell each storage what it already has, so a re-sent
// transaction is applied once.
//
// Threads: Run blocks on the start's thread, which reads the stream, and
// runs the event loop on a thread of its own, joined before Run returns.
// The channel, event loop and status board are the client's and outlive it.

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

class LiveStream {
 public:
  LiveStream(const config::Destination& cfg, GatewayChannel& channel, const EventLoop& loop,
             StatusBoard& status, klpusher::FatalHandler fatal);

  // Runs the event loop of `pusher` and follows the live stream of `uuids`
  // into it until `ctx` ends (Ok) or the stream fails for good (a refusal,
  // or the retries used up: then also fatal). The loop and the writers are
  // stopped when it returns: what they still held is dropped, not applied.
  gxr::Status Run(const Context& ctx, klpusher::EventPusher& pusher, std::vector<std::string> uuids);

 private:
  // The live stream and its reconnects, into `tap`.
  gxr::Status follow(const Context& ctx, klpusher::EventPusher& pusher, StreamQueue& tap,
                     std::vector<std::string> uuids);

  const config::Destination& cfg_;
  GatewayChannel& channel_;
  const EventLoop& loop_;
  StatusBoard& status_;
  const klpusher::FatalHandler fatal_;
};

}  // namespace gxr::destination
