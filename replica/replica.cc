#include "replica/replica.h"

#include <fmt/format.h>

#include <utility>

#include "base/closable_queue.h"

namespace gxr::replica {

namespace {
// The applier of a JOIN before subscribing: its rows are not applied.
class Discard final : public Applier {
 public:
  Status Apply(const Context&, Record) override { return OkStatus(); }
};
}  // namespace

// The driver's handler: hands the packets to the caller's thread through a
// bounded queue, a batch at a time, so that a reader with many rows ready
// wakes the caller once for all of them. A hand-off gives up when the
// request's context ends while the queue is full; the packets still queued
// when the driver stops taking them are dropped with the queue.
class Replica::HandOff final : public PacketHandler {
 public:
  // Packets read ahead of the caller at most: one or two of the reader's
  // batches.
  static constexpr size_t kCapacity = 512;

  void Handle(const Context& ctx, Packet packet) override {
    (void)queue_.Push(ctx, std::move(packet));
  }
  void HandleBatch(const Context& ctx, std::vector<Packet>& packets) override {
    (void)queue_.PushBatch(ctx, packets);
    packets.clear();
  }

  // Appends the packets that are ready (at least one) to `out`; false when
  // `ctx` ends first.
  bool Next(const Context& ctx, std::vector<Packet>& out) {
    return queue_.PopBatch(ctx, out, kCapacity) == PopResult<Packet>::State::kItem;
  }

 private:
  ClosableQueue<Packet> queue_{kCapacity};
};

Result<std::unique_ptr<Replica>> Replica::NewReplica(const std::vector<ConsumerFactory*>& factories,
                                                     ReplicaOpts opts) {
  if (factories.size() != 1 || factories[0] == nullptr) {
    return Error(Code::kInvalidArgument, "replicaset must contain a single valid factory");
  }
  if (opts.UUID.empty()) return Error(Code::kInvalidArgument, "opts.UUID must exist");
  if (opts.ReplicasetUUID.empty()) return Error(Code::kInvalidArgument, "opts.ReplicasetUUID must exist");
  std::unique_ptr<Replica> replica(new Replica(factories[0], std::move(opts)));
  GXR_ASSIGN_OR_RETURN(replica->consumer_, replica->factory_->Create(Context()));
  return replica;
}

Replica::Replica(ConsumerFactory* factory, ReplicaOpts opts)
    : anonymous_(opts.Anonymous),
      uuid_(opts.UUID),
      replicaset_uuid_(opts.ReplicasetUUID),
      reconnect_attempts_(opts.ReconnectAttempts),
      reconnect_sleep_(opts.ReconnectSleep),
      replication_timeout_(opts.ReplicationTimeout),
      logger_(opts.Logger.Discards() ? opts.Logger : opts.Logger.With({log::String("uuid", opts.UUID)})),
      factory_(factory) {}

Replica::~Replica() = default;

Status Replica::Wait(const Context& ctx, uint64_t attempt) {
  if (attempt == 0) return ctx.Err();
  logger_.Debug("wait before a reconnect");
  return ctx.SleepFor(reconnect_sleep_);
}

Status Replica::Reconnect(const Context& ctx) {
  if (consumer_) return OkStatus();
  joined_ = false;
  logger_.Debug("reconnect");
  auto consumer = factory_->Create(ctx);
  if (!consumer.ok()) {
    logger_.Debug("failed to reconnect", log::String("error", consumer.error().ToString()));
    return consumer.error();
  }
  consumer_ = std::move(*consumer);
  logger_.Debug("reconnected");
  return OkStatus();
}

Status Replica::RunAttempts(const Context& ctx, const std::function<Attempt()>& attempt) {
  Status result = OkStatus();
  for (uint64_t n = 0; n <= reconnect_attempts_; ++n) {
    if (Status st = Wait(ctx, n); !st.ok()) return st;
    if (Status st = Reconnect(ctx); !st.ok()) {
      result = st;
      continue;
    }
    Attempt a = attempt();
    // Once the request has started, its end is the end of the call.
    if (a.started) return a.status;
    // It failed before starting: the next attempt dials anew.
    consumer_.reset();
    result = std::move(a.status);
  }
  return result;
}

Status Replica::Process(const Context& ctx, CancelSource& request, HandOff& handoff, const RowStep& step,
                        Applier& applier) {
  // Whatever ends processing also ends the consumer's request: its reader
  // gives up its hand-off and finishes, and Cancel waits for that, so the
  // hand-off queue is not used once this returns.
  struct EndRequest {
    CancelSource& request;
    Consumer& consumer;
    ~EndRequest() {
      request.Cancel();
      consumer.Cancel();
    }
  } end{request, *consumer_};
  // The applier may hold what it made of a batch's rows until its Flush:
  // after every batch, and on every way out, so that the rows applied before
  // an error or the end are not held back.
  auto done = [&](Status st) {
    Status flushed = applier.Flush(ctx);
    return st.ok() ? flushed : st;
  };
  std::vector<Packet> batch;
  for (;;) {
    batch.clear();
    if (!handoff.Next(ctx, batch)) {
      return done(ctx.Err().ok() ? Error(Code::kCancelled, "hand-off ended") : ctx.Err().error());
    }
    for (Packet& packet : batch) {
      if (packet.Empty()) return done(OkStatus());
      if (packet.Error) return done(*packet.Error);
      if (Status st = step(packet); !st.ok()) return done(st);
    }
    GXR_RETURN_IF_ERROR(applier.Flush(ctx));
  }
}

Result<bool> Replica::UpdateVclock(Vclock& running, const Header& header) {
  if (!header.ReplicaIDExist || !header.LsnExist) return false;
  GXR_ASSIGN_OR_RETURN(uint64_t current, running.Get(header.ReplicaID));
  if (header.Lsn <= current) return false;
  GXR_RETURN_IF_ERROR(running.Set(header.ReplicaID, header.Lsn));
  return true;
}

Result<Record> Replica::MakeRecord(const Vclock& running, Packet& packet) {
  Record record;
  record.Header = packet.Header;
  Header& h = record.Header;
  if (!h.TsnExist) {
    // A row without a transaction number is a whole transaction.
    h.TsnExist = true;
    h.FlagsExist = true;
    h.Flags |= kFlagCommit;
  }
  // The wire value is the distance back to the transaction's first row; one
  // reaching before LSN 0 cannot come from a sound log.
  if (h.Tsn > h.Lsn) {
    return Error(Code::kDataLoss,
                 fmt::format("malformed row: TSN distance {} is larger than its LSN {}", h.Tsn, h.Lsn));
  }
  h.Tsn = h.Lsn - h.Tsn;
  record.Request = std::move(packet.Request);
  record.Vclock = running;
  record.ReplicaUUID = uuid_;
  record.ReplicasetUUID = replicaset_uuid_;
  record.Timestamp = std::chrono::system_clock::now();
  return record;
}

StreamResult Replica::FetchSnapshot(const Context& ctx, Applier& applier) {
  logger_.Debug("start fetch snapshot", log::String("replicaset_uuid", replicaset_uuid_));
  Vclock running;
  const Status result = RunAttempts(ctx, [&]() -> Attempt {
    HandOff handoff;
    CancelSource request(ctx);
    auto started = anonymous_ ? consumer_->FetchSnapshot(request.ctx(), handoff)
                              : consumer_->Join(request.ctx(), handoff, uuid_);
    if (!started.ok()) {
      logger_.Debug("unable to fetch a snapshot", log::String("error", started.error().ToString()));
      return {started.error(), false};
    }
    running = *started;
    Status st = Process(ctx, request, handoff, [&](Packet& packet) -> Status {
      // Snapshot rows are applied whether or not they raise the vclock.
      GXR_RETURN_IF_ERROR(UpdateVclock(running, packet.Header));
      if (logger_.Enabled(log::Level::kDebug)) {
        logger_.Debug("fetch snapshot record", log::String("payload", packet.String()));
      }
      GXR_ASSIGN_OR_RETURN(Record record, MakeRecord(running, packet));
      return applier.Apply(ctx, std::move(record));
    }, applier);
    if (!st.ok()) {
      logger_.Debug("unable to apply packets from a snapshot", log::String("error", st.error().ToString()));
    }
    joined_ = st.ok();
    return {std::move(st), true};
  });
  if (!result.ok()) {
    logger_.Debug("failed to fetch a snapshot", log::String("vclock", running.String()),
                  log::String("error", result.error().ToString()));
  } else {
    logger_.Debug("finish fetch snapshot", log::String("vclock", running.String()));
  }
  return {running, result, {}};
}

Status Replica::JoinAndSkip(const Context& ctx) {
  HandOff handoff;
  CancelSource request(ctx);
  auto started = consumer_->Join(request.ctx(), handoff, uuid_);
  if (!started.ok()) return started.error();
  Discard none;
  return Process(ctx, request, handoff, [](Packet&) { return OkStatus(); }, none);
}

StreamResult Replica::Subscribe(const Context& ctx, Applier& applier, std::span<const uint64_t> given) {
  if (given.empty()) return {Vclock(), Error(Code::kInvalidArgument, "vclock must exist"), {}};
  auto copy = Vclock::FromList(given);
  if (!copy.ok()) return {Vclock(), copy.error(), std::vector<uint64_t>(given.begin(), given.end())};
  Vclock running = *copy;
  logger_.Debug("start subscribe", log::String("vclock", running.String()),
                log::String("replicaset_uuid", replicaset_uuid_));

  const Status result = RunAttempts(ctx, [&]() -> Attempt {
    if (!anonymous_ && !joined_) {
      if (Status st = JoinAndSkip(ctx); !st.ok()) {
        logger_.Debug("unable to join before subscribe", log::String("error", st.error().ToString()));
        joined_ = false;
        return {std::move(st), false};
      }
      joined_ = true;
    }
    SubscribeOpts opts;
    opts.InstanceUUID = uuid_;
    opts.ReplicasetUUID = replicaset_uuid_;
    opts.Vclock = running;
    opts.Anon = anonymous_;
    opts.Logger = logger_;
    opts.ReplicationTimeout = replication_timeout_;
    HandOff handoff;
    CancelSource request(ctx);
    // The source's own position, which the reply carries, is not needed.
    auto started = consumer_->Subscribe(request.ctx(), handoff, opts);
    if (!started.ok()) {
      logger_.Debug("unable to subscribe", log::String("error", started.error().ToString()));
      joined_ = false;
      return {started.error(), false};
    }
    Status st = Process(ctx, request, handoff, [&](Packet& packet) -> Status {
      GXR_ASSIGN_OR_RETURN(bool raised, UpdateVclock(running, packet.Header));
      if (!raised) return OkStatus();  // covered already, or not a numbered row
      if (logger_.Enabled(log::Level::kDebug)) {
        logger_.Debug("subscribe record", log::String("payload", packet.String()));
      }
      GXR_ASSIGN_OR_RETURN(Record record, MakeRecord(running, packet));
      return applier.Apply(ctx, std::move(record));
    }, applier);
    // The connection stays counted as joined while this consumer is kept.
    joined_ = true;
    return {std::move(st), true};
  });
  if (!result.ok()) {
    logger_.Debug("failed to subscribe", log::String("vclock", running.String()),
                  log::String("error", result.error().ToString()));
  } else {
    logger_.Debug("finish subscribe", log::String("vclock", running.String()));
  }
  return {running, result, {}};
}

}  // namespace gxr::replica
