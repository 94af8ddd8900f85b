#pragma once
// Conversion of the change-capture layer's events into the wire events of
// the gateway service, with the checks an event must pass first.
//
// SDKEvent2PBEvent checks the event (checkEvent), maps its type
// (getEventType), finds its bucket id (extractBucketID) and encodes its
// update operations (encodeOperations), then fills a new wire event. The
// spaces it looks at come from the schema of the replicaset the row came
// from, which the caller passes.
//
// Counters: checkEvent raises "WrongEventType" and "EmptySpaceName" of the
// process reporter before it returns their errors.
//
// Thread-safety: stateless; the caller passes a schema that nobody changes
// during the call.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sdk/event.h"
#include "sdk/schema.h"
#include "src/proto/gateway.pb.h"

namespace gxr::utils {

using Spaces = std::map<std::string, sdk::Space>;
using SpacesByID = std::map<uint32_t, sdk::Space>;

// A space of the users: id 512 or more (as a signed 32-bit number) and a
// name that begins neither with "qvx" nor with "_".
bool IsUserSpace(uint64_t id, std::string_view name);
// A space whose rows the gateway replicates: a user space or "_truncate".
bool IsReplicatedSpace(uint64_t id, std::string_view name);

// "[1 2 3]": a vclock as the error texts print it.
std::string VClockText(const sdk::VClock& vclock);

// The wire event of `event`. Errors: "checkEvent: ...", "extractBucketID:
// ...", "unable to encode operations: ...".
Result<::gxr::Event> SDKEvent2PBEvent(const sdk::Event& event, const Spaces& spaces,
                                      const SpacesByID& spaces_by_id);

// Ok when the event may be converted; otherwise "getEventType: <wrong
// type>" or "Empty space name for space ID <id>, replicaset: <uuid>, vclock:
// <vclock>".
Status checkEvent(const sdk::Event& event);

// Rows of "_truncate" are TRUNCATE; otherwise INSERT, REPLACE, UPDATE,
// DELETE or UPSERT by the type text; any other text fails with "Wrong event
// type: <type>, replicaset: <uuid>, vclock: <vclock>".
Result<::gxr::EventType> getEventType(const sdk::Event& event);

// The bucket id of an INSERT, REPLACE or UPSERT of a user space: the value
// of its field "bucket_id" as a 32-bit number. -1 for every other row.
// Errors: "failed to extract bucket_id: space not found", "...: bucket field
// not found" (after logging the space's fields), "failed to decode after
// tuple: ...", "failed to extract bucket_id: bucket field index is larger
// then length of tuple", and the number converter's own error.
Result<int32_t> extractBucketID(const sdk::Event& event, const Spaces& spaces,
                                const SpacesByID& spaces_by_id);

// True when the event is absent or has no type text or no replicaset UUID.
bool EventIsEmpty(const sdk::Event* event);

// The operations in their map form (see sdk/operation.h); rows without
// operations other than UPDATE and UPSERT give MessagePack nil (0xc0).
Result<std::string> encodeOperations(const sdk::Event& event);

}  // namespace gxr::utils
