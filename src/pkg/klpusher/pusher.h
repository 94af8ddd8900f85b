#pragma once
// Pusher: routes the gateway's change events into the destination cluster.
//
// A pusher connects to the configured skein routers, learns from one of them
// which destination replicaset owns each bucket and where each replicaset's
// master listens (cluster_info.h), connects to every master storage, checks
// there that every replicated source space exists with the same fields, and
// runs one writer per destination replicaset behind a queue of
// `buffer_size` events:
//
//   auto p = Pusher::NewPusher(ctx, source_schema);
//   p->SetUser(u).SetPass(pw).SetSslOpts(ssl).SetBufferSize(1024).SetWriterOptions(opts);
//   GXR_RETURN_IF_ERROR(p->ConnectRouters(hosts));
//   GXR_RETURN_IF_ERROR(p->StartPusher());
//   p->PushEvents(events, &pushed);   // whole transactions, in stream order
//
// Routing: INSERT, REPLACE and UPSERT go to the queue of the replicaset that
// owns the event's bucket; NOP, UPDATE, DELETE, TRUNCATE and VCLOCK to every
// queue. A source transaction whose rows went to several replicasets commits
// on each: when its commit event goes to one of them, every other one that
// received part of it gets a commit marker (a NOP with the transaction's
// replicaset, TSN, IsCommit and final vclock). PushEvents routes a run of
// events in one pass (internal/router.h) and hands each writer its share
// with one PushBatch: its queue's lock is taken, and its worker woken, once
// per run rather than once per event.
//
// Positions: a replicaset that receives no part of a source transaction
// gets the transaction's position as a NOP outside transactions, which its
// writer coalesces (stored at most once a second), so every storage's
// position keeps moving; within one run of events only the last position
// per source replicaset is sent. GetState reports, per source replicaset,
// the least position over the storages that hold a record (componentwise
// minimum), so a storage whose writer was behind loses nothing on a restart;
// storages that are ahead skip what they already hold. A storage that holds
// no record of it constrains nothing; one that holds the mark of a load
// (writer.h) makes the load unfinished, whatever the others hold.
//
// Loads and wipes: MarkLoadStarted marks every storage before a load's
// first row; Rebootstrap marks every storage before the first truncate of
// any, and its marks outlive the wipe (writer::Writer::Rebootstrap).
//
// Recovery: a writer whose commits fail reports its replicaset; the failure
// handler reconnects it to its (possibly moved) master and hands the pending
// transaction to a new writer. Recoveries are counted per unfinished work
// (one source transaction, or one set of positions): a transaction that
// still cannot be committed after `retry_attempts` recoveries, a recovery
// that fails, or a failed cluster refresh in Recover end the program through
// the fatal handler, naming the transaction: no event is dropped. Failures
// of different transactions, each done after its recovery, never add up. A
// drained stop that finds a writer whose commit (or last position store)
// failed recovers its replicaset itself and drains the new writer (under
// the same rules), unless the pusher's context is done; it reports what it
// could not drain. After a stop, Push fails at once.
//
// Routers: the cluster map is read from the known routers (those that
// answered as routers in ConnectRouters), each in turn from a random one; a
// router whose connection broke is dialled again when its turn comes.
//
// Context: every connection the pusher opens (storages and routers) is
// closed as soon as its context ends, so that whatever waits on a storage
// that stopped answering (a read of the positions, a wipe, a commit, a
// connect of StartPusher) fails at once and the start that owns the pusher
// can end; the requests of the control path are also bounded by the
// writers' control_timeout.
//
// Threads: one worker per writer (owned by the writer) and one failure-handler
// thread, owned by the pusher and joined once, by the first stop that needs
// it (stops may come from two threads at once: the owner's, and a failed
// Recover on the event loop; the handler's own stop never joins it) or the
// destructor.
// Push and Recover run on the client's event loop, GetState, RecordedSources
// and Rebootstrap on its start thread, Signature on any thread, never
// waiting for a recovery, a stop or a storage; the setters, ConnectRouters
// and StartPusher on the owner before any of them. The cluster map is
// replaced whole under mu_; each replicaset's lock serialises its recovery
// and its stop.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/closable_queue.h"
#include "base/context.h"
#include "base/result.h"
#include "log/logger.h"
#include "src/internal/config/config.h"
#include "src/internal/korvel/korvel.h"
#include "src/internal/retry/retry.h"
#include "src/pkg/klpusher/cluster_info.h"
#include "src/pkg/klpusher/event_pusher.h"
#include "src/pkg/klpusher/internal/router.h"
#include "src/pkg/klpusher/schema/transformer.h"
#include "src/pkg/klpusher/writer/writer.h"

namespace gxr::klpusher {

// Capacity of the queue of failed replicasets.
inline constexpr size_t kFailedReplicasetCapacity = 1024;

class Pusher final : public EventPusher {
 public:
  // A pusher with no routers: buffer 1024, the writers' default options
  // (retry delays 0, one attempt, groups of kDefaultCommitGroupSize events),
  // the default transformer, the process logger. `ctx` governs every connect,
  // retry and writer.
  static std::unique_ptr<Pusher> NewPusher(const Context& ctx, SourceSchema sourceSchema);
  // StopPusher().
  ~Pusher() override;
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  // The writers' options; their retry rule also governs the pusher's own
  // connects and cluster reads, and its attempts bound the recoveries of
  // one unfinished work.
  Pusher& SetWriterOptions(writer::Options options);
  Pusher& SetSchemaTransformer(std::shared_ptr<const schema::Transformer> transformer);
  Pusher& SetLogger(const log::Logger& logger);
  Pusher& SetBufferSize(size_t size);
  Pusher& SetUser(std::string user);
  Pusher& SetPass(std::string pass);
  Pusher& SetSslOpts(config::SslOptsSlice opts);
  Pusher& SetFatal(FatalHandler fatal);
  // How long the bucket discovery waits for a full bucket map.
  Pusher& SetBucketWait(Duration wait);

  // Connects to each router (under the retry rule) and keeps those that
  // answer as routers. Fails when none does.
  Status ConnectRouters(const std::vector<std::string>& hosts);
  // Reads the cluster map, connects to every master storage, checks the
  // schema there and starts one writer per destination replicaset. On a
  // failure the caller stops the pusher.
  Status StartPusher();

  // EventPusher.
  Result<std::vector<SourceState>> GetState(const std::vector<std::string>& uuids) override;
  Result<std::vector<std::string>> RecordedSources() override;
  Status Push(std::shared_ptr<const Event> event) override;
  Status PushEvents(std::span<const std::shared_ptr<const Event>> events, size_t* pushed) override;
  void Recover(std::optional<SourceSchema> schema) override;
  Status Rebootstrap(const std::vector<std::string>& uuids) override;
  Status MarkLoadStarted(const std::vector<std::string>& uuids) override;
  std::map<std::string, uint64_t> Signature() const override;
  void StopPusher() override;
  Status StopPusherWhenDrained() override;

  // Each source space as the storage examined most recently describes it.
  writer::SchemaMap GetDestSchema() const;
  // The cluster map in use (tests, status).
  ClusterInfo ClusterInfoForTest() const;

 private:
  struct replicaset {
    std::mutex mu;  // serialises recovery and stop; guards the fields below
    // Also held to exchange `writer` (mu held too), so that Signature reads
    // it without waiting for a recovery or a stop.
    std::mutex writer_mu;
    std::unique_ptr<writer::Writer> writer;
    std::unique_ptr<internal_korvel::Korvel> storage;
    std::shared_ptr<writer::EventQueue> eventChan;
    bool stopped = false;
    // The work (Writer::Unfinished::key) that made the last recoveries,
    // and how many recoveries it has seen.
    std::string failing;
    uint64_t recoveries = 0;
  };

  Pusher(const Context& ctx, SourceSchema sourceSchema);

  const retry::Options& RetryOptions() const { return writer_options_.retry; }
  std::optional<internal_korvel::SslOpts> SslFor(const std::string& address) const;
  // One connect of `handle`, whose connection is then tracked.
  Status Dial(internal_korvel::Korvel& handle);
  // Dial under the retry rule.
  Status ConnectHandle(internal_korvel::Korvel& handle);
  // Remembers `conn` to be closed when ctx_ ends (closes it at once when it
  // has ended).
  void track(const std::shared_ptr<korvel::Connector>& conn);
  void closeTracked();
  Result<ClusterInfo> getClusterInfo();
  Status updateClusterInfo();
  Status setDestSchema(internal_korvel::Korvel& storage);
  std::unique_ptr<writer::Writer> Configure(std::unique_ptr<writer::Writer> w);
  Status recoverReplicaset(const std::string& uuid);
  // The recovery itself; rs.mu held.
  Status recoverLocked(const std::string& uuid, replicaset& rs);
  bool Stopped() const;
  void HandleFailures(const Context& ctx);
  // `from_handler`: called by the failure handler's thread, which is then
  // not joined.
  Status stopPusher(bool drained, bool from_handler = false);

  const Context ctx_;
  log::Logger logger_;
  FatalHandler fatal_ = DefaultFatal;
  std::string clusterUser_;
  std::string clusterPass_;
  config::SslOptsSlice sslOpts_;
  size_t bufferSize_ = 1024;
  writer::Options writer_options_;
  Duration bucket_wait_ = kDefaultBucketWait;
  std::shared_ptr<const schema::Transformer> schemaTransformer_;

  // Routers by address and their order; set by ConnectRouters. Afterwards
  // the handles are used (and dialled again) under router_mu_.
  std::mutex router_mu_;  // before mu_
  std::map<std::string, std::unique_ptr<internal_korvel::Korvel>> routers_;
  std::vector<std::string> connectedRouters_;

  mutable std::mutex mu_;
  std::shared_ptr<const ClusterInfo> cluster_;  // guarded by mu_
  SourceSchema sourceSchema_;                   // guarded by mu_
  writer::SchemaMap destSchema_;                // guarded by mu_
  std::mt19937_64 rng_{std::random_device{}()};  // guarded by mu_
  bool stopped_ = false;                        // guarded by mu_

  // Destination replicasets by UUID; filled by StartPusher before any other
  // use, never changed afterwards (each entry has its own lock).
  std::map<std::string, std::unique_ptr<replicaset>> replicasets_;

  // Routing (event-loop thread only; made by StartPusher): the router with
  // its transaction state, each writer's share of the run being pushed
  // (kept for their capacity), and the writers' queues in the router's
  // order (each replicaset's queue outlives its writers).
  std::optional<internal::Router> router_;
  std::vector<std::vector<std::shared_ptr<const Event>>> shares_;
  std::vector<writer::EventQueue*> queues_;

  // Every connection this pusher opened (storages, routers), closed at once
  // when ctx_ ends: a stopped start never waits on a storage or router that
  // stopped answering.
  std::mutex conns_mu_;  // innermost
  std::vector<std::weak_ptr<korvel::Connector>> conns_;  // guarded by conns_mu_
  bool cancelled_ = false;                                // guarded by conns_mu_
  std::unique_ptr<Context::CancelCallback> close_on_cancel_;

  std::shared_ptr<writer::RecoverQueue> failedReplicaset_;
  CancelSource handler_cancel_;
  std::mutex join_mu_;  // held by the stop that joins failure_handler_
  std::jthread failure_handler_;  // last: joined before the state above goes
};

}  // namespace gxr::klpusher
