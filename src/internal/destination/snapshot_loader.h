#pragma once
// SnapshotLoader: the snapshot part of a start. It decides from the stored
// positions whether the destination cluster must be loaded, or wiped and
// loaded again (a rebootstrap was asked, or a load begun before did not
// finish), and loads it from the gateway's snapshots.
//
// Loads: each try loads with a pusher of its own, made for it and stopped
// before the try ends. A try that fails after rows may have been stored is
// followed by one that wipes the destination first, as a rebootstrap does;
// a load is never merged into the rows of a failed one. The gateway's
// refusals as busy (busy_gateway.h) are waited out, never counted as tries:
// one of the snapshot call is asked again by the same try, with the same
// pusher, after its wipe or marks (a busy gateway makes no second pusher
// and no second wipe); one of the source schema that a new pusher reads is
// waited out before the try changes anything. Meanwhile the status says
// "reconnecting", and the load's own status once a call is accepted. Every storage is
// marked "load begun" before the first row (a wipe marks them before its
// first truncate), and a load counts as done only when every writer stored
// all of it; a start that finds the marks of a load that a crash or a stop
// cut wipes and loads again on its own.
//
// Threads: Fetch runs on the start's thread and blocks; each snapshot call
// adds an event-loop thread, joined when the call has ended. Signature may be called
// from any thread. The channel, event loop and status board are the
// client's and outlive the loader.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "src/internal/config/config.h"
#include "src/internal/destination/busy_gateway.h"
#include "src/internal/destination/event_loop.h"
#include "src/internal/destination/gateway_channel.h"
#include "src/internal/destination/status_board.h"
#include "src/pkg/klpusher/event_pusher.h"

namespace gxr::destination {

// Makes, connects and starts a pusher governed by `ctx`, with the gateway's
// source schema.
using PusherStarter = std::function<Result<std::unique_ptr<klpusher::EventPusher>>(const Context& ctx)>;

class SnapshotLoader {
 public:
  SnapshotLoader(const config::Destination& cfg, GatewayChannel& channel, const EventLoop& loop,
                 StatusBoard& status, PusherStarter start_pusher);

  // Loads `uuids` when the stored positions (read through `pusher`) ask for
  // it, or wipes and loads them when `rebootstrap` or when a load begun
  // before did not finish for one of them; Ok when the start may stream.
  // The marks of the recorded source replicasets that `uuids` lacks (down
  // now) are read too and logged, and those replicasets are known to the
  // status board; they do not make this start load (it could not load
  // them), and a wipe keeps their marks. The status says
  // "initbootstraping" while it loads an empty destination, "rebootstraping"
  // while it wipes and loads, "reconnecting" while the gateway refuses the
  // load's calls as busy (waited out, not counted as tries). Errors: a refusal (see
  // start_decision.h), "Pusher.GetState: ...", or the last try's failure.
  gxr::Status Fetch(const Context& ctx, klpusher::EventPusher& pusher, const std::vector<std::string>& uuids,
                    bool rebootstrap);

  // The signatures of the last finished load (empty once a start began
  // another).
  std::map<std::string, uint64_t> Signature() const;

 private:
  gxr::Status load(const Context& ctx, const std::vector<std::string>& uuids, bool wipe);
  // `events` counts the events handed to the load's event loop; the first
  // of them ends a stretch of `busy` (the call was accepted). A stream
  // that ends without the closing position of each of `uuids` failed: the
  // gateway ends the call normally when the snapshot of a replicaset broke.
  gxr::Status readSnapshotStream(const Context& ctx, const std::vector<std::string>& uuids,
                                 klpusher::EventPusher& pusher, BusyGateway& busy, uint64_t* events);

  const config::Destination& cfg_;
  GatewayChannel& channel_;
  const EventLoop& loop_;
  StatusBoard& status_;
  const PusherStarter start_pusher_;

  mutable std::mutex mu_;
  std::map<std::string, uint64_t> signature_;  // guarded by mu_
};

}  // namespace gxr::destination
