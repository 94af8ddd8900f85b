#pragma once
// Consumer: one replication connection that runs one request at a time.
//
// A request (FETCH_SNAPSHOT, JOIN or SUBSCRIBE) is sent and its first reply
// read on the caller's thread; the call then returns the vclock of that
// reply, and a reader task owned by the consumer hands every following row
// to the caller's PacketHandler (rows that arrived together as one batch),
// ending with one last packet: an empty one
// after the end mark(s) of a snapshot or join, or one carrying the error
// that ended the request. A subscription has no normal end: it ends with an
// error (end of stream, I/O deadline, closed stream, cancellation).
//
// The driver (replica.h) uses consumers through these interfaces; tests may
// replace them.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "log/kv.h"
#include "replica/packet.h"
#include "replica/vclock.h"

namespace gxr::replica {

// Receives the packets of one request, one at a time, on the consumer's
// reader task. `ctx` ends when the request's context ends or the request is
// cancelled; a handler that blocks must give up then, so that the reader can
// finish the request. The packet is the handler's own.
class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  virtual void Handle(const Context& ctx, Packet packet) = 0;
  // Rows that were read together (from one buffer of the connection), in
  // order; the handler takes them all (`packets` is left empty). The reader
  // hands rows this way instead of one by one whenever several are ready.
  // The default hands them to Handle one at a time.
  virtual void HandleBatch(const Context& ctx, std::vector<Packet>& packets) {
    for (Packet& p : packets) Handle(ctx, std::move(p));
    packets.clear();
  }
};

// Adapts a function to PacketHandler.
class PacketHandleFunc final : public PacketHandler {
 public:
  explicit PacketHandleFunc(std::function<void(const Context&, Packet)> fn) : fn_(std::move(fn)) {}
  void Handle(const Context& ctx, Packet packet) override { fn_(ctx, std::move(packet)); }

 private:
  std::function<void(const Context&, Packet)> fn_;
};

struct SubscribeOpts {
  std::string InstanceUUID;    // the UUID this replica subscribes as
  std::string ReplicasetUUID;  // the source replicaset
  replica::Vclock Vclock;      // position to subscribe from (at least component 0)
  bool Anon = false;           // subscribe as an anonymous replica
  log::KvLogger Logger;        // debug lines of the acknowledgement task; default: none
  Duration ReplicationTimeout{};  // acknowledgement period; zero means 1 s
};

class Consumer {
 public:
  virtual ~Consumer() = default;

  // Cancels the running request, if any, and waits until its reader task
  // has ended (its last packet handed over or given up). Thread-safe.
  virtual void Cancel() = 0;

  // Each request below blocks while it writes the request and reads the
  // first reply, then returns that reply's vclock and goes on in the
  // background. A second request while one runs fails with "concurrent
  // requests are not supported"; one whose predecessor is being cancelled
  // waits for it. `handler` must stay valid until the request has ended:
  // call Cancel() (or destroy the consumer) before destroying it.

  // FETCH_SNAPSHOT: the rows of a snapshot up to its end mark.
  virtual Result<Vclock> FetchSnapshot(const Context& ctx, PacketHandler& handler) = 0;
  // JOIN as `uuid`: the rows up to the second end mark.
  virtual Result<Vclock> Join(const Context& ctx, PacketHandler& handler, std::string_view uuid) = 0;
  // SUBSCRIBE: returns the source's vclock and streams rows until an error;
  // acknowledges the received vclock every opts.ReplicationTimeout and at
  // once after each heartbeat of the source.
  virtual Result<Vclock> Subscribe(const Context& ctx, PacketHandler& handler,
                                   const SubscribeOpts& opts) = 0;
};

class ConsumerFactory {
 public:
  virtual ~ConsumerFactory() = default;
  // A consumer on a newly dialed connection. `ctx` interrupts the dial.
  virtual Result<std::unique_ptr<Consumer>> Create(const Context& ctx) = 0;
};

}  // namespace gxr::replica
