#pragma once
// Scripted source rows for the gateway tests: one replica (id 1), so a row
// at LSN n has the vclock {0, n} and the vclock sum n.

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/event.h"
#include "sdk/schema.h"
#include "src/proto/gateway.pb.h"
#include "tests/support/pack_util.h"
#include "tests/support/fake_streamer.h"

namespace gxr::gateway::testing {

inline constexpr uint32_t kUsers = 512;       // users: id, bucket_id, name
inline constexpr uint32_t kTruncate = 330;    // _truncate: id, count
inline constexpr uint32_t kState = 700;       // _cdc_state: replicaset_uuid, vclock
inline constexpr uint32_t kSkipped = 600;     // qvx_skipped: not replicated

// The schema of the test sources; `bucket_pos` is the position of
// "bucket_id" in users (0-based, after "id").
inline sdk::Schema TestSchema(uint32_t bucket_pos = 1) {
  sdk::Schema schema;
  auto add = [&](uint32_t id, std::string name, std::vector<std::string> fields) {
    testsupport::AddSpace(schema, id, name, fields);
  };
  std::vector<std::string> users = {"id", "name", "extra"};
  users.insert(users.begin() + bucket_pos, "bucket_id");
  add(kUsers, "users", users);
  add(kTruncate, "_truncate", {"id", "count"});
  add(kState, "_cdc_state", {"replicaset_uuid", "vclock"});
  add(kSkipped, "qvx_skipped", {"id"});
  return schema;
}

// Row kinds of a scripted log.
enum class Kind { kData, kSkipped, kNop, kControl, kTruncate, kState };

// A row at `lsn` of the transaction `tsn` (0: no transaction number).
inline sdk::CDCEvent::Fields MakeRow(Kind kind, uint64_t lsn, uint64_t tsn, bool commit) {
  using testsupport::Arr;
  using testsupport::Str;
  using testsupport::V;
  sdk::CDCEvent::Fields f;
  f.lsn = lsn;
  f.tsn = tsn;
  f.has_tsn = tsn != 0;
  f.is_commit = commit;
  f.vclock = {0, lsn};
  switch (kind) {
    case Kind::kData:
      f.event_type = "INSERT";
      f.space_id = kUsers;
      f.space_name = "users";
      // With bucket_id at position 1 the bucket is 7; at position 2, 9.
      f.after = Arr({V(lsn), V(7), V(9), Str("x")});
      break;
    case Kind::kSkipped:
      f.event_type = "INSERT";
      f.space_id = kSkipped;
      f.space_name = "qvx_skipped";
      f.after = Arr({V(lsn)});
      break;
    case Kind::kNop:
      f.event_type = "UNKNOWN";
      break;
    case Kind::kControl:
      break;  // no type at all
    case Kind::kTruncate:
      f.event_type = "INSERT";
      f.space_id = kTruncate;
      f.space_name = "_truncate";
      f.after = Arr({V(kUsers), V(1)});
      break;
    case Kind::kState:
      f.event_type = "REPLACE";
      f.space_id = kState;
      f.space_name = "_cdc_state";
      f.after = Arr({Str("rs"), Arr({V(0), V(lsn)})});
      break;
  }
  return f;
}

inline uint64_t VClockSum(const ::gxr::Event& e) {
  uint64_t s = 0;
  for (uint64_t c : e.vclock()) s += c;
  return s;
}

}  // namespace gxr::gateway::testing
