#pragma once
// What a start does with the positions stored in the destination cluster:
// stream from them, load the snapshots first, or refuse. Pure functions of
// the stored states.
//
// Refusals: a destination cluster in which some source replicasets are
// loaded and some are not, or in which a snapshot load never finished, is
// not streamed from; the error asks for a rebootstrap. The same holds for a
// source replicaset that the gateway lists only on a reconnect and that was
// never loaded.

#include <span>
#include <string>

#include "base/result.h"
#include "src/pkg/klpusher/event_pusher.h"
#include "src/proto/gateway.pb.h"

namespace gxr::destination {

enum class StartPlan {
  kStream,       // every source replicaset is loaded
  kInitialLoad,  // none is: load the snapshots, then stream
};

// The plan of an ordinary start (no rebootstrap asked) over `states`, or the
// refusal.
Result<StartPlan> DecideStart(std::span<const klpusher::SourceState> states);

// The live stream's request from `states`: each source replicaset from its
// stored position. Refuses a replicaset that is not loaded.
Result<State> LiveRequest(std::span<const klpusher::SourceState> states);

// The refusal of a source replicaset whose snapshot load never finished.
Error LoadUnfinished(const std::string& uuid);

}  // namespace gxr::destination
