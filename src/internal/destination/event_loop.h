#pragma once
// The path of a stream's events from the gateway to a pusher: a reader that
// hands them to a queue (ReadStream, on the thread that reads the call) and
// an event loop that takes them from it and pushes whole source
// transactions (EventLoop::Run, on a thread of its own).
//
// Hand-offs move runs of events, not single events, so that a thread is
// woken once per run: the reader keeps the events of a source transaction
// until its commit event and hands them over together (a queue's worth at
// most at a time), and an event that ends a transaction, or has none, at
// once; the event loop takes whatever waits in the queue (up to its
// capacity) without waiting for more, and gives the pusher the finished
// transactions of what it took in one PushEvents call, which hands each
// writer its share in one go. A lone event thus waits for nobody.
//
// Whole transactions: the event loop keeps a transaction's events until its
// commit event and forgets an unfinished one at the mark of a new stream
// (the new stream sends it again whole), so no writer ever holds half a
// transaction of a broken stream. A transaction that ends without its
// commit event otherwise is fatal.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "base/closable_queue.h"
#include "base/context.h"
#include "base/result.h"
#include "src/internal/retry/retry.h"
#include "src/pkg/klpusher/event_pusher.h"
#include "src/proto/gateway.pb.h"

namespace gxr::destination {

// An event of a stream, or the mark that a new stream begins. Shared: the
// pusher hands the same event to every writer it concerns.
struct StreamItem {
  std::shared_ptr<const Event> event;  // null for the mark
};
using StreamQueue = ClosableQueue<StreamItem>;

// Reads `call` into `queue` until the stream ends, each source transaction
// in one PushBatch (a queue's worth at most at a time). Ok at the stream's
// end; the context's error when `ctx` ended; the stream's error otherwise,
// with its gRPC code, carrying the source replicaset that the gateway names
// in the call's trailing metadata (kReplicasetMetadataKey) as a
// ReplicasetFailure (src/proto/grpc_status.h).
// `events` counts the events handed over; `seen` (if set) sees each of them
// first, on the calling thread. Blocks; a queue closed by its loop ends the
// call.
gxr::Status ReadStream(const Context& ctx, grpc::ClientContext& call,
                       grpc::ClientReaderInterface<Event>& reader, StreamQueue& queue, uint64_t* events,
                       const std::function<void(const Event&)>& seen = nullptr);

class EventLoop {
 public:
  // The source schema a pusher recovers with after a failed push. A busy
  // gateway's refusal of the read is waited out (BusyGateway, the waits
  // under the push's context) and costs the push none of its tries.
  using SchemaSource = std::function<Result<klpusher::SourceSchema>()>;

  // `retry` governs the pushes; `fatal` (required) ends the program.
  EventLoop(retry::Options retry, SchemaSource schema, klpusher::FatalHandler fatal);

  // Takes what waits in `queue` (PopBatch) and pushes the finished
  // transactions of it into `pusher`, until the queue is closed and drained
  // (Ok), `ctx` ends (its error) or a fatal failure (that error). Blocks;
  // may run on several threads at once, each with its own queue and pusher.
  gxr::Status Run(const Context& ctx, klpusher::EventPusher& pusher, StreamQueue& queue) const;

 private:
  // Pushes `events` (whole source transactions) under the retry rule,
  // recovering the pusher after each failed try. Each event that fails gets
  // the rule's tries of its own: those before it went already.
  gxr::Status push(const Context& ctx, klpusher::EventPusher& pusher,
                   std::span<const std::shared_ptr<const Event>> events) const;

  const retry::Options retry_;
  const SchemaSource schema_;
  const klpusher::FatalHandler fatal_;
};

}  // namespace gxr::destination
