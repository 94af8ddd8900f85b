#include "src/internal/destination/snapshot_loader.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "log/logger.h"
#include "src/internal/destination/busy_gateway.h"
#include "src/internal/destination/client_support.h"
#include "src/internal/destination/start_decision.h"
#include "src/proto/event_type.h"

namespace gxr::destination {

SnapshotLoader::SnapshotLoader(const config::Destination& cfg, GatewayChannel& channel, const EventLoop& loop,
                               StatusBoard& status, PusherStarter start_pusher)
    : cfg_(cfg), channel_(channel), loop_(loop), status_(status), start_pusher_(std::move(start_pusher)) {}

std::map<std::string, uint64_t> SnapshotLoader::Signature() const {
  std::lock_guard lock(mu_);
  return signature_;
}

gxr::Status SnapshotLoader::Fetch(const Context& ctx, klpusher::EventPusher& pusher,
                                  const std::vector<std::string>& uuids, bool rebootstrap) {
  {
    std::lock_guard lock(mu_);
    signature_.clear();
  }
  if (rebootstrap) {
    log::L().Debug("fetchSnapshot: rebootstrap");
    status_.Set(kStatusRebootstraping);
    gxr::Status s = load(ctx, uuids, /*wipe=*/true);
    log::L().Debug("fetchSnapshot: rebootstrap done");
    return s;
  }
  // The source replicasets the destination cluster holds a record of and
  // the gateway does not list (down now) are read too: one whose load did
  // not finish is known to be missing, and is loaded once it is listed.
  std::vector<std::string> asked = uuids;
  auto recorded = pusher.RecordedSources();
  if (recorded.ok()) {
    status_.Known(*recorded);
    for (const std::string& uuid : *recorded) {
      if (std::find(uuids.begin(), uuids.end(), uuid) == uuids.end()) asked.push_back(uuid);
    }
  } else {
    log::L().Warn("Could not read the source replicasets recorded in the destination cluster",
                  log::Err(recorded.error()));
  }
  auto states = pusher.GetState(asked);
  if (!states.ok()) {
    log::L().Error(states.error().ToString());
    return Error::Wrap("Pusher.GetState", states.error());
  }
  for (size_t i = uuids.size(); i < states->size(); ++i) {
    const klpusher::SourceState& st = (*states)[i];
    if (!st.LoadUnfinished) continue;
    log::L().Warn("A source replicaset that the gateway does not list holds the mark of a snapshot load that did "
                  "not finish; the destination cluster is loaded again once the gateway lists it",
                  log::String("ReplicasetUUID", st.ReplicasetUUID));
  }
  // Only the listed ones decide: a load can take no other.
  states->resize(uuids.size());
  auto plan = DecideStart(*states);
  if (!plan.ok()) return plan.error();
  if (*plan == StartPlan::kStream) {
    log::L().Debug("fetchSnapshot: no snapshot interaction required");
    return OkStatus();
  }
  if (*plan == StartPlan::kReload) {
    // The rows of the cut load (or of the cluster before a cut wipe) go
    // first: this start wipes, as a rebootstrap does, and says so.
    std::vector<std::string> marked;
    for (const klpusher::SourceState& st : *states) {
      if (st.LoadUnfinished) marked.push_back(st.ReplicasetUUID);
    }
    log::L().Warn("A snapshot load begun before did not finish; wiping the destination cluster and loading it again",
                  log::String("unfinished", fmt::format("{}", fmt::join(marked, ", "))));
    status_.Set(kStatusRebootstraping);
    gxr::Status s = load(ctx, uuids, /*wipe=*/true);
    log::L().Debug("fetchSnapshot: reload done");
    return s;
  }
  log::L().Debug("fetchSnapshot: initial bootstrap");
  status_.Set(kStatusInitbootstraping);
  gxr::Status s = load(ctx, uuids, /*wipe=*/false);
  log::L().Debug("fetchSnapshot: initial bootstrap done");
  return s;
}

gxr::Status SnapshotLoader::load(const Context& ctx, const std::vector<std::string>& uuids, bool wipe) {
  // While the gateway refuses the load's calls as busy the status says
  // "reconnecting"; the load's own status again once a call is accepted.
  const std::string loading = status_.Get();
  BusyGateway busy("the snapshot load", [&](bool refused) { status_.Set(refused ? kStatusReconnecting : loading); });
  const retry::Options backoff = RetryOptions(cfg_);
  // Each try loads with a pusher of its own, stopped before the try ends,
  // so that a failed try's queued events never mix with the next try's
  // wipe or rows. A try after one that may have stored rows wipes first, as
  // a rebootstrap does: the snapshot of the next try need not hold them
  // (the source deleted them meanwhile), and a load is never merged into
  // the rows of another.
  bool stored = false;
  auto load = [&]() -> gxr::Status {
    auto made = start_pusher_(ctx);
    if (!made.ok()) return Error::Wrap("Client.startPusher", made.error());
    std::unique_ptr<klpusher::EventPusher> pusher = std::move(made).value();
    // Every storage says the load runs until it has all of it, also one
    // that gets no row before the load breaks; a wipe marks them before it
    // truncates anything, so a wipe cut by a crash is redone as well.
    gxr::Status s = OkStatus();
    if (wipe || stored) {
      s = pusher->Rebootstrap(uuids);
      if (!s.ok()) s = Error::Wrap("Pusher.Rebootstrap", s.error());
    } else {
      s = pusher->MarkLoadStarted(uuids);
      if (!s.ok()) s = Error::Wrap("Pusher.MarkLoadStarted", s.error());
    }
    // A snapshot call that the gateway refuses as busy is asked again with
    // this pusher, once the wipe and the marks are done: a busy gateway
    // neither connects the destination again nor wipes it again.
    if (s.ok()) {
      s = WaitOutBusy(ctx, backoff, busy, [&]() -> gxr::Status {
        uint64_t events = 0;
        gxr::Status read = readSnapshotStream(ctx, uuids, *pusher, busy, &events);
        if (events == 0) return read;
        stored = true;
        // Rows were stored: the next call is a try of its own, which wipes.
        if (!read.ok() && read.error().code() == Code::kResourceExhausted) {
          return Error(Code::kUnavailable,
                       fmt::format("the snapshot call was refused after rows were stored: {}", read.error().ToString()));
        }
        return read;
      });
    }
    if (!s.ok()) {
      pusher->StopPusher();
      return s;
    }
    // A storage that could not take all of the load (or its last position)
    // holds less than the snapshot: the try failed.
    if (gxr::Status drained = pusher->StopPusherWhenDrained(); !drained.ok()) {
      return Error::Wrap("Pusher.StopPusherWhenDrained", drained.error());
    }
    std::map<std::string, uint64_t> signature = pusher->Signature();
    std::lock_guard lock(mu_);
    signature_ = std::move(signature);
    return OkStatus();
  };
  // A try whose pusher the gateway refuses (its schema) as busy is waited
  // out, not counted: nothing was changed yet.
  return RetryUnlessBusy(ctx, backoff, busy, [&]() -> gxr::Status {
    gxr::Status s = load();
    if (!s.ok() && !ctx.Done() && s.error().code() != Code::kResourceExhausted) {
      log::L().Warn("Snapshot load failed", log::Err(s.error()), log::Bool("WipeFirst", stored));
    }
    return s;
  });
}

gxr::Status SnapshotLoader::readSnapshotStream(const Context& ctx, const std::vector<std::string>& uuids,
                                               klpusher::EventPusher& pusher, BusyGateway& busy,
                                               uint64_t* events) {
  std::shared_ptr<GatewayClient> s = channel_.Stub();
  if (!s) return Error(Code::kFailedPrecondition, "Client not connected");
  State request;
  for (const std::string& uuid : uuids) request.add_receivers()->set_replicasetuuid(uuid);
  CallContext call(ctx);
  std::unique_ptr<grpc::ClientReaderInterface<Event>> reader = s->GetSnapshots(&call.call(), request);

  StreamQueue queue(StreamCapacity(cfg_));
  gxr::Status loop_status = OkStatus();
  std::jthread loop([&] {
    loop_status = loop_.Run(ctx, pusher, queue);
    // A loop that failed takes no more: the reader stops at the next event.
    queue.Close();
  });
  // Each replicaset's snapshot ends with a NOP that carries its position.
  std::set<std::string> closed;
  gxr::Status read = ReadStream(ctx, call.call(), *reader, queue, events, [&](const Event& e) {
    // An event proves the call accepted: the load's status again.
    busy.Accepted();
    if (e.eventtype() == NOP && !e.issnap() && e.vclock_size() > 0) closed.insert(e.replicasetuuid());
  });
  // Whatever ended the stream, the loop pushes what is queued and ends.
  queue.Close();
  loop.join();
  if (!read.ok()) return Error::Wrap("Client.readStream", read.error());
  if (!loop_status.ok()) return loop_status;
  if (ctx.Done()) return ctx.Err();
  for (const std::string& uuid : uuids) {
    if (closed.count(uuid) == 0) {
      return Error(Code::kUnavailable,
                   fmt::format("the snapshot of source replicaset {} ended without its closing position", uuid));
    }
  }
  return OkStatus();
}

}  // namespace gxr::destination
