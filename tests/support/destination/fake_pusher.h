#pragma once
// FakeCluster and FakePusher: a small working stand-in for the destination
// cluster behind klpusher::EventPusher, for tests of the gateway client.
//
// The cluster keeps, per source replicaset, the stored position and the
// applied transactions, as a destination storage would: a transaction (the
// events up to a commit event, or one event without a TSN) is applied when
// its last event is pushed, unless the stored position already covers its
// vclock; snapshot rows mark the replicaset's load unfinished until the
// closing NOP stores the snapshot's vclock. Pushers made by its factory
// share it, as the pushers of one program share the destination cluster.
//
// Fault switches: make the next pushes fail (an unroutable bucket), make the
// factory fail, make position reads fail, hold pushes until released (a full
// destination queue), hold the stops of pushers until released. A wipe while another pusher still runs (its writers
// could commit after the wipe) is counted.
//
// Thread-safety: every method is thread-safe.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "src/internal/destination/client.h"
#include "src/pkg/klpusher/event_pusher.h"

namespace gxr::testsupport {

class FakePusher;

class FakeCluster {
 public:
  struct Applied {
    std::string replicaset;
    int64_t tsn = 0;  // 0 for events without a TSN
    std::vector<uint64_t> vclock;
    size_t events = 0;
    bool snapshot = false;
  };

  // The factory to hand to the client.
  destination::PusherFactory Factory();

  // Stored position of a source replicaset (what GetState reports; with a
  // position or a load mark, RecordedSources lists it).
  void SetStored(const std::string& replicaset, std::optional<std::vector<uint64_t>> vclock,
                 bool unfinished = false);
  std::optional<std::vector<uint64_t>> Stored(const std::string& replicaset) const;
  // The replicaset's record says a load runs (or broke).
  bool LoadUnfinished(const std::string& replicaset) const;

  // The next `n` pushes fail with "non existing bucket_id in destination cluster".
  void FailPushes(int n);
  // The next `n` pushers the factory makes fail to start.
  void FailStarts(int n);
  // The next `n` GetState calls fail (a storage that cannot be read).
  void FailStates(int n);
  // Rebootstraps asked while a pusher other than the wiping one had taken
  // events and had not been stopped.
  size_t WipesBesideRunningPushers() const;
  // Pushers that took events and have not been stopped, and a wait until
  // there are `n` of them (false when `ctx` ends first).
  size_t RunningPushers() const;
  bool WaitRunningPushers(const Context& ctx, size_t n) const;
  // While held, Push waits (until released or the pusher stops).
  void HoldPushes(bool hold);
  // While held, stopping a pusher waits until released (writers that take
  // long to stop); the stops waiting now, and a wait until `n` do.
  void HoldStops(bool hold);
  size_t StopsWaiting() const;
  bool WaitStopsWaiting(const Context& ctx, size_t n) const;

  // PushEvents calls, and those that ended with a transaction open (the
  // client hands over whole transactions only).
  size_t PushRuns() const;
  size_t SplitRuns() const;

  std::vector<Applied> AppliedLog() const;
  // Events pushed so far (every pusher), and recoveries and wipes asked.
  size_t Pushed() const;
  size_t Recovers() const;
  size_t Rebootstraps() const;
  size_t PushersMade() const;
  // Waits until `n` transactions were applied or `ctx` ends; true when they
  // were.
  bool WaitApplied(const Context& ctx, size_t n) const;

 private:
  friend class FakePusher;
  Status Push(const Event& e, const bool& stopped);
  void Stopped();

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  struct Record {
    std::optional<std::vector<uint64_t>> vclock;
    bool unfinished = false;
  };
  std::map<std::string, Record> stored_;                 // guarded by mu_
  std::map<std::string, uint64_t> signature_;           // guarded by mu_
  std::vector<Applied> applied_;                         // guarded by mu_
  std::map<std::string, Applied> open_;                 // guarded by mu_: per replicaset
  int fail_pushes_ = 0;                                  // guarded by mu_
  int fail_starts_ = 0;                                  // guarded by mu_
  int fail_states_ = 0;                                  // guarded by mu_
  std::set<const FakePusher*> active_;                 // guarded by mu_: took events, not stopped
  size_t wipes_beside_running_ = 0;                      // guarded by mu_
  bool hold_ = false;                                    // guarded by mu_
  bool hold_stops_ = false;                              // guarded by mu_
  size_t stops_waiting_ = 0;                             // guarded by mu_
  size_t pushed_ = 0, recovers_ = 0, rebootstraps_ = 0, made_ = 0;  // guarded by mu_
  size_t push_runs_ = 0, split_runs_ = 0;                            // guarded by mu_
};

}  // namespace gxr::testsupport
