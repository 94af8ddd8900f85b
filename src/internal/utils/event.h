#pragma once
// Rebuild of a change event from one wire event of the gateway.
//
// NewEvent turns a wire Event into a change-capture record
// (sdk::CDCEvent): it maps the wire type, finds the event's space in the
// given schema, decodes the update operations and attaches the space's
// field map (position -> field), against which the record's decoders name
// fields. GXREvent presents a wire event through the change-capture Event
// interface while NewEvent converts it; it never leaves NewEvent.
//
// Neither program calls it: the destination's writer applies a wire
// event's bytes as they came (src/pkg/klpusher/writer/internal/translate.h),
// so a change of the wire types is not made here.
//
// Stateless; thread-safe.

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "sdk/event.h"
#include "sdk/operation.h"
#include "src/pkg/klpusher/schema/space.h"
#include "src/proto/gateway.pb.h"

namespace gxr::utils {

// Space descriptions by space name.
using Schema = std::map<std::string, klpusher::schema::Space>;

// The change-capture type of a wire type: INSERT, REPLACE, UPDATE, DELETE
// and UPSERT map to the texts of the same name. Every other type (UNKNOWN,
// NOP, TRUNCATE, VCLOCK, numbers outside the enum) fails with "Wrong event
// type: <name or number>"; its change-capture type would be "UNKNOWN".
Result<sdk::EventType> getVEVUVIEventType(int type);

// The field map of a space: one entry per field, keyed by its position.
sdk::SpaceSchemaRef FieldMap(const klpusher::schema::Space& space);

// Rebuilds the change event of `ev`, in this order of checks:
//   a NOP: "NOP event"; an UNKNOWN: "Unknown event type";
//   an unmapped type: "getVEVUVIEventType: Wrong event type: <name>";
//   a space the schema lacks: "space <name> not found in schema";
//   updates that do not decode (an empty field among them): "failed to
//   decode updates: <error>" (a MessagePack nil is the empty list).
// The record has IsMaster false, the SDK time at the Unix epoch and
// StartLSN equal to its LSN; the wire StartLSN and BucketID are not kept.
Result<sdk::CDCEvent> NewEvent(const gxr::Event& ev, const Schema& schema);

// NewEvent after its look-up of the space: the same checks and record, with
// the field map of the event's space given (NewEvent makes it with FieldMap
// for every event). A null map fails as a space the schema lacks.
Result<sdk::CDCEvent> NewEventWithFields(const gxr::Event& ev, const sdk::SpaceSchemaRef& fields);

// A wire event seen through the change-capture Event interface. Its
// decoders answer nothing; Error answers none.
class GXREvent final : public sdk::Event {
 public:
  struct Fields {
    uint64_t lsn = 0;
    uint64_t tsn = 0;
    bool hasTSN = false;
    uint32_t instanceID = 0;
    std::string instanceUUID;
    std::string replicaUUID;
    std::string replicasetUUID;
    sdk::EventType eventType;
    bool isSnap = false, isResharding = false, isDML = false, isDDL = false, isExtWAL = false,
         isCommit = false;
    bool isMaster = false;
    sdk::VClock vClock;
    sdk::Time walTimestamp{}, replicaTimestamp{};
    sdk::Time sdkTimestamp{};
    uint64_t spaceID = 0;
    std::string spaceName;
    sdk::RawTuple pk;
    uint64_t updateBaseIndex = 0;
    uint64_t deleteIndex = 0;
    std::string rawUpdates;
    std::vector<sdk::Operation> updates;
    sdk::RawTuple before, after;
  };

  explicit GXREvent(Fields f) : f_(std::move(f)) {}

  const sdk::RawTuple& After() const override { return f_.after; }
  const sdk::RawTuple& Before() const override { return f_.before; }
  Result<sdk::TupleMap> DecodeAfter2Map() const override { return sdk::TupleMap{}; }
  Result<sdk::Tuple> DecodeAfter2Tuple() const override { return sdk::Tuple{}; }
  Result<sdk::Tuple> DecodePK2Tuple() const override { return sdk::Tuple{}; }
  sdk::UpdateMap DecodeUpdates2Map() const override { return {}; }
  // The update operations one tuple each; like the other decoders here it
  // answers nothing, since the record never leaves NewEvent undecoded.
  Result<std::vector<sdk::Tuple>> DecodeUpdates2Tuples() const { return std::vector<sdk::Tuple>{}; }
  uint64_t DeleteIndex() const override { return f_.deleteIndex; }
  const std::optional<gxr::Error>& Error() const override { return no_error_; }
  bool HasTSN() const override { return f_.hasTSN; }
  uint32_t InstanceID() const override { return f_.instanceID; }
  const std::string& InstanceUUID() const override { return f_.instanceUUID; }
  bool IsCommit() const override { return f_.isCommit; }
  bool IsDDL() const override { return f_.isDDL; }
  bool IsDML() const override { return f_.isDML; }
  bool IsExtWAL() const override { return f_.isExtWAL; }
  bool IsMaster() const override { return f_.isMaster; }
  bool IsResharding() const override { return f_.isResharding; }
  bool IsSnap() const override { return f_.isSnap; }
  uint64_t LSN() const override { return f_.lsn; }
  const sdk::RawTuple& PK() const override { return f_.pk; }
  sdk::Time ReplicaTimestamp() const override { return f_.replicaTimestamp; }
  const std::string& ReplicaUUID() const override { return f_.replicaUUID; }
  const std::string& ReplicasetUUID() const override { return f_.replicasetUUID; }
  sdk::Time SDKTimestamp() const override { return f_.sdkTimestamp; }
  uint64_t SpaceID() const override { return f_.spaceID; }
  const std::string& SpaceName() const override { return f_.spaceName; }
  uint64_t StartLSN() const override { return f_.lsn; }
  // A JSON object with sorted keys; byte fields (PK, Updates, Before,
  // After) in Base64.
  std::string String() const override;
  uint64_t TSN() const override { return f_.tsn; }
  const sdk::EventType& Type() const override { return f_.eventType; }
  uint64_t UpdateBaseIndex() const override { return f_.updateBaseIndex; }
  const std::vector<sdk::Operation>& Updates() const override { return f_.updates; }
  const sdk::VClock& VClock() const override { return f_.vClock; }
  sdk::Time WALTimestamp() const override { return f_.walTimestamp; }

 private:
  Fields f_;
  std::optional<gxr::Error> no_error_;
};

}  // namespace gxr::utils
