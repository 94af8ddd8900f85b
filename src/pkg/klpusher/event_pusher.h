#pragma once
// EventPusher: what the destination's gateway client needs from a pusher.
//
// The client (src/internal/destination) feeds one pusher for the live stream
// and one per snapshot load. Pusher (pusher.h) is the implementation over the
// destination cluster; tests of the client replace it with a small working
// fake. Whoever makes a pusher owns it and stops it before destroying it.
//
// Thread-safety: Push, PushEvents and Recover are called from one event-loop
// thread at a time; GetState, RecordedSources and Rebootstrap from the
// client's start thread while no event is being pushed; Signature from any thread; the stops from the
// owner. Push blocks while a destination queue is full (the back-pressure
// towards the gateway stream); Recover and the stops block on the network.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/logger.h"
#include "src/pkg/klpusher/schema/space.h"
#include "src/pkg/klpusher/writer/writer.h"
#include "src/proto/gateway.pb.h"

namespace gxr::klpusher {

// The replicated source spaces by name, as the gateway reports them.
using SourceSchema = std::map<std::string, schema::Space>;

// Where the destination cluster stands for one source replicaset. As the
// pusher reports it: VClock is the position to stream from, the least one
// over the storages that hold a record (componentwise minimum), nullopt when
// no storage holds one; LoadUnfinished when a storage holds the mark of a
// snapshot load or a wipe that never finished (VClock is then no position
// to stream from).
using SourceState = writer::State;

// Ends the program after a failure it cannot repair: logs `msg` with
// `fields` at fatal level. The programs end the process with status 1; a
// test's handler may return, and the caller then stops the work that failed.
using FatalHandler = std::function<void(std::string_view msg, std::vector<log::Field> fields)>;

// The default FatalHandler: a fatal entry in the process log, status 1.
void DefaultFatal(std::string_view msg, std::vector<log::Field> fields);

class EventPusher {
 public:
  virtual ~EventPusher() = default;

  // One state per UUID of `uuids`, in that order.
  virtual Result<std::vector<SourceState>> GetState(const std::vector<std::string>& uuids) = 0;
  // The source replicasets that some storage holds a record of (a position
  // or a load mark), sorted: those the destination cluster knows, listed by
  // the gateway or not. The reserved empty UUID is left out.
  virtual Result<std::vector<std::string>> RecordedSources() = 0;
  // Routes one event to the queues of the destination replicasets. Fails when
  // the event cannot be routed (its bucket is unknown) and at once after the
  // pusher stopped; the event then stays with the caller.
  virtual Status Push(std::shared_ptr<const Event> event) = 0;
  // Routes `events` in order, as Push would one by one, and hands each
  // destination queue its share at once. Sets `*pushed` to the number of
  // leading events routed; on a failure the event at that index could not
  // be routed (those before it are queued), so the caller resumes with it.
  // The default pushes them one by one.
  virtual Status PushEvents(std::span<const std::shared_ptr<const Event>> events, size_t* pushed);
  // Re-reads the cluster and reconnects every destination replicaset (after
  // a failed Push); `schema` replaces the source schema when given.
  virtual void Recover(std::optional<SourceSchema> schema) = 0;
  // Wipes the destination cluster as one marked step: every storage is
  // marked for a load of `uuids` (and of every source replicaset it holds a
  // position of) before the first space is emptied, and the marks outlive
  // the wipe, so that a wipe cut by a crash or refused by a storage leaves
  // no position to stream from (GetState reports the load unfinished).
  virtual Status Rebootstrap(const std::vector<std::string>& uuids) = 0;
  // Marks a snapshot load of `uuids` begun on every storage before any row
  // of it is pushed, so that a load that does not finish on some storage
  // is seen as unfinished there, also when the others finished it.
  virtual Status MarkLoadStarted(const std::vector<std::string>& uuids) = 0;
  // Per source replicaset UUID, the greatest signature over the writers.
  virtual std::map<std::string, uint64_t> Signature() const = 0;
  // Stops every writer at once (pending work is not applied).
  virtual void StopPusher() = 0;
  // Lets every writer apply what was pushed, then stops them. Fails when a
  // writer could not apply all of it (its storage then holds an older
  // position than what was pushed).
  virtual Status StopPusherWhenDrained() = 0;
};

}  // namespace gxr::klpusher
