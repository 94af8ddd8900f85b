/*
 * FakePusher implements klpusher::EventPusher over one shared FakeCluster, and every method reads
 * or changes the cluster only while holding cluster_.mu_. The cluster's factory makes the pushers,
 * or fails while fail_starts_ remains. Each Push marks its pusher active, then goes to
 * FakeCluster::Push, which gathers events per replicaset in open_ until a commit or a TSN-less
 * event, then skips the transaction or stores its position, signature and log entry. Stop takes a
 * pusher out of active_ and sets its stopped_ flag, waiting first while stops are held. cv_ is
 * notified on each change that Push or a test wait watches.
 */
#include "tests/support/destination/fake_pusher.h"

#include <algorithm>

namespace gxr::testsupport {

namespace {

// True when no component of v is above the stored one; components past the end of stored count as
// 0. Example: stored {5,3} covers {5,2,0} but not {5,2,1}, since 0 < 1. An empty v is always
// covered.
bool Covers(const std::vector<uint64_t>& stored, const std::vector<uint64_t>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if ((i < stored.size() ? stored[i] : 0) < v[i]) return false;
  }
  return true;
}

}  // namespace

class FakePusher : public klpusher::EventPusher {
 public:
  explicit FakePusher(FakeCluster& cluster) : cluster_(cluster) {}
  ~FakePusher() override { Stop(); }

  // Each failing call uses up one of fail_states_. Otherwise there is one state per asked UUID, in
  // the order asked; an unknown UUID gets no vclock and no load mark.
  Result<std::vector<klpusher::SourceState>> GetState(const std::vector<std::string>& uuids) override {
    std::lock_guard lock(cluster_.mu_);
    if (cluster_.fail_states_ > 0) {
      --cluster_.fail_states_;
      return Error(Code::kUnavailable, "Failed to fetch CDC state: storage unreachable");
    }
    std::vector<klpusher::SourceState> out;
    for (const std::string& uuid : uuids) {
      klpusher::SourceState s{uuid, std::nullopt, false};
      if (auto it = cluster_.stored_.find(uuid); it != cluster_.stored_.end()) {
        s.VClock = it->second.vclock;
        s.LoadUnfinished = it->second.unfinished;
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  // Lists in map order each UUID whose record has a position or a load mark; a record set with
  // neither is left out.
  Result<std::vector<std::string>> RecordedSources() override {
    std::lock_guard lock(cluster_.mu_);
    std::vector<std::string> out;
    for (const auto& [uuid, st] : cluster_.stored_) {
      if (st.vclock || st.unfinished) out.push_back(uuid);
    }
    return out;
  }
  Status Push(std::shared_ptr<const Event> event) override {
    {
      std::lock_guard lock(cluster_.mu_);
      if (!stopped_) cluster_.active_.insert(this);
    }
    // Wakes WaitRunningPushers and any waiter watching active_.
    cluster_.cv_.notify_all();
    // stopped_ goes by reference, so a Push held in the wait sees a later Stop and returns the
    // stopped error.
    return cluster_.Push(*event, stopped_);
  }
  // Counts one run per call after the base class has pushed. A successful run that leaves any
  // replicaset's transaction open counts as split; open_ is shared, so an open transaction from
  // another pusher counts too.
  Status PushEvents(std::span<const std::shared_ptr<const Event>> events, size_t* pushed) override {
    Status s = EventPusher::PushEvents(events, pushed);
    std::lock_guard lock(cluster_.mu_);
    ++cluster_.push_runs_;
    if (s.ok() && !cluster_.open_.empty()) ++cluster_.split_runs_;
    return s;
  }
  void Recover(std::optional<klpusher::SourceSchema>) override {
    std::lock_guard lock(cluster_.mu_);
    ++cluster_.recovers_;
  }
  // Counts the wipe, plus one for each other pusher still in active_. Then every record loses its
  // position, the asked UUIDs get load marks (added if absent) and signatures are cleared. Open
  // transactions and the applied log stay.
  Status Rebootstrap(const std::vector<std::string>& uuids) override {
    std::lock_guard lock(cluster_.mu_);
    ++cluster_.rebootstraps_;
    // Another pusher that took events and was not stopped may still
    // commit after the wipe.
    for (const FakePusher* p : cluster_.active_) {
      if (p != this) ++cluster_.wipes_beside_running_;
    }
    // No position survives a wipe: every record becomes a load mark.
    for (auto& [uuid, st] : cluster_.stored_) st = FakeCluster::Record{std::nullopt, true};
    MarkLocked(uuids);
    cluster_.signature_.clear();
    return OkStatus();
  }
  // Replaces each asked record whole, so a stored position is dropped.
  Status MarkLoadStarted(const std::vector<std::string>& uuids) override {
    std::lock_guard lock(cluster_.mu_);
    MarkLocked(uuids);
    return OkStatus();
  }
  std::map<std::string, uint64_t> Signature() const override {
    std::lock_guard lock(cluster_.mu_);
    return cluster_.signature_;
  }
  void StopPusher() override { Stop(); }
  Status StopPusherWhenDrained() override {
    Stop();
    return OkStatus();
  }

 private:
  // cluster_.mu_ held.
  void MarkLocked(const std::vector<std::string>& uuids) {
    for (const std::string& uuid : uuids) cluster_.stored_[uuid] = FakeCluster::Record{std::nullopt, true};
  }
  // Only the first stop of a pusher waits while stops are held; it counts itself in stops_waiting_
  // while it waits. The destructor also calls this, so a destroyed pusher's pointer leaves
  // active_.
  void Stop() {
    std::unique_lock lock(cluster_.mu_);
    if (cluster_.hold_stops_ && !stopped_) {
      ++cluster_.stops_waiting_;
      cluster_.cv_.notify_all();
      cluster_.cv_.wait(lock, [&] { return !cluster_.hold_stops_; });
      --cluster_.stops_waiting_;
    }
    cluster_.active_.erase(this);
    stopped_ = true;
    cluster_.cv_.notify_all();
  }
  FakeCluster& cluster_;
  bool stopped_ = false;  // guarded by cluster_.mu_
};

// The lambda captures this, so the cluster must outlive the factory and every pusher it makes.
// made_ counts failed starts too.
destination::PusherFactory FakeCluster::Factory() {
  return [this](const Context&, klpusher::SourceSchema) -> Result<std::unique_ptr<klpusher::EventPusher>> {
    std::lock_guard lock(mu_);
    ++made_;
    if (fail_starts_ > 0) {
      --fail_starts_;
      return Error(Code::kUnavailable, "klpusher.StartPusher: Failed to connect to any router");
    }
    return std::unique_ptr<klpusher::EventPusher>(new FakePusher(*this));
  };
}

// A held push returns at once when its pusher stops. Stopped and held checks come before the
// failure count, so a stopped pusher uses up no failure. pushed_ counts only events that got past
// both.
Status FakeCluster::Push(const Event& e, const bool& stopped) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !hold_ || stopped; });
  if (stopped) return Error(Code::kFailedPrecondition, "pusher is stopped");
  if (fail_pushes_ > 0) {
    --fail_pushes_;
    return Error(Code::kNotFound, "non existing bucket_id in destination cluster");
  }
  ++pushed_;
  const std::string& rs = e.replicasetuuid();
  std::vector<uint64_t> vclock(e.vclock().begin(), e.vclock().end());
  // TSN, vclock and snapshot flag are overwritten by each event; only the event count adds up.
  Applied& open = open_[rs];
  open.replicaset = rs;
  open.tsn = e.hastsn() ? e.tsn() : 0;
  open.vclock = vclock;
  open.snapshot = e.issnap();
  ++open.events;
  // An event with a TSN that is not a commit leaves the transaction open; an event without a TSN
  // closes at once.
  if (e.hastsn() && !e.iscommit()) return OkStatus();
  Applied done = std::move(open);
  open_.erase(rs);
  Record& st = stored_[rs];
  // A snapshot transaction is logged but stores no position. Example: with stored {5,3}, a commit
  // at {5,3} is skipped and not logged; one at {6,3} is stored with signature 9.
  if (done.snapshot) {
    // A load in progress: the record says so until the closing NOP.
    if (!st.vclock) st.unfinished = true;
  } else if (st.vclock && Covers(*st.vclock, done.vclock)) {
    cv_.notify_all();
    return OkStatus();  // already applied
  } else {
    st.vclock = done.vclock;
    st.unfinished = false;
    uint64_t sum = 0;
    for (uint64_t c : done.vclock) sum += c;
    signature_[rs] = sum;
  }
  applied_.push_back(std::move(done));
  cv_.notify_all();
  return OkStatus();
}

void FakeCluster::SetStored(const std::string& replicaset, std::optional<std::vector<uint64_t>> vclock,
                            bool unfinished) {
  std::lock_guard lock(mu_);
  stored_[replicaset] = Record{std::move(vclock), unfinished};
}

bool FakeCluster::LoadUnfinished(const std::string& replicaset) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find(replicaset);
  return it != stored_.end() && it->second.unfinished;
}

// nullopt both for an unknown replicaset and for one with only a load mark.
std::optional<std::vector<uint64_t>> FakeCluster::Stored(const std::string& replicaset) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find(replicaset);
  if (it == stored_.end()) return std::nullopt;
  return it->second.vclock;
}

// Replaces the count instead of adding to it.
void FakeCluster::FailPushes(int n) {
  std::lock_guard lock(mu_);
  fail_pushes_ = n;
}

void FakeCluster::FailStates(int n) {
  std::lock_guard lock(mu_);
  fail_states_ = n;
}

size_t FakeCluster::WipesBesideRunningPushers() const {
  std::lock_guard lock(mu_);
  return wipes_beside_running_;
}

size_t FakeCluster::RunningPushers() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

void FakeCluster::FailStarts(int n) {
  std::lock_guard lock(mu_);
  fail_starts_ = n;
}

// Releasing notifies, so held pushes continue.
void FakeCluster::HoldPushes(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
  cv_.notify_all();
}

void FakeCluster::HoldStops(bool hold) {
  std::lock_guard lock(mu_);
  hold_stops_ = hold;
  cv_.notify_all();
}

size_t FakeCluster::StopsWaiting() const {
  std::lock_guard lock(mu_);
  return stops_waiting_;
}

// Waits for exactly n, not at least n.
bool FakeCluster::WaitStopsWaiting(const Context& ctx, size_t n) const {
  std::unique_lock lock(mu_);
  return ctx.Wait(cv_, lock, [&] { return stops_waiting_ == n; });
}

std::vector<FakeCluster::Applied> FakeCluster::AppliedLog() const {
  std::lock_guard lock(mu_);
  return applied_;
}

size_t FakeCluster::Pushed() const {
  std::lock_guard lock(mu_);
  return pushed_;
}

size_t FakeCluster::Recovers() const {
  std::lock_guard lock(mu_);
  return recovers_;
}

size_t FakeCluster::Rebootstraps() const {
  std::lock_guard lock(mu_);
  return rebootstraps_;
}

size_t FakeCluster::PushersMade() const {
  std::lock_guard lock(mu_);
  return made_;
}

bool FakeCluster::WaitRunningPushers(const Context& ctx, size_t n) const {
  std::unique_lock lock(mu_);
  return ctx.Wait(cv_, lock, [&] { return active_.size() == n; });
}

// At least n, unlike the running-pusher and stop waits, which need exact counts.
bool FakeCluster::WaitApplied(const Context& ctx, size_t n) const {
  std::unique_lock lock(mu_);
  return ctx.Wait(cv_, lock, [&] { return applied_.size() >= n; });
}

size_t FakeCluster::PushRuns() const {
  std::lock_guard lock(mu_);
  return push_runs_;
}

size_t FakeCluster::SplitRuns() const {
  std::lock_guard lock(mu_);
  return split_runs_;
}

}  // namespace gxr::testsupport
