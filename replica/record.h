#pragma once
// Record: one replicated row ready for the caller's Applier.
//
// The driver (replica.h) completes the transaction fields of the header:
// every record has `Tsn` set to its transaction's first LSN (`TsnExist`
// true), and a row that came without a transaction number is a transaction
// of its own and carries the commit bit. `Vclock` is the running vclock
// after this row, the record's own copy, which the applier may keep.
//
// Thread-safety: plain values; an Applier is called on the task that asked
// the driver for rows.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "base/shared_string.h"
#include "replica/header.h"
#include "replica/requests/request.h"
#include "replica/vclock.h"

namespace gxr::replica {

struct Record {
  replica::Header Header;
  std::unique_ptr<requests::Request> Request;  // the decoded row
  replica::Vclock Vclock;                      // running vclock after the row
  SharedString ReplicaUUID;                    // this replica's UUID towards the source
  SharedString ReplicasetUUID;                 // the source replicaset
  std::chrono::system_clock::time_point Timestamp;  // when the driver took the row

  // "Record{Header: ..., Request: ..., Vclock: [0 10 0 7], ReplicaUUID: ...,
  // ReplicasetUUID: ..., Timestamp: 2024-05-01 10:00:00.5 +0000 UTC}" with
  // the parts present (debug logs).
  std::string String() const;
};

// Receives the records of a snapshot or a subscription, in stream order, on
// the caller's own task. An error ends the stream and is returned to the
// caller as it is.
class Applier {
 public:
  virtual ~Applier() = default;
  virtual Status Apply(const Context& ctx, Record record) = 0;
  // Called after the last record of each batch (records that were read
  // together) and once more before the driver's call returns, also after an
  // error: an applier may hold what it made of the records until then. An
  // error ends the stream like one of Apply. The default does nothing.
  virtual Status Flush(const Context& /*ctx*/) { return OkStatus(); }
};

// Adapts a function to Applier.
class ApplyFunc final : public Applier {
 public:
  explicit ApplyFunc(std::function<Status(const Context&, Record)> fn) : fn_(std::move(fn)) {}
  Status Apply(const Context& ctx, Record record) override { return fn_(ctx, std::move(record)); }

 private:
  std::function<Status(const Context&, Record)> fn_;
};

// "2006-01-02 15:04:05.999999999 +0000 UTC" (fraction without trailing
// zeros, left out when zero).
std::string TimeString(std::chrono::system_clock::time_point t);

}  // namespace gxr::replica
