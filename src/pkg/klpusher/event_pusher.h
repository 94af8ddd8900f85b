#pragma once
// EventPusher: what the destination's gateway client needs from a pusher.
//
// The client (src/internal/destination) feeds one pusher for the live stream
// and one per snapshot load. Pusher (pusher.h) is the implementation over the
// destination cluster; tests of the client replace it with a small working
// fake. Whoever makes a pusher owns it and stops it before destroying it.
//
// Thread-safety: Push and Recover are called from one event-loop thread at a
// time; GetState and Rebootstrap from the client's start thread while no
// event is being pushed; Signature from any thread; the stops from the
// owner. Push blocks while a destination queue is full (the back-pressure
// towards the gateway stream); Recover and the stops block on the network.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/pkg/klpusher/schema/space.h"
#include "src/proto/gateway.pb.h"

namespace gxr::klpusher {

// The replicated source spaces by name, as the gateway reports them.
using SourceSchema = std::map<std::string, schema::Space>;

// Where the destination cluster stands for one source replicaset.
struct SourceState {
  std::string ReplicasetUUID;
  // The position to stream from: the least one over the storages that hold
  // a record (componentwise minimum), possibly empty. nullopt when no
  // storage holds a record for the replicaset.
  std::optional<std::vector<uint64_t>> VClock;
  // A storage holds the mark of a snapshot load that never finished: the
  // replicaset cannot be streamed before the cluster is reloaded.
  bool LoadUnfinished = false;

  bool operator==(const SourceState&) const = default;
};

class EventPusher {
 public:
  virtual ~EventPusher() = default;

  // One state per UUID of `uuids`, in that order.
  virtual Result<std::vector<SourceState>> GetState(const std::vector<std::string>& uuids) = 0;
  // Routes one event to the queues of the destination replicasets. Fails when
  // the event cannot be routed (its bucket is unknown) and at once after the
  // pusher stopped; the event then stays with the caller.
  virtual Status Push(std::shared_ptr<const Event> event) = 0;
  // Re-reads the cluster and reconnects every destination replicaset (after
  // a failed Push); `schema` replaces the source schema when given.
  virtual void Recover(std::optional<SourceSchema> schema) = 0;
  // Empties every destination space and the position records.
  virtual Status Rebootstrap() = 0;
  // Per source replicaset UUID, the greatest signature over the writers.
  virtual std::map<std::string, uint64_t> Signature() const = 0;
  // Stops every writer at once (pending work is not applied).
  virtual void StopPusher() = 0;
  // Lets every writer apply what was pushed, then stops them.
  virtual void StopPusherWhenDrained() = 0;
};

}  // namespace gxr::klpusher
