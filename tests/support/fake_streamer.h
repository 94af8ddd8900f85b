#pragma once
// FakeSource and FakeStreamer: an in-memory source instance and the
// replicaset streamer over it, for tests above the replication client.
//
// A FakeSource holds a scripted write-ahead log (change events with their
// vclocks, in log order), a snapshot and a schema. A FakeStreamer made for
// it replays the log like a subscription does: GetEvents(from) hands every
// row whose vclock lies past `from` (by vclock sum) to the applier, then
// waits until its context ends and returns Ok, as a live subscription that
// has nothing more to read. Rows go in batches (all that are in the log, or
// at most SetBatchRows of them), each followed by the applier's Flush. A connection can be scripted to drop after a
// number of rows (GetEvents then returns an end-of-stream error), the
// running subscriptions can be dropped (DropConnections), the next one can
// fail at once (FailNextSubscription), a source can refuse connections, and
// a snapshot can fail after a number of rows.
// SetOldest plays the source's log collection: streamers report that
// position (GetOldestVClock; nullopt, as from a server that reports none,
// until it is set), and no subscription hands over a row at or below it:
// one whose next row is such a row hands over nothing more, as a source
// that accepted a subscription from a position it no longer holds.
// CollectOnNextSubscription plays a collection that a streamer finds when it
// comes to resume. Each source keeps and collects its own log, as the
// instances of one replicaset do.
//
// FakeSources maps URIs to sources and is the factory a gateway is given.
//
// Thread-safety: every method may be called from any thread; one streaming
// call per streamer at a time, as with the real one. The sources must
// outlive every streamer made from them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sdk/event.h"
#include "sdk/schema.h"
#include "sdk/streamer.h"

namespace gxr::testsupport {

// Adds the space `id` named `name` with `fields` (in position order, each of
// type `type`) to both maps of `schema`.
inline void AddSpace(sdk::Schema& schema, uint32_t id, const std::string& name,
                     const std::vector<std::string>& fields, const std::string& type = "any") {
  sdk::Space s;
  s.ID = id;
  s.Name = name;
  for (uint32_t i = 0; i < fields.size(); ++i) {
    sdk::Field f{i, fields[i], type};
    s.Fields[fields[i]] = f;
    s.FieldsByID[i] = f;
  }
  schema.Spaces[name] = s;
  schema.SpacesByID[id] = s;
}

// The field map of a space by position, as the real streamer attaches it to
// the events of that space; null when the schema lacks the space.
inline sdk::SpaceSchemaRef SpaceSchemaOf(const sdk::Schema& schema, uint64_t space_id) {
  auto it = schema.SpacesByID.find(static_cast<uint32_t>(space_id));
  if (it == schema.SpacesByID.end()) return nullptr;
  auto fields = std::make_shared<sdk::SpaceSchema>();
  for (const auto& [pos, f] : it->second.FieldsByID) {
    korvel::Field kf;
    kf.id = pos;
    kf.name = f.Name;
    kf.type = f.Type;
    (*fields)[pos] = kf;
  }
  return fields;
}

class FakeSource {
 public:
  FakeSource(std::string replicaset_uuid, std::string host)
      : replicaset_uuid_(std::move(replicaset_uuid)), host_(std::move(host)) {}

  const std::string& ReplicasetUUID() const { return replicaset_uuid_; }
  const std::string& Host() const { return host_; }

  void SetSchema(sdk::Schema schema) {
    std::lock_guard lock(mu_);
    schema_ = std::move(schema);
  }
  sdk::Schema Schema() const {
    std::lock_guard lock(mu_);
    return schema_;
  }
  // Appends a row to the log (the replicaset UUID is stamped on it).
  void Append(sdk::CDCEvent::Fields row) {
    std::lock_guard lock(mu_);
    row.replicaset_uuid = replicaset_uuid_;
    log_.push_back(std::move(row));
    cv_.notify_all();
  }
  void SetSnapshot(std::vector<sdk::CDCEvent::Fields> rows, sdk::VClock vclock,
                   std::optional<size_t> fail_after = std::nullopt) {
    std::lock_guard lock(mu_);
    snapshot_ = std::move(rows);
    snapshot_vclock_ = std::move(vclock);
    snapshot_fail_after_ = fail_after;
  }
  // Subscriptions hand over at most `rows` rows per batch (default: every
  // row that is in the log).
  void SetBatchRows(size_t rows) {
    std::lock_guard lock(mu_);
    batch_rows_ = rows;
  }
  // The next connection made drops after handing over `rows` rows.
  void DropNextConnectionAfter(size_t rows) {
    std::lock_guard lock(mu_);
    drops_.push_back(rows);
  }
  // Ends every running subscription with an end-of-stream error, as a
  // dropped connection does.
  void DropConnections() {
    std::lock_guard lock(mu_);
    ++drop_epoch_;
    cv_.notify_all();
  }
  // The next subscription ends at once with `error`, as a streamer that
  // gives up before it hands over a row.
  void FailNextSubscription(Error error) {
    std::lock_guard lock(mu_);
    subscription_error_ = std::move(error);
  }
  // The next subscription collects the log up to `oldest` (SetOldest) and
  // ends at once with a PositionNotHeldError from its start, as a streamer
  // that finds its position collected when it comes to resume.
  void CollectOnNextSubscription(sdk::VClock oldest) {
    std::lock_guard lock(mu_);
    collect_on_subscription_ = std::move(oldest);
  }
  // The oldest position the log holds from now on (see the top comment).
  void SetOldest(std::optional<sdk::VClock> oldest) {
    std::lock_guard lock(mu_);
    oldest_ = std::move(oldest);
    cv_.notify_all();
  }
  // The next `n` reads of the oldest position fail, as from an instance
  // that does not answer in time.
  void FailOldestReads(size_t n) {
    std::lock_guard lock(mu_);
    failed_reads_ = n;
  }
  // How often a streamer's GetOldestVClock was called.
  size_t OldestReads() const {
    std::lock_guard lock(mu_);
    return oldest_reads_;
  }
  // While down, making a streamer fails with "connection refused".
  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  // The outcomes of the next connection tries, in order (true: refused);
  // once used up, Down decides.
  void ScriptConnects(std::vector<bool> refused) {
    std::lock_guard lock(mu_);
    connect_script_.assign(refused.begin(), refused.end());
  }
  // Counts one connection try; true when it is refused.
  bool TryConnect() {
    std::lock_guard lock(mu_);
    ++tries_;
    cv_.notify_all();
    if (connect_script_.empty()) return down_;
    const bool refused = connect_script_.front();
    connect_script_.pop_front();
    return refused;
  }
  // Waits until `n` connection tries were made, or `ctx` ends.
  bool WaitConnectTries(size_t n, const Context& ctx = Context()) const {
    std::unique_lock lock(mu_);
    return ctx.Wait(cv_, lock, [&] { return tries_ >= n; });
  }

  // The start vclock of every GetEvents call so far, in order.
  std::vector<sdk::VClock> Subscriptions() const {
    std::lock_guard lock(mu_);
    return subscriptions_;
  }
  size_t StreamersMade() const {
    std::lock_guard lock(mu_);
    return made_;
  }
  // Streamers made and not yet destroyed.
  size_t OpenStreamers() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  // Waits until `n` subscriptions have handed over every row of the log and
  // wait for more, or `ctx` ends.
  bool WaitIdle(size_t n, const Context& ctx = Context()) const {
    std::unique_lock lock(mu_);
    return ctx.Wait(cv_, lock, [&] { return idle_ >= n; });
  }
  // Waits until no streamer of this source is open.
  bool WaitAllClosed(const Context& ctx = Context()) const {
    std::unique_lock lock(mu_);
    return ctx.Wait(cv_, lock, [&] { return open_ == 0; });
  }

 private:
  friend class FakeStreamer;

  static uint64_t Sum(const sdk::VClock& v) { return std::accumulate(v.begin(), v.end(), uint64_t{0}); }
  // True when the log no longer holds `row`: no component but 0 is past
  // the oldest position. Under mu_.
  bool PurgedLocked(const sdk::CDCEvent::Fields& row) const {
    if (!oldest_) return false;
    for (size_t i = 1; i < row.vclock.size(); ++i) {
      if (row.vclock[i] > (i < oldest_->size() ? (*oldest_)[i] : 0)) return false;
    }
    return true;
  }

  const std::string replicaset_uuid_;
  const std::string host_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  sdk::Schema schema_;                              // guarded by mu_
  std::vector<sdk::CDCEvent::Fields> log_;          // guarded by mu_
  std::vector<sdk::CDCEvent::Fields> snapshot_;     // guarded by mu_
  sdk::VClock snapshot_vclock_;                     // guarded by mu_
  std::optional<size_t> snapshot_fail_after_;       // guarded by mu_
  std::deque<size_t> drops_;                        // guarded by mu_
  bool down_ = false;                               // guarded by mu_
  std::deque<bool> connect_script_;                 // guarded by mu_
  size_t tries_ = 0;                                // guarded by mu_
  std::vector<sdk::VClock> subscriptions_;          // guarded by mu_
  size_t made_ = 0;                                 // guarded by mu_
  size_t open_ = 0;                                 // guarded by mu_
  size_t idle_ = 0;                                 // guarded by mu_
  size_t batch_rows_ = SIZE_MAX;                    // guarded by mu_
  uint64_t drop_epoch_ = 0;                         // guarded by mu_
  std::optional<sdk::VClock> oldest_;               // guarded by mu_
  std::optional<Error> subscription_error_;         // guarded by mu_
  std::optional<sdk::VClock> collect_on_subscription_;  // guarded by mu_
  size_t oldest_reads_ = 0;                         // guarded by mu_
  size_t failed_reads_ = 0;                         // guarded by mu_
};

class FakeStreamer final : public sdk::ReplicasetStreamer {
 public:
  explicit FakeStreamer(FakeSource& source) : source_(source) {
    std::lock_guard lock(source_.mu_);
    ++source_.made_;
    ++source_.open_;
    schema_ = source_.schema_;
  }
  ~FakeStreamer() override {
    std::lock_guard lock(source_.mu_);
    --source_.open_;
    source_.cv_.notify_all();
  }

  Status GetEvents(const Context& ctx, const std::optional<sdk::VClock>& vclock,
                   sdk::ReplicasetApplier& applier) override {
    std::optional<size_t> drop;
    size_t next = 0;
    uint64_t epoch = 0;
    {
      std::lock_guard lock(source_.mu_);
      epoch = source_.drop_epoch_;
      source_.subscriptions_.push_back(vclock.value_or(sdk::VClock{}));
      if (source_.subscription_error_) {
        Error err = std::move(*source_.subscription_error_);
        source_.subscription_error_.reset();
        return err;
      }
      if (source_.collect_on_subscription_) {
        source_.oldest_ = std::move(source_.collect_on_subscription_);
        source_.collect_on_subscription_.reset();
        source_.cv_.notify_all();
        return Error(Code::kOutOfRange, std::make_shared<sdk::PositionNotHeldError>(vclock.value_or(sdk::VClock{}),
                                                                                    *source_.oldest_));
      }
      if (!source_.drops_.empty()) {
        drop = source_.drops_.front();
        source_.drops_.pop_front();
      }
      const uint64_t from = vclock ? FakeSource::Sum(*vclock) : 0;
      while (next < source_.log_.size() && FakeSource::Sum(source_.log_[next].vclock) <= from) ++next;
    }
    size_t handed = 0;
    bool counted_idle = false;
    // Like the real streamer: the rows that are there go as one batch (at
    // most batch_rows_ of them), and the applier is flushed after each batch
    // and on every way out.
    auto done = [&](Status st) {
      Status flushed = applier.Flush(ctx);
      return st.ok() ? flushed : st;
    };
    for (;;) {
      std::vector<sdk::CDCEvent::Fields> batch;
      {
        std::unique_lock lock(source_.mu_);
        // A row the log no longer holds is never handed over: the
        // subscription goes quiet, as at the end of the log.
        auto ready = [&] { return next < source_.log_.size() && !source_.PurgedLocked(source_.log_[next]); };
        if (!ready() && !counted_idle) {
          ++source_.idle_;
          counted_idle = true;
          source_.cv_.notify_all();
        }
        if (!ctx.Wait(source_.cv_, lock, [&] { return ready() || source_.drop_epoch_ != epoch; })) {
          return done(OkStatus());
        }
        if (source_.drop_epoch_ != epoch) return done(Error(Code::kUnavailable, "EOF: connection dropped"));
        while (ready() && batch.size() < source_.batch_rows_) batch.push_back(source_.log_[next++]);
      }
      for (auto& row : batch) {
        if (drop && handed == *drop) return done(Error(Code::kUnavailable, "EOF: connection dropped"));
        row.space_schema = SpaceSchemaOf(row.space_id);
        if (Status st = applier.Apply(ctx, std::make_unique<sdk::CDCEvent>(std::move(row))); !st.ok()) return done(st);
        ++handed;
      }
      GXR_RETURN_IF_ERROR(applier.Flush(ctx));
      if (drop && handed == *drop) return done(Error(Code::kUnavailable, "EOF: connection dropped"));
      counted_idle = false;
    }
  }

  Result<std::optional<sdk::VClock>> GetOldestVClock(const Context&) const override {
    std::lock_guard lock(source_.mu_);
    ++source_.oldest_reads_;
    if (source_.failed_reads_ > 0) {
      --source_.failed_reads_;
      return Error(Code::kUnavailable, "can't read the oldest kept position from korvel: i/o timeout");
    }
    return source_.oldest_;
  }
  std::string GetHost() const override { return source_.host_; }
  std::string GetReplicasetUUID() const override { return source_.replicaset_uuid_; }
  sdk::Schema GetSchema() const override { return schema_; }

  Result<sdk::VClock> GetSnapshot(const Context& ctx, sdk::ReplicasetApplier& applier) override {
    std::vector<sdk::CDCEvent::Fields> rows;
    std::optional<size_t> fail_after;
    sdk::VClock vclock;
    {
      std::lock_guard lock(source_.mu_);
      rows = source_.snapshot_;
      fail_after = source_.snapshot_fail_after_;
      vclock = source_.snapshot_vclock_;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      if (fail_after && i == *fail_after) {
        (void)applier.Flush(ctx);
        return Error(Code::kUnavailable, "Replica.FetchSnapshot(" + source_.replicaset_uuid_ + "): EOF");
      }
      sdk::CDCEvent::Fields row = rows[i];
      row.replicaset_uuid = source_.replicaset_uuid_;
      row.space_schema = SpaceSchemaOf(row.space_id);
      auto e = std::make_unique<sdk::CDCEvent>(std::move(row));
      e->SetIsSnap(true);
      if (Status st = applier.Apply(ctx, std::move(e)); !st.ok()) {
        (void)applier.Flush(ctx);
        return st.error();
      }
    }
    GXR_RETURN_IF_ERROR(applier.Flush(ctx));
    return vclock;
  }

 private:
  sdk::SpaceSchemaRef SpaceSchemaOf(uint64_t space_id) const { return testsupport::SpaceSchemaOf(schema_, space_id); }

  FakeSource& source_;
  sdk::Schema schema_;
};

// URI -> source; its Factory is a gateway's streamer factory.
class FakeSources {
 public:
  FakeSource& Add(const std::string& uri, const std::string& replicaset_uuid) {
    std::lock_guard lock(mu_);
    auto& s = sources_[uri];
    s = std::make_unique<FakeSource>(replicaset_uuid, uri);
    return *s;
  }
  FakeSource& Get(const std::string& uri) {
    std::lock_guard lock(mu_);
    return *sources_.at(uri);
  }
  Result<std::unique_ptr<sdk::ReplicasetStreamer>> Make(const std::string& uri) {
    FakeSource* s = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = sources_.find(uri);
      if (it != sources_.end()) s = it->second.get();
    }
    if (s == nullptr || s->TryConnect()) {
      return Error(Code::kUnavailable, "korvel.Connect(" + uri + "): connection refused");
    }
    return std::unique_ptr<sdk::ReplicasetStreamer>(std::make_unique<FakeStreamer>(*s));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<FakeSource>> sources_;  // guarded by mu_
};

}  // namespace gxr::testsupport
