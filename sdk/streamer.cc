#include "sdk/streamer.h"

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "connector/net_conn.h"
#include "connector/requests.h"
#include "connector/uuid/uuid.h"
#include "replica/vclock.h"

namespace gxr::sdk {

// Newer servers report the replicaset under box.info.replicaset; older ones
// only under box.info.cluster. Nothing from outside is spliced into it.
const char* const kReplicasetUUIDExpression =
    "local info = box.info "
    "if info.replicaset ~= nil and info.replicaset.uuid ~= nil then return info.replicaset.uuid end "
    "return info.cluster.uuid";
const char* const kInstanceUUIDExpression = "return box.info.uuid";
// box.info.gc is called, not read: its value is the collector's state only
// when called. Servers without it answer nil.
const char* const kOldestVClockExpression =
    "local gc = box.info.gc "
    "if gc == nil then return nil end "
    "return gc().vclock";

namespace {

constexpr Duration kDefaultDialTimeout = std::chrono::seconds(10);
constexpr Duration kDefaultIoTimeout = std::chrono::seconds(10);
constexpr uint64_t kDefaultDriverAttempts = 3;
constexpr Duration kDefaultReconnectSleep = std::chrono::seconds(1);

korvel::Nanos ToNanos(Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::string VClockText(const VClock& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

// The vclock of a Lua table {[id] = lsn} as a server encodes it: a map, or
// an array of ids 1..n when its keys are those (nil where an id has none).
// Ids are bounded by what a vclock can hold.
Result<VClock> DecodeLuaVclock(const msgpack::Value& v) {
  replica::Vclock out;
  auto set = [&](const msgpack::Value& id, const msgpack::Value& lsn) -> Status {
    auto i = id.GetUint64();
    if (!i.ok()) return gxr::Error(Code::kDataLoss, fmt::format("replica id {} is not one", id.ToString()));
    if (lsn.IsNil()) return OkStatus();
    auto n = lsn.GetUint64();
    if (!n.ok()) return gxr::Error(Code::kDataLoss, fmt::format("LSN {} is not one", lsn.ToString()));
    if (Status st = out.Set(*i, *n); !st.ok()) return gxr::Error(Code::kDataLoss, st.error().ToString());
    return OkStatus();
  };
  if (v.IsMap()) {
    for (const auto& [id, lsn] : v.GetMap()) GXR_RETURN_IF_ERROR(set(id, lsn));
  } else if (v.IsArray()) {
    const auto& lsns = v.GetArray();
    for (size_t i = 0; i < lsns.size(); ++i) GXR_RETURN_IF_ERROR(set(msgpack::Value(i + 1), lsns[i]));
  } else {
    return gxr::Error(Code::kDataLoss, fmt::format("can't convert {} to a vclock", v.ToString()));
  }
  return out.ToVector();
}

const gxr::Error& StreamerClosedError() {
  static const gxr::Error kErr(Code::kCancelled, "replicaset streamer is closed");
  return kErr;
}

// Opens one node. `prev_replicaset_uuid` is the replicaset UUID of the
// previous address (empty for the first); `replicaset_uuid` receives this
// instance's. On failure everything opened here is closed by the node's
// destructor before the error is returned.
Result<std::unique_ptr<KLNode>> OpenNode(const std::string& address, const Options& options,
                                         const std::string& prev_replicaset_uuid,
                                         std::string* replicaset_uuid) {
  auto node = std::make_unique<KLNode>();
  node->host = address;
  const Duration connect_timeout =
      options.ConnectTimeout > Duration::zero() ? options.ConnectTimeout : kDefaultDialTimeout;

  korvel::Opts copts;
  copts.User = options.User;
  copts.Pass = options.Password;
  copts.Transport = options.Transport;
  copts.Ssl = korvel::SslOpts{options.SslKeyFile, options.SslCertFile, options.SslCaFile,
                              options.SslCiphers};
  copts.Reconnect = ToNanos(options.ReconnectTimeout);
  copts.MaxReconnects =
      options.ReconnectAttempts > 0 ? static_cast<uint64_t>(options.ReconnectAttempts) : 0;
  // The connector connection's own timeout would be 500 ms without
  // reconnects: both connections of the instance get the connect timeout.
  copts.Dialer = options.DialerForTest ? options.DialerForTest
                                       : std::make_shared<korvel::TimeoutDialer>(ToNanos(connect_timeout));
  auto conn = korvel::Connection::Connect(address, std::move(copts));
  if (!conn.ok()) return gxr::Error::Wrap(fmt::format("korvel.Connect({})", address), conn.error());
  node->Connection = std::move(conn).value();

  if (auto ping = node->Connection->Do(korvel::NewPingRequest())->Get(); !ping.ok()) {
    return gxr::Error::Wrap(fmt::format("conn.Ping({})", address), ping.error());
  }

  auto rs_uuid = getEvalString(*node->Connection, kReplicasetUUIDExpression);
  if (!rs_uuid.ok()) return gxr::Error::Wrap("can't read replicasetUUID from korvel", rs_uuid.error());
  *replicaset_uuid = *rs_uuid;
  if (!prev_replicaset_uuid.empty() && prev_replicaset_uuid != *replicaset_uuid) {
    return gxr::Error(Code::kInvalidArgument,
                      fmt::format("got instances from different replicasets: {} and {}",
                                  prev_replicaset_uuid, *replicaset_uuid));
  }

  auto instance_uuid = getEvalString(*node->Connection, kInstanceUUIDExpression);
  if (!instance_uuid.ok()) {
    return gxr::Error::Wrap("can't read instanceUUID from korvel", instance_uuid.error());
  }
  node->InstanceUUID = *instance_uuid;
  node->Schema = node->Connection->GetSchema();

  korvel::DialOpts dopts;
  dopts.DialTimeout = ToNanos(connect_timeout);
  dopts.IoTimeout =
      ToNanos(options.IoTimeoutForTest > Duration::zero() ? options.IoTimeoutForTest : kDefaultIoTimeout);
  dopts.Transport = options.Transport;
  dopts.Ssl = korvel::SslOpts{options.SslKeyFile, options.SslCertFile, options.SslCaFile,
                              options.SslCiphers};
  dopts.User = options.User;
  dopts.Password = options.Password;
  node->BxpConsumerFactory = std::make_unique<replica::BxpConsumerFactory>(address, std::move(dopts));

  node->ReplicaUUID =
      !options.UUID.empty() ? options.UUID : korvel::uuid::UUID::NewTimeBased().String();

  node->logger = options.Logger.With({log::String("replicaset_uuid", *replicaset_uuid),
                                      log::String("instance_uuid", node->InstanceUUID)});

  replica::ReplicaOpts ropts;
  ropts.Anonymous = options.Anonymous;
  ropts.UUID = node->ReplicaUUID;
  ropts.ReplicasetUUID = *replicaset_uuid;
  ropts.ReconnectAttempts = options.ReconnectAttempts > 0
                                ? static_cast<uint64_t>(options.ReconnectAttempts)
                                : kDefaultDriverAttempts;
  ropts.ReconnectSleep =
      options.ReconnectSleep > Duration::zero() ? options.ReconnectSleep : kDefaultReconnectSleep;
  ropts.Logger = node->logger;
  ropts.ReplicationTimeout = Duration::zero();
  auto rep = replica::Replica::NewReplica({node->BxpConsumerFactory.get()}, std::move(ropts));
  if (!rep.ok()) {
    return gxr::Error::Wrap(fmt::format("replica.NewReplica({})", options.Anonymous), rep.error());
  }
  node->Replica = std::move(rep).value();
  return node;
}

}  // namespace

// Registers a streaming call so that Close can end it, and keeps the call
// inside the streamer's gate until it has returned, so that Close (and the
// destructor after it) waits for it.
class ReplicasetCDC::CallScope {
 public:
  CallScope(ReplicasetCDC& owner, const Context& ctx) : owner_(owner), source_(ctx) {
    std::lock_guard lock(owner_.mu_);
    // closed_ is set under mu_ before the gate closes, so a call that gets
    // past it is always let in and always cancelled by Close.
    if (owner_.closed_) return;
    holder_ = owner_.calls_gate_.TryHold();
    if (holder_) owner_.calls_.insert(&source_);
  }
  ~CallScope() {
    {
      std::lock_guard lock(owner_.mu_);
      owner_.calls_.erase(&source_);
    }
    // Last: once the call has left, Close may return and the owner may free
    // the streamer.
    holder_.Release();
  }
  bool refused() const { return !holder_; }
  const Context& ctx() const { return source_.ctx(); }
  // True when Close ended the call, not the caller.
  bool ClosedUnderneath(const Context& caller) const {
    std::lock_guard lock(owner_.mu_);
    return owner_.closed_ && !caller.Done();
  }

 private:
  ReplicasetCDC& owner_;
  CancelSource source_;
  Gate::Holder holder_;
};

Result<std::string> getEvalString(korvel::Connection& connection, const std::string& expression) {
  auto resp = connection.Do(korvel::NewEvalRequest(expression))->Get();
  if (!resp.ok()) return gxr::Error::Wrap(fmt::format("conn.Eval({})", expression), resp.error());
  const auto& data = (*resp)->data;
  if (data.empty()) return std::string();
  if (data[0].IsStr()) return data[0].GetString();
  return gxr::Error(Code::kInvalidArgument,
                    fmt::format("can't convert {} to string", data[0].ToString()));
}

bool PositionBehind(const VClock& position, const VClock& oldest) {
  for (size_t i = 1; i < oldest.size(); ++i) {
    if ((i < position.size() ? position[i] : 0) < oldest[i]) return true;
  }
  return false;
}

std::string PositionNotHeldError::Text() const {
  return fmt::format("the instance no longer holds the position {}: its oldest kept position is {}",
                     VClockText(requested), VClockText(oldest));
}

Result<std::unique_ptr<ReplicasetCDC>> ReplicasetCDC::NewReplicasetStreamer(
    const std::vector<std::string>& addresses, Options options) {
  // Every operation needs a current node.
  if (addresses.empty()) return gxr::Error(Code::kInvalidArgument, "no instance addresses");
  std::unique_ptr<ReplicasetCDC> cdc(new ReplicasetCDC());
  std::string replicaset_uuid;
  for (const std::string& address : addresses) {
    std::string this_uuid;
    auto node = OpenNode(address, options, replicaset_uuid, &this_uuid);
    if (!node.ok()) return node.error();  // `cdc` closes the nodes opened before
    replicaset_uuid = this_uuid;
    const std::string instance_uuid = (*node)->InstanceUUID;
    // Two addresses of one instance keep the first node; the list still
    // names it twice, so switching visits it as often as it was given.
    cdc->nodes_.try_emplace(instance_uuid, std::move(node).value());
    cdc->instance_uuids_.push_back(instance_uuid);
  }
  cdc->replicaset_uuid_ = replicaset_uuid;
  cdc->force_subscribe_ = options.ForceSubscribe;
  cdc->io_timeout_ = options.IoTimeoutForTest > Duration::zero() ? options.IoTimeoutForTest : kDefaultIoTimeout;
  cdc->logger_ = options.Logger.With({log::String("replicaset_uuid", replicaset_uuid)});
  return cdc;
}

ReplicasetCDC::~ReplicasetCDC() { (void)Close(); }

const KLNode& ReplicasetCDC::current() const {
  return *nodes_.at(instance_uuids_[current_instance_index_.load() % instance_uuids_.size()]);
}

std::string ReplicasetCDC::GetHost() const { return current().host; }

std::string ReplicasetCDC::GetCurrentInstanceUUID() const { return current().InstanceUUID; }

sdk::Schema ReplicasetCDC::GetSchema() const { return CopySchema(current().Schema.get()); }

Result<std::optional<VClock>> ReplicasetCDC::GetOldestVClock(const Context& ctx) const {
  auto failed = [](const gxr::Error& err) {
    return gxr::Error::Wrap("can't read the oldest kept position from korvel", err);
  };
  // The client connection has no request timeout of its own.
  CancelSource bounded = CancelSource::WithTimeout(ctx, io_timeout_);
  auto resp = current().Connection->Do(korvel::NewEvalRequest(kOldestVClockExpression).Context(bounded.ctx()))->Get();
  if (!resp.ok()) {
    return failed(gxr::Error::Wrap(fmt::format("conn.Eval({})", kOldestVClockExpression), resp.error()));
  }
  const auto& data = (*resp)->data;
  if (data.empty() || data[0].IsNil()) return std::optional<VClock>();
  auto vclock = DecodeLuaVclock(data[0]);
  if (!vclock.ok()) return failed(vclock.error());
  return std::optional<VClock>(std::move(vclock).value());
}

Status ReplicasetCDC::CheckHeld(const Context& ctx, const VClock& position) const {
  GXR_ASSIGN_OR_RETURN(std::optional<VClock> oldest, GetOldestVClock(ctx));
  if (!oldest || !PositionBehind(position, *oldest)) return OkStatus();
  return gxr::Error(Code::kOutOfRange, std::make_shared<PositionNotHeldError>(position, *oldest));
}

void ReplicasetCDC::switchCurrentNode() {
  logger_.Warn("switching current node");
  const size_t next = (current_instance_index_.load() + 1) % instance_uuids_.size();
  current_instance_index_.store(next);
  logger_.Warn("current source instance switched",
               log::String("new instance UUID", instance_uuids_[next]));
}

Result<VClock> ReplicasetCDC::Snapshot(const Context& ctx, ReplicasetApplier& applier) {
  SubscribeResult r = current().fetchSnapshot(ctx, applier);
  if (!r.Status.ok()) {
    const gxr::Error& err = r.Status.error();
    // The text of the driver's error only; its chain stays reachable.
    return gxr::Error::WithCause(
        err.code(), fmt::format("Replica.FetchSnapshot({}): {}", replicaset_uuid_, err.ToString()), err);
  }
  return std::move(r.VClock);
}

Result<VClock> ReplicasetCDC::GetSnapshot(const Context& ctx, ReplicasetApplier& applier) {
  CallScope call(*this, ctx);
  if (call.refused()) return StreamerClosedError();
  auto r = Snapshot(call.ctx(), applier);
  if (!r.ok() && call.ClosedUnderneath(ctx)) return StreamerClosedError();
  return r;
}

Status ReplicasetCDC::GetEvents(const Context& ctx, const std::optional<VClock>& vclock,
                                ReplicasetApplier& applier) {
  CallScope call(*this, ctx);
  if (call.refused()) return StreamerClosedError();
  Status st = GetEventsImpl(call.ctx(), vclock, applier);
  // Close cancels the call; that is not the caller's cancellation.
  if (call.ClosedUnderneath(ctx)) return StreamerClosedError();
  return st;
}

Status ReplicasetCDC::GetEventsImpl(const Context& ctx, const std::optional<VClock>& vclock,
                                    ReplicasetApplier& applier) {
  logger_.Debug("starting stream",
                log::String("vClock", vclock.has_value() ? VClockText(*vclock) : "[]"));
  VClock start;
  if (!vclock.has_value()) {
    auto snap = Snapshot(ctx, applier);
    if (!snap.ok()) {
      // The call ends for good either way; a cancellation is not a failure.
      if (snap.error().Is(ContextCanceled())) return OkStatus();
      return gxr::Error::Wrap("nil vclock fetching snapshot", snap.error());
    }
    start = std::move(snap).value();
  } else {
    start = *vclock;
  }

  for (;;) {
    SubscribeResult r = current().subscribe(ctx, start, applier);
    start = std::move(r.VClock);
    if (r.Status.ok()) return OkStatus();  // a subscription has no normal end
    const gxr::Error& err = r.Status.error();
    if (err.As<XLogGapError>() != nullptr) {
      logger_.Warn("error trying to start subscribe", log::Err(err));
      if (!force_subscribe_) return err;
      logger_.Info("force subscribe begin");
      auto snap = Snapshot(ctx, applier);
      if (!snap.ok()) {
        if (snap.error().Is(ContextCanceled())) return OkStatus();
        return gxr::Error::WithCause(
            snap.error().code(),
            fmt::format("error trying get snapshot in force subscribe: {}", snap.error().ToString()),
            snap.error());
      }
      start = std::move(snap).value();
      switchCurrentNode();
      continue;
    }
    if (err.Is(ContextCanceled())) {
      logger_.Warn("context canceled");
      return OkStatus();
    }
    if (err.Is(korvel::EofError())) {
      logger_.Error("got EOF", log::Err(err));
      switchCurrentNode();
      // Its log may have been collected past the position reached while
      // the stream was away; it would accept the subscription and send
      // nothing.
      if (Status held = CheckHeld(ctx, start); !held.ok()) {
        if (ctx.Done()) {
          logger_.Warn("context canceled");
          return OkStatus();
        }
        return held;
      }
      continue;
    }
    return err;
  }
}

Status ReplicasetCDC::Close() {
  std::function<Status(KLNode&)> closer;
  bool first_close = false;
  {
    std::lock_guard lock(mu_);
    first_close = !closed_;
    closer = closer_;
    closed_ = true;
    // The sources stay registered until their calls return (CallScope).
    for (const CancelSource* call : calls_) call->Cancel();
  }
  if (!first_close) {
    // Another Close may still be waiting for the calls: so does this one,
    // so that its caller may free the streamer when it returns.
    calls_gate_.Close();
    return OkStatus();
  }
  std::optional<gxr::Error> first;
  for (const std::string& uuid : instance_uuids_) {
    auto it = nodes_.find(uuid);
    if (it == nodes_.end()) continue;
    KLNode& node = *it->second;
    // A node listed twice is closed once; closing again is harmless.
    if (Status st = closer ? closer(node) : node.close(); !st.ok() && !first.has_value()) {
      first = gxr::Error::WithCause(st.error().code(),
                                    fmt::format("cant close connection to node: {}", node.host),
                                    st.error());
    }
  }
  // After the nodes: closing their connections ends whatever a cancelled
  // call may still be blocked on.
  calls_gate_.Close();
  if (first.has_value()) return *first;
  return OkStatus();
}

}  // namespace gxr::sdk
