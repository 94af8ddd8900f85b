#include "src/internal/destination/start_decision.h"

#include <fmt/format.h>

namespace gxr::destination {

Error LoadUnfinished(const std::string& uuid) {
  return Error(Code::kFailedPrecondition,
               fmt::format("the snapshot load of source replicaset {} did not finish; the destination cluster "
                           "must be reloaded: start the destination with --rebootstrap or send POST "
                           "/api/v1/rebootstrap",
                           uuid));
}

Result<StartPlan> DecideStart(std::span<const klpusher::SourceState> states) {
  size_t unloaded = 0;
  for (const klpusher::SourceState& s : states) {
    // Whatever the other storages and replicasets hold: the positions of a
    // cluster in which a load or a wipe was cut say nothing.
    if (s.LoadUnfinished) return StartPlan::kReload;
    if (!s.VClock.has_value()) ++unloaded;
  }
  if (unloaded == 0) return StartPlan::kStream;
  if (unloaded != states.size()) {
    return Error(Code::kFailedPrecondition,
                 "some instances are bootstrapped and some are not, only rebootstrap is "
                 "supported in this case");
  }
  return StartPlan::kInitialLoad;
}

Result<State> LiveRequest(std::span<const klpusher::SourceState> states) {
  State request;
  for (const klpusher::SourceState& st : states) {
    // Never streamed, never skipped: a source replicaset that has not been
    // loaded ends the start as at its beginning.
    if (st.LoadUnfinished) return LoadUnfinished(st.ReplicasetUUID);
    if (!st.VClock) {
      return Error(Code::kFailedPrecondition,
                   fmt::format("source replicaset {} has not been loaded into the destination cluster; "
                               "it must be reloaded: start the destination with --rebootstrap or send "
                               "POST /api/v1/rebootstrap",
                               st.ReplicasetUUID));
    }
    Receiver* r = request.add_receivers();
    r->set_replicasetuuid(st.ReplicasetUUID);
    r->mutable_vclock()->Add(st.VClock->begin(), st.VClock->end());
  }
  return request;
}

}  // namespace gxr::destination
