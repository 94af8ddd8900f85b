#pragma once
// Stream: the state of one requested replicaset within one GetEvents or
// GetSnapshots call, and the output messages that its call sends.
//
// A stream task fills the call's output queue; the call's output loop is its
// only consumer and the only writer of the call's gRPC stream. One output
// message carries one whole source transaction (or one row that stands
// alone), so events of other streams never land inside a transaction.
//
// Ownership and threads: a Stream is owned by its call and read and written
// only by its own stream task (the output loop never touches it); the queue
// is owned by the call and outlives every stream task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/sync_stream.h>

#include "base/closable_queue.h"
#include "sdk/event.h"
#include "sdk/schema.h"
#include "src/internal/gateway/metrics/metrics.h"
#include "src/internal/gateway/source.h"
#include "src/proto/gateway.pb.h"

namespace gxr::gateway {

// What the output loop sends: the events of one unit, in order.
struct outputMessage {
  std::vector<::gxr::Event> events;
};

// A call's gRPC stream that can take the events written to it, so that it
// keeps them until gRPC has sent them without copying them.
class EventStream : public grpc::ServerWriterInterface<::gxr::Event> {
 public:
  // Like Write, but takes `event`.
  virtual bool WriteOwned(::gxr::Event&& event, grpc::WriteOptions options) = 0;
};

// Capacity of a call's output queue, in messages.
inline constexpr size_t kOutputQueueCapacity = 1024;
using OutputQueue = ClosableQueue<outputMessage>;

// The open source transaction of a stream.
struct Transaction {
  bool open = false;
  uint64_t tsn = 0;
  // Its events so far, in arrival order; grows with the transaction.
  std::vector<::gxr::Event> events;
  // The position after its last row so far.
  sdk::VClock vclock;
};

struct Stream {
  Stream(std::string replicaset_uuid, OutputQueue& output)
      : ReplicaSetUUID(std::move(replicaset_uuid)), outputBuffer(output) {}

  std::vector<Source> Sources;
  std::string ReplicaSetUUID;
  // Sum of the vclock of the last row processed; 0 before the first row.
  // Kept across reconnections within the call.
  uint64_t Signature = 0;
  // Where a broken subscription starts again: the receiver's vclock, then
  // the vclock of the last event this stream queued into the output queue
  // (NOPs included). Unset in snapshot streams.
  std::optional<sdk::VClock> StartFrom;

  // Set while the stream's streamer flushes its applier after each batch of
  // rows: finished units then wait in `pending` and go to the output queue
  // together at the batch's end (one lock and at most one wake-up of the
  // output loop per batch). Unset, each unit is queued at once.
  bool batched = false;
  // Whole units of the current batch, in order, and the vclock of the last
  // event among them; StartFrom moves there once they are queued.
  std::vector<outputMessage> pending;
  sdk::VClock pendingFrom;

  // Reset at every connection to a source.
  Transaction tx;
  // Set by a row of `_cdc_state` up to the end of its transaction.
  bool skip = false;
  // The schema of the instance this stream reads from (set at every
  // connection); rows are resolved against it.
  std::shared_ptr<const sdk::Schema> schema;

  OutputQueue& outputBuffer;
  // gxr_gateway_read_total of this stream's rows.
  metrics::CounterCache read_total{metrics::M().ReadTotal};
};

}  // namespace gxr::gateway
