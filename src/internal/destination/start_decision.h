#pragma once
// What a start does with the positions stored in the destination cluster:
// stream from them, load the snapshots first, or refuse. Pure functions of
// the stored states.
//
// Loads this program began: a load (or a wipe before one) marks every
// storage before it changes anything, and the snapshots' closing positions
// replace the marks. A cluster where any storage holds such a mark is never
// streamed from: a start that finds one wipes the destination and loads it
// again, as a failed try of a load does.
//
// Refusals: a destination cluster in which some source replicasets are
// loaded and some were never recorded by any storage (no mark either: this
// program did not begin their load) is not streamed from; the error asks
// for a rebootstrap. The same holds for a source replicaset that the
// gateway lists only on a reconnect and that was never loaded. A load mark
// that appears while streaming (a source replicaset that was down during a
// wipe or a load, listed again) makes the start load again, as a start that
// finds it does.

#include <span>
#include <string>

#include "base/result.h"
#include "src/pkg/klpusher/event_pusher.h"
#include "src/proto/gateway.pb.h"

namespace gxr::destination {

enum class StartPlan {
  kStream,       // every source replicaset is loaded
  kInitialLoad,  // none is: load the snapshots, then stream
  kReload,       // a load that was begun did not finish: wipe, load, then stream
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
