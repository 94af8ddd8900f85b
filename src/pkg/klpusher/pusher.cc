#include "src/pkg/klpusher/pusher.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "src/internal/retry/retry.h"
#include "src/internal/utils/ssl_opts.h"
#include "src/pkg/klpusher/metrics/metrics.h"
#include "src/pkg/klpusher/schema/compare.h"
#include "src/proto/event_type.h"

namespace gxr::klpusher {

namespace {

// The componentwise minimum; a missing component counts as 0.
sdk::VClock Least(const sdk::VClock& a, const sdk::VClock& b) {
  sdk::VClock out(std::max(a.size(), b.size()), 0);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = std::min(i < a.size() ? a[i] : 0, i < b.size() ? b[i] : 0);
  }
  return out;
}

}  // namespace

std::unique_ptr<Pusher> Pusher::NewPusher(const Context& ctx, SourceSchema sourceSchema) {
  return std::unique_ptr<Pusher>(new Pusher(ctx, std::move(sourceSchema)));
}

Pusher::Pusher(const Context& ctx, SourceSchema sourceSchema)
    : ctx_(ctx),
      logger_(log::L()),
      schemaTransformer_(std::make_shared<schema::DefaultTransformer>()),
      sourceSchema_(std::move(sourceSchema)),
      failedReplicaset_(std::make_shared<writer::RecoverQueue>(kFailedReplicasetCapacity)),
      handler_cancel_(ctx) {
  (void)metrics::Get();
  // Runs at once when ctx has ended already: nothing is tracked yet, and
  // whatever connects later is closed as it is tracked.
  close_on_cancel_ = ctx_.OnCancel([this] { closeTracked(); });
}

Pusher::~Pusher() { StopPusher(); }

Pusher& Pusher::SetWriterOptions(writer::Options options) {
  writer_options_ = std::move(options);
  return *this;
}
Pusher& Pusher::SetSchemaTransformer(std::shared_ptr<const schema::Transformer> t) {
  schemaTransformer_ = std::move(t);
  return *this;
}
Pusher& Pusher::SetLogger(const log::Logger& logger) { logger_ = logger; return *this; }
Pusher& Pusher::SetBufferSize(size_t size) { bufferSize_ = size; return *this; }
Pusher& Pusher::SetUser(std::string user) { clusterUser_ = std::move(user); return *this; }
Pusher& Pusher::SetPass(std::string pass) { clusterPass_ = std::move(pass); return *this; }
Pusher& Pusher::SetSslOpts(config::SslOptsSlice opts) { sslOpts_ = std::move(opts); return *this; }
Pusher& Pusher::SetFatal(FatalHandler fatal) { fatal_ = std::move(fatal); return *this; }
Pusher& Pusher::SetBucketWait(Duration wait) { bucket_wait_ = wait; return *this; }

std::optional<internal_korvel::SslOpts> Pusher::SslFor(const std::string& address) const {
  return utils::FindKorvelSslOpts(sslOpts_, address);
}

void Pusher::track(const std::shared_ptr<korvel::Connector>& conn) {
  if (conn == nullptr) return;
  {
    std::lock_guard lock(conns_mu_);
    if (!cancelled_) {
      std::erase_if(conns_, [&](const std::weak_ptr<korvel::Connector>& w) {
        auto c = w.lock();
        return c == nullptr || c == conn;
      });
      conns_.push_back(conn);
      return;
    }
  }
  (void)conn->Close();
}

void Pusher::closeTracked() {
  std::vector<std::shared_ptr<korvel::Connector>> open;
  {
    std::lock_guard lock(conns_mu_);
    cancelled_ = true;
    for (const std::weak_ptr<korvel::Connector>& w : conns_) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
    conns_.clear();
  }
  // Outside the lock: a close fails the requests waiting on the connection,
  // whose threads may track a connection of their own meanwhile.
  for (const auto& c : open) (void)c->Close();
}

Status Pusher::Dial(internal_korvel::Korvel& handle) {
  Status s = handle.Connect();
  track(handle.Conn());
  return s;
}

Status Pusher::ConnectHandle(internal_korvel::Korvel& handle) {
  return retry::Do(ctx_, RetryOptions(), [&] { return Dial(handle); });
}

Status Pusher::ConnectRouters(const std::vector<std::string>& hosts) {
  std::map<std::string, std::unique_ptr<internal_korvel::Korvel>> old = std::move(routers_);
  routers_.clear();
  connectedRouters_.clear();
  for (const std::string& host : hosts) {
    std::unique_ptr<internal_korvel::Korvel> handle;
    if (auto it = old.find(host); it != old.end()) {
      handle = std::move(it->second);
      old.erase(it);
      handle->User = clusterUser_;
      handle->Pass = clusterPass_;
      handle->SetSslOpts(SslFor(host));
    } else {
      handle = std::make_unique<internal_korvel::Korvel>(host, clusterUser_, clusterPass_, SslFor(host));
    }
    Status s = ConnectHandle(*handle);
    if (s.ok()) {
      auto router = handle->IsRouter();
      if (!router.ok()) {
        s = router.error();
      } else if (!*router) {
        s = Error(Code::kFailedPrecondition, "Host is not a router");
      }
    }
    if (!s.ok()) {
      logger_.Error("Failed to connect to router", log::String("host", host), log::Err(s.error()));
      continue;
    }
    routers_[host] = std::move(handle);
    connectedRouters_.push_back(host);
  }
  for (auto& [host, handle] : old) (void)handle->Close();
  if (connectedRouters_.empty()) return Error(Code::kUnavailable, "Failed to connect to any router");
  return OkStatus();
}

Result<ClusterInfo> Pusher::getClusterInfo() {
  logger_.Debug("Getting cluster info...");
  // Every known router in turn, from a random one: a router that is away is
  // passed over, and one whose connection broke is dialled again (it may be
  // back).
  std::lock_guard routers(router_mu_);
  if (connectedRouters_.empty()) {
    return Error(Code::kUnavailable, "getRandomSkeinRouter(): no router connection found");
  }
  size_t first;
  {
    std::lock_guard lock(mu_);
    first = rng_() % connectedRouters_.size();
  }
  Error last(Code::kUnavailable, "no router answered");
  for (size_t i = 0; i < connectedRouters_.size(); ++i) {
    const std::string& host = connectedRouters_[(first + i) % connectedRouters_.size()];
    internal_korvel::Korvel& router = *routers_.at(host);
    const Status connected = Dial(router);
    Result<ClusterInfo> info =
        connected.ok() ? FetchClusterInfo(*router.Conn(), bucket_wait_) : Result<ClusterInfo>(connected.error());
    if (info.ok()) {
      logger_.Debug("Cluster info successfully fetched...");
      return info;
    }
    logger_.Warn("Failed to get cluster info from router", log::String("host", host), log::Err(info.error()));
    last = info.error();
  }
  return last;
}

Status Pusher::updateClusterInfo() {
  return retry::Do(ctx_, RetryOptions(), [&]() -> Status {
    GXR_ASSIGN_OR_RETURN(ClusterInfo info, getClusterInfo());
    const bool empty = info.buckets.empty();
    {
      std::lock_guard lock(mu_);
      cluster_ = std::make_shared<const ClusterInfo>(std::move(info));
    }
    if (empty) return Error(Code::kUnavailable, "skein is not bootstrapped yet: no buckets found");
    return OkStatus();
  });
}

Status Pusher::setDestSchema(internal_korvel::Korvel& storage) {
  auto is_storage = storage.IsStorage();
  if (!is_storage.ok()) {
    return Error::Wrap(fmt::format("failed to get host {} info", storage.Host), is_storage.error());
  }
  if (!*is_storage) return Error(Code::kFailedPrecondition, fmt::format("Host {} is not a storage", storage.Host));
  SourceSchema source;
  {
    std::lock_guard lock(mu_);
    source = sourceSchema_;
  }
  writer::SchemaMap dest;
  for (const auto& [name, space] : source) {
    GXR_ASSIGN_OR_RETURN(schema::Space described,
                         schema::NewSpace(name, space.Id, {schema::FetchFields(storage.Conn())}));
    GXR_RETURN_IF_ERROR(schema::CompareSpace(space, described));
    dest[name] = std::move(described);
  }
  {
    std::lock_guard lock(mu_);
    destSchema_ = std::move(dest);
  }
  logger_.Info("Destination schema successfully fetched");
  return OkStatus();
}

std::unique_ptr<writer::Writer> Pusher::Configure(std::unique_ptr<writer::Writer> w) {
  w->SetOptions(writer_options_)
      .SetTransformer(schemaTransformer_)
      .SetRecoverChan(failedReplicaset_)
      .SetLogger(logger_);
  return w;
}

Status Pusher::StartPusher() {
  logger_.Info("Starting pusher...");
  GXR_RETURN_IF_ERROR(updateClusterInfo());
  std::shared_ptr<const ClusterInfo> info;
  {
    std::lock_guard lock(mu_);
    info = cluster_;
  }
  for (const auto& [uuid, address] : info->masters) {
    auto rs = std::make_unique<replicaset>();
    rs->storage = std::make_unique<internal_korvel::Korvel>(address, clusterUser_, clusterPass_, SslFor(address));
    rs->eventChan = std::make_shared<writer::EventQueue>(bufferSize_);
    logger_.Info("Connecting to", log::String("host", address));
    GXR_RETURN_IF_ERROR(ConnectHandle(*rs->storage));
    GXR_RETURN_IF_ERROR(setDestSchema(*rs->storage));
    SourceSchema source;
    writer::SchemaMap dest;
    {
      std::lock_guard lock(mu_);
      source = sourceSchema_;
      dest = destSchema_;
    }
    rs->writer = Configure(writer::Writer::NewWriter(ctx_, rs->storage->Conn(), source, dest));
    if (Status s = rs->writer->InitWriter(); !s.ok()) {
      logger_.Error("Failed to create writer", log::String("UUID", uuid), log::Err(s.error()));
      return s;
    }
    rs->writer->Start(rs->eventChan);
    replicasets_[uuid] = std::move(rs);
  }
  std::vector<std::string> writers;
  for (const auto& [uuid, rs] : replicasets_) {
    writers.push_back(uuid);
    queues_.push_back(rs->eventChan.get());
  }
  router_.emplace(std::move(writers), [this](const Event& e) {
    logger_.Error("Unknown Event", log::String("EventType", EventTypeName(e.eventtype())));
  });
  failure_handler_ = std::jthread([this] { HandleFailures(handler_cancel_.ctx()); });
  logger_.Info("Pusher successfully started");
  return OkStatus();
}

Status Pusher::Push(std::shared_ptr<const Event> event) {
  size_t pushed = 0;
  return PushEvents(std::span<const std::shared_ptr<const Event>>(&event, 1), &pushed);
}

Status Pusher::PushEvents(std::span<const std::shared_ptr<const Event>> events, size_t* pushed) {
  *pushed = 0;
  std::shared_ptr<const ClusterInfo> info;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Error(Code::kFailedPrecondition, "pusher is stopped");
    info = cluster_;
  }
  if (info == nullptr || !router_) return Error(Code::kFailedPrecondition, "pusher is not started");
  const internal::Router::Owner owner = [&](int32_t bucket) -> Result<std::string_view> {
    if (bucket < 1 || static_cast<size_t>(bucket) > info->buckets.size()) return info->Owner(bucket).error();
    const std::string& uuid = info->buckets[static_cast<size_t>(bucket) - 1];
    if (replicasets_.find(uuid) == replicasets_.end()) {
      logger_.Error("Destination replicaset does not exist for bucket_id", log::Int("bucket_id", bucket),
                    log::String("replicaset_uuid", uuid));
    }
    return std::string_view(uuid);
  };
  size_t routed = 0;
  Status result = router_->Route(events, owner, shares_, &routed);
  // What was routed is handed over even when a later event failed: the
  // caller resumes with that event.
  for (size_t i = 0; i < shares_.size(); ++i) {
    if (shares_[i].empty()) continue;
    if (Status s = queues_[i]->PushBatch(ctx_, shares_[i]); !s.ok()) {
      // Only a stop (or the pusher's end) refuses them: nothing more goes.
      for (auto& share : shares_) share.clear();
      return Error::Wrap("pusher is stopped", s.error());
    }
  }
  *pushed = routed;
  // One counter lookup per run of events of one space.
  for (size_t i = 0; i < routed;) {
    size_t j = i + 1;
    while (j < routed && events[j]->spacename() == events[i]->spacename()) ++j;
    uint64_t counted = 0;
    for (size_t k = i; k < j; ++k) counted += internal::Router::Routes(events[k]->eventtype()) ? 1 : 0;
    if (counted > 0) {
      metrics::Get().PusherWritesTotal.WithLabelValues({events[i]->spacename()}).Increment(static_cast<double>(counted));
    }
    i = j;
  }
  return result;
}

Result<std::vector<SourceState>> Pusher::GetState(const std::vector<std::string>& uuids) {
  logger_.Info("Fetching CDC states from storages...");
  std::map<std::string, SourceState> merged;
  for (const auto& [uuid, rs] : replicasets_) {
    // Under the replicaset's lock: a recovery replaces (and destroys) the
    // writer, and waits here until the read is done.
    Result<std::vector<writer::State>> states = [&] {
      std::lock_guard lock(rs->mu);
      return rs->writer->GetWriterState(uuids);
    }();
    if (!states.ok()) {
      logger_.Error(states.error().ToString());
      return states.error();
    }
    for (const writer::State& st : *states) {
      SourceState& m = merged[st.ReplicasetUUID];
      m.ReplicasetUUID = st.ReplicasetUUID;
      m.LoadUnfinished = m.LoadUnfinished || st.LoadUnfinished;
      if (st.LoadUnfinished) continue;
      const sdk::VClock vclock = st.VClock.value_or(sdk::VClock{});
      m.VClock = m.VClock ? Least(*m.VClock, vclock) : vclock;
    }
  }
  std::vector<SourceState> out;
  for (const std::string& uuid : uuids) {
    auto it = merged.find(uuid);
    out.push_back(it != merged.end() ? it->second : SourceState{uuid, std::nullopt, false});
  }
  logger_.Info("CDC State successfully fetched");
  return out;
}

Result<std::vector<std::string>> Pusher::RecordedSources() {
  std::set<std::string> recorded;
  for (const auto& [uuid, rs] : replicasets_) {
    Result<std::vector<std::string>> sources = [&] {
      std::lock_guard lock(rs->mu);
      return rs->writer->RecordedSources();
    }();
    if (!sources.ok()) return sources.error();
    recorded.insert(sources->begin(), sources->end());
  }
  return std::vector<std::string>(recorded.begin(), recorded.end());
}

Status Pusher::Rebootstrap(const std::vector<std::string>& uuids) {
  logger_.Info("Rebootstrapping pusher...");
  // Every storage says a load runs before any is wiped: a storage that a
  // crash leaves unwiped (or that refuses the wipe) keeps no position that
  // a start could take for the whole cluster's.
  GXR_RETURN_IF_ERROR(MarkLoadStarted(uuids));
  for (const auto& [uuid, rs] : replicasets_) {
    std::lock_guard lock(rs->mu);
    GXR_RETURN_IF_ERROR(rs->writer->Rebootstrap(uuids));
  }
  logger_.Info("Pusher successfully rebootstrapped");
  return OkStatus();
}

Status Pusher::MarkLoadStarted(const std::vector<std::string>& uuids) {
  for (const auto& [uuid, rs] : replicasets_) {
    std::lock_guard lock(rs->mu);
    GXR_RETURN_IF_ERROR(rs->writer->MarkLoadStarted(uuids));
  }
  return OkStatus();
}

std::map<std::string, uint64_t> Pusher::Signature() const {
  std::map<std::string, uint64_t> out;
  for (const auto& [uuid, rs] : replicasets_) {
    // Not rs->mu: a recovery, a stop or a read of the positions holds it
    // while it waits on the network, and the status must still answer.
    std::lock_guard lock(rs->writer_mu);
    for (const auto& [key, sig] : rs->writer->Signature()) {
      uint64_t& kept = out[key];
      kept = std::max(kept, sig);
    }
  }
  return out;
}

writer::SchemaMap Pusher::GetDestSchema() const {
  std::lock_guard lock(mu_);
  return destSchema_;
}

ClusterInfo Pusher::ClusterInfoForTest() const {
  std::lock_guard lock(mu_);
  return cluster_ ? *cluster_ : ClusterInfo{};
}

Status Pusher::recoverReplicaset(const std::string& uuid) {
  logger_.Info("Recovering replicaset", log::String("UUID", uuid));
  auto it = replicasets_.find(uuid);
  if (it == replicasets_.end()) return Error(Code::kNotFound, "unknown replicaset " + uuid);
  replicaset& rs = *it->second;
  std::lock_guard lock(rs.mu);
  if (rs.stopped) return Error(Code::kCancelled, "pusher is stopped");
  return recoverLocked(uuid, rs);
}

Status Pusher::recoverLocked(const std::string& uuid, replicaset& rs) {
  rs.writer->Stop();
  // The same work (one transaction, or one set of positions) failing again
  // and again is not a passing fault; other work that failed before and
  // was then done counts for nothing.
  const writer::Writer::Unfinished left = rs.writer->LeftWork();
  if (!left.key.empty() && left.key == rs.failing) {
    ++rs.recoveries;
  } else {
    rs.failing = left.key;
    rs.recoveries = 1;
  }
  if (rs.recoveries > std::max<uint64_t>(writer_options_.retry.attempts, 1)) {
    return Error(Code::kAborted, fmt::format("the {} still fails to commit after {} recoveries", left.what,
                                             rs.recoveries - 1));
  }
  (void)rs.storage->Close();

  auto info = retry::DoResult<ClusterInfo>(ctx_, RetryOptions(), [&] { return getClusterInfo(); });
  if (!info.ok()) {
    logger_.Error("Failed to get cluster info", log::Err(info.error()));
    return info.error();
  }
  auto master = info->masters.find(uuid);
  if (master == info->masters.end()) {
    logger_.Error("Replica set does not exist in cluster", log::String("UUID", uuid));
    return Error(Code::kNotFound, "Replica set does not exist in cluster");
  }
  rs.storage->Host = master->second;
  rs.storage->User = clusterUser_;
  rs.storage->Pass = clusterPass_;
  rs.storage->SetSslOpts(SslFor(master->second));
  if (Status s = ConnectHandle(*rs.storage); !s.ok()) {
    logger_.Error("Replica set failed to reconnect", log::String("UUID", uuid), log::Err(s.error()));
    return s;
  }
  if (Status s = setDestSchema(*rs.storage); !s.ok()) {
    logger_.Error("Replica set schema error", log::String("UUID", uuid), log::Err(s.error()));
    return s;
  }
  SourceSchema source;
  writer::SchemaMap dest;
  {
    std::lock_guard l(mu_);
    source = sourceSchema_;
    dest = destSchema_;
  }
  std::unique_ptr<writer::Writer> fresh = rs.writer->RecoverWriter(rs.storage->Conn(), source, dest);
  if (Status s = fresh->InitWriter(); !s.ok()) {
    logger_.Error("Failed to create writer", log::String("UUID", uuid), log::Err(s.error()));
    return s;
  }
  {
    std::lock_guard exchange(rs.writer_mu);
    rs.writer.swap(fresh);
  }
  // `fresh` now holds the failed writer, whose worker has ended.
  fresh.reset();
  // Events that waited in the queue, and the failed writer's pending
  // transaction, are applied by the new writer.
  rs.writer->Start(rs.eventChan);
  return OkStatus();
}

bool Pusher::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void Pusher::HandleFailures(const Context& ctx) {
  for (;;) {
    PopResult<std::string> uuid = failedReplicaset_->Pop(ctx);
    if (!uuid.ok()) return;
    logger_.Warn("Replicaset failure", log::String("UUID", *uuid.item));
    Status s = recoverReplicaset(*uuid.item);
    if (s.ok()) continue;
    if (Stopped() || ctx.Done()) return;
    // Nothing may be dropped: a replicaset that cannot be brought back ends
    // the program, and the pusher takes no further event.
    fatal_("Failed to recover replicaset", {log::String("UUID", *uuid.item), log::Err(s.error())});
    (void)stopPusher(false, /*from_handler=*/true);
    return;
  }
}

void Pusher::Recover(std::optional<SourceSchema> schema) {
  if (schema) {
    std::lock_guard lock(mu_);
    sourceSchema_ = std::move(*schema);
  }
  for (const auto& [uuid, rs] : replicasets_) {
    if (Status s = recoverReplicaset(uuid); !s.ok()) {
      logger_.Error("Recovery failed; the pusher stops", log::String("UUID", uuid), log::Err(s.error()));
      (void)stopPusher(false);
      return;
    }
  }
  if (Status s = updateClusterInfo(); !s.ok()) {
    fatal_("Failed to update cluster info during recovery", {log::Err(s.error())});
  }
}

void Pusher::StopPusher() { (void)stopPusher(false); }
Status Pusher::StopPusherWhenDrained() { return stopPusher(true); }

Status Pusher::stopPusher(bool drained, bool from_handler) {
  logger_.Info("Stopping pusher...");
  Status result = OkStatus();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  for (const auto& [uuid, rs] : replicasets_) {
    std::lock_guard lock(rs->mu);
    if (rs->stopped) continue;
    rs->stopped = true;
    // Closing the queue also wakes a Push waiting on it.
    rs->eventChan->Close();
    if (drained) {
      logger_.Info("Waiting until replicaset writer drained", log::String("UUID", uuid));
      rs->writer->WaitUntilStopped();
      // A writer whose commit failed stopped before the failure handler
      // could recover it (the stop holds the lock the recovery needs), and
      // one whose last positions could not be stored ended with them: its
      // pending transaction, the queued events or the positions are still
      // to be applied. The recoveries are counted as the failure handler's.
      for (;;) {
        const writer::Writer::Unfinished left = rs->writer->LeftWork();
        if (left.key.empty()) break;
        if (ctx_.Done()) {
          result = Error(Code::kAborted, fmt::format("replicaset {} stopped with its {} undone", uuid, left.what));
          break;
        }
        logger_.Warn("Writer failed while draining; recovering", log::String("UUID", uuid),
                     log::String("Unfinished", left.what));
        if (Status s = recoverLocked(uuid, *rs); !s.ok()) {
          fatal_("Failed to recover replicaset", {log::String("UUID", uuid), log::Err(s.error())});
          result = Error::Wrap(fmt::format("replicaset {} did not drain", uuid), s.error());
          break;
        }
        rs->writer->WaitUntilStopped();
      }
    } else {
      rs->writer->Stop();
    }
    (void)rs->storage->Close();
  }
  {
    std::lock_guard routers(router_mu_);
    for (auto& [host, router] : routers_) (void)router->Close();
  }
  handler_cancel_.Cancel();
  // Joined once, by the first stop that gets here: the live stream's stop
  // and a failed Recover on the event loop may stop at once, and each
  // returns only once no recovery runs any more. The handler's own stop
  // (after a failed recovery) never joins it.
  if (!from_handler) {
    std::lock_guard join(join_mu_);
    if (failure_handler_.joinable()) failure_handler_.join();
  }
  logger_.Info("Pusher successfully stopped");
  return result;
}

}  // namespace gxr::klpusher
