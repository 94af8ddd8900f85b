#pragma once
// KLNode: one source instance of a replicaset streamer, and the building of
// change events from the replica driver's records.
//
// A node owns the instance's connector connection (used for the UUID reads
// at start and for its schema, loaded once when it connected), the consumer
// factory of its replication connection and the replica driver on top of
// it. The streamer (streamer.h) makes nodes and is their only user.
//
// Thread-safety: convertRecord is const and may run on any thread.
// subscribe runs one at a time (the driver serves one call at a time).
// Closing the factory or the connection from another thread is safe and
// ends a running subscribe.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/shared_string.h"
#include "connector/connection.h"
#include "connector/schema.h"
#include "log/kv.h"
#include "replica/bxp_consumer_factory.h"
#include "replica/record.h"
#include "replica/replica.h"
#include "sdk/applier.h"
#include "sdk/event.h"

namespace gxr::sdk {

// A subscription that the source refused because the requested position is
// no longer in its write-ahead log. Its text is that of the refusal it
// replaces; the refusal itself is not kept.
class XLogGapError final : public ErrorDetail {
 public:
  explicit XLogGapError(std::string message) : message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};
// An Error carrying an XLogGapError with `message` as its text.
gxr::Error NewXLogGapError(std::string message);

// The vclock reached by a streaming call and the error that ended it.
struct SubscribeResult {
  sdk::VClock VClock;
  gxr::Status Status;
};

struct KLNode {
  SharedString InstanceUUID;  // the source instance
  std::string ReplicaUUID;   // the UUID its replica uses towards it
  std::string IsMaster;      // never set
  // Declared in this order so that the driver goes before the factory it
  // uses, and both before the connection.
  std::unique_ptr<korvel::Connection> Connection;
  std::unique_ptr<replica::BxpConsumerFactory> BxpConsumerFactory;
  std::unique_ptr<replica::Replica> Replica;
  // The schema the connector connection loaded when it connected; shared
  // read-only with every event built here (their space schemas point into
  // it).
  std::shared_ptr<const korvel::Schema> Schema;
  std::string host;       // the instance's address
  log::KvLogger logger;   // with "replicaset_uuid" and "instance_uuid"

  // Builds the change event of one record (never fails): LSN, transaction
  // number and commit flag from the header, the WAL time to the
  // nanosecond, the type by request code ("INSERT", "REPLACE", "UPDATE",
  // "DELETE", "UPSERT", "UNKNOWN" for a no-op row, empty for control rows),
  // the request's space, key, tuples and operations, and the space's name
  // and fields from the schema. Rows of other kinds log "got record with
  // unsupported code"; a space the schema lacks logs "cant find schema for
  // space". The record's byte lists are moved into the event.
  CDCEvent convertRecord(replica::Record record) const;

  // Follows the change stream from `vclock` through the driver, handing each
  // row's event to `applier`. A refusal whose text contains "xloggap" (in
  // any case) comes back as an XLogGapError. Blocks until the subscription
  // ends (always with an error).
  SubscribeResult subscribe(const Context& ctx, const sdk::VClock& vclock,
                            ReplicasetApplier& applier) const;

  // Fetches a snapshot through the driver; every row's event has IsSnap set.
  SubscribeResult fetchSnapshot(const Context& ctx, ReplicasetApplier& applier) const;

  // Marks the factory closed (closing the replication connection, which
  // ends a running call) and closes the connector connection for good at
  // once: requests still in flight fail instead of being waited for, so a
  // silent instance cannot hold the close up. Returns the close's error.
  Status close();
};

}  // namespace gxr::sdk
