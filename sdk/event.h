#pragma once
// The change event: one change or snapshot row of a source replicaset, as
// the change-capture layer hands it to its caller.
//
// `Event` is the read interface (the gateway reads every accessor to build
// its wire event; the rebuild of a wire event, src/internal/utils/event.h,
// presents one through it too). `CDCEvent` is the record behind it: the
// streamer builds one per row from the replica driver's record
// (sdk/internal/node.h), and ConvertEvent (convert.h) builds one from any
// Event. Every field is set when the record is made and never changed
// afterwards, except the snapshot flag, which the snapshot path sets right
// after building.
//
// Decoders: the key (`DecodePK2Tuple`), the new tuple as a list
// (`DecodeAfter2Tuple`) or by field name (`DecodeAfter2Map`) and the update
// operations by field name (`DecodeUpdates2Map`). Names come from the space
// schema the event refers to: the field map (position -> field) of its
// space in the schema that the source connection loaded. The event shares
// that map read-only instead of copying it per row.
//
// Ownership: an event owns its byte lists, its vclock and its operations;
// the space schema is shared (see `SpaceSchemaRef`). Whoever receives an
// event owns it from then on.
//
// Thread-safety: a built event is immutable (apart from SetIsSnap, which the
// builder calls before handing the event over); const access from several
// threads is safe. Nothing blocks.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/shared_string.h"
#include "connector/schema.h"
#include "msgpack/value.h"
#include "sdk/operation.h"

namespace gxr::sdk {

// The kind of change: one of the texts below, or empty (control rows).
using EventType = std::string;
inline constexpr std::string_view kEventInsert = "INSERT";
inline constexpr std::string_view kEventReplace = "REPLACE";
inline constexpr std::string_view kEventUpdate = "UPDATE";
inline constexpr std::string_view kEventDelete = "DELETE";
inline constexpr std::string_view kEventUpsert = "UPSERT";
inline constexpr std::string_view kEventUnknown = "UNKNOWN";

// A replication position: one LSN per replica id, component 0 first. Empty
// means unset.
using VClock = std::vector<uint64_t>;
// Raw MessagePack bytes of a tuple or key; empty means unset.
using RawTuple = std::string;
// Decoded values of a tuple.
using Tuple = std::vector<msgpack::Value>;
// Decoded values by field name.
using TupleMap = std::map<std::string, msgpack::Value>;
// An update operator ("=", "+", "#", ":", ...).
using UpdateOperand = std::string;
// One operation of DecodeUpdates2Map: its operator and operand.
struct UpdateOperation {
  UpdateOperand Op;
  msgpack::Value Value;
  friend bool operator==(const UpdateOperation&, const UpdateOperation&) = default;
};
using UpdateMap = std::map<std::string, UpdateOperation>;
// Points in time, nanosecond precision.
using Time = std::chrono::system_clock::time_point;

// The fields of one space by 0-based position.
using SpaceSchema = std::map<uint32_t, korvel::Field>;
// Shared, read-only: events of a space refer to the field map of the schema
// that their source connection loaded (kept alive by the events that use
// it), or to the map given to ConvertEvent. Null means an empty map.
using SpaceSchemaRef = std::shared_ptr<const SpaceSchema>;

class Event {
 public:
  virtual ~Event() = default;

  // In the order of the interface's slots.
  virtual const RawTuple& After() const = 0;
  virtual const RawTuple& Before() const = 0;
  // The new tuple by field name (see CDCEvent).
  virtual Result<TupleMap> DecodeAfter2Map() const = 0;
  virtual Result<Tuple> DecodeAfter2Tuple() const = 0;
  virtual Result<Tuple> DecodePK2Tuple() const = 0;
  virtual UpdateMap DecodeUpdates2Map() const = 0;
  virtual uint64_t DeleteIndex() const = 0;
  // An error carried by the event, if any.
  virtual const std::optional<gxr::Error>& Error() const = 0;
  virtual bool HasTSN() const = 0;
  virtual uint32_t InstanceID() const = 0;
  virtual const std::string& InstanceUUID() const = 0;
  virtual bool IsCommit() const = 0;
  virtual bool IsDDL() const = 0;
  virtual bool IsDML() const = 0;
  virtual bool IsExtWAL() const = 0;
  virtual bool IsMaster() const = 0;
  virtual bool IsResharding() const = 0;
  virtual bool IsSnap() const = 0;
  virtual uint64_t LSN() const = 0;
  virtual const RawTuple& PK() const = 0;
  virtual Time ReplicaTimestamp() const = 0;
  virtual const std::string& ReplicaUUID() const = 0;
  virtual const std::string& ReplicasetUUID() const = 0;
  virtual Time SDKTimestamp() const = 0;
  virtual uint64_t SpaceID() const = 0;
  virtual const std::string& SpaceName() const = 0;
  // The same value as LSN().
  virtual uint64_t StartLSN() const = 0;
  // A one-line JSON text of the event (debug logs).
  virtual std::string String() const = 0;
  virtual uint64_t TSN() const = 0;
  virtual const EventType& Type() const = 0;
  virtual uint64_t UpdateBaseIndex() const = 0;
  virtual const std::vector<Operation>& Updates() const = 0;
  virtual const sdk::VClock& VClock() const = 0;
  virtual Time WALTimestamp() const = 0;
};

class CDCEvent final : public Event {
 public:
  // Everything a change event holds. Unset fields keep these defaults.
  struct Fields {
    uint64_t lsn = 0;
    uint64_t tsn = 0;         // LSN of the first row of the row's transaction
    bool has_tsn = false;
    uint32_t instance_id = 0;
    // Stamped on every event of a node: shared, not copied.
    SharedString instance_uuid;    // the source instance the row came from
    SharedString replica_uuid;     // the UUID under which it is followed
    SharedString replicaset_uuid;  // the source replicaset
    EventType event_type;
    bool is_snap = false;
    bool is_resharding = false;
    bool is_dml = false;
    bool is_ddl = false;
    bool is_ext_wal = false;
    bool is_commit = false;
    bool is_master = false;
    sdk::VClock vclock;           // the source position after the row
    Time wal_timestamp{};         // when the source wrote the row
    Time replica_timestamp{};     // when the replica driver took it
    Time sdk_timestamp{};         // when the event was built
    uint64_t space_id = 0;
    std::string space_name;       // empty when unknown
    RawTuple pk;                  // key of a DELETE or UPDATE
    uint64_t update_base_index = 0;  // number of the first field in `updates`
    uint64_t delete_index = 0;    // index id of a DELETE
    std::vector<Operation> updates;  // operations of an UPDATE or UPSERT
    RawTuple before;              // old tuple
    RawTuple after;               // new tuple (INSERT, REPLACE, UPSERT)
    SpaceSchemaRef space_schema;  // fields of the row's space
    std::optional<gxr::Error> err;
  };

  CDCEvent() = default;
  explicit CDCEvent(Fields fields) : f_(std::move(fields)) {}

  const Fields& fields() const { return f_; }
  // Marks a snapshot row; called by the builder before handing it over.
  void SetIsSnap(bool is_snap) { f_.is_snap = is_snap; }

  const RawTuple& After() const override { return f_.after; }
  const RawTuple& Before() const override { return f_.before; }
  // DecodeAfter2Tuple, then each value at position i under the name of the
  // field at i in the space schema, or "unknown_field_<i>". Errors:
  // "DecodeAfter2Tuple: <error>". No new tuple gives an empty map.
  Result<TupleMap> DecodeAfter2Map() const override;
  // An unset new tuple gives an empty tuple and no error; otherwise
  // decodeRawTuple, its error as "decodeRawTuple: <error>".
  Result<Tuple> DecodeAfter2Tuple() const override;
  // decodeRawTuple of the key, its error as "decodeRawTuple: <error>" (an
  // empty key fails with the decoder's end-of-data error).
  Result<Tuple> DecodePK2Tuple() const override;
  // parseUpdates of the event's operations.
  UpdateMap DecodeUpdates2Map() const override;
  uint64_t DeleteIndex() const override { return f_.delete_index; }
  const std::optional<gxr::Error>& Error() const override { return f_.err; }
  bool HasTSN() const override { return f_.has_tsn; }
  uint32_t InstanceID() const override { return f_.instance_id; }
  const std::string& InstanceUUID() const override { return f_.instance_uuid; }
  bool IsCommit() const override { return f_.is_commit; }
  bool IsDDL() const override { return f_.is_ddl; }
  bool IsDML() const override { return f_.is_dml; }
  bool IsExtWAL() const override { return f_.is_ext_wal; }
  bool IsMaster() const override { return f_.is_master; }
  bool IsResharding() const override { return f_.is_resharding; }
  bool IsSnap() const override { return f_.is_snap; }
  uint64_t LSN() const override { return f_.lsn; }
  const RawTuple& PK() const override { return f_.pk; }
  Time ReplicaTimestamp() const override { return f_.replica_timestamp; }
  const std::string& ReplicaUUID() const override { return f_.replica_uuid; }
  const std::string& ReplicasetUUID() const override { return f_.replicaset_uuid; }
  Time SDKTimestamp() const override { return f_.sdk_timestamp; }
  uint64_t SpaceID() const override { return f_.space_id; }
  const std::string& SpaceName() const override { return f_.space_name; }
  uint64_t StartLSN() const override { return f_.lsn; }
  // A JSON object with the keys After, Before, Error, InstanceID,
  // InstanceUUID, IsCommit, IsDDL, IsDML, IsExtWAL, IsMaster, IsResharding,
  // IsSnap, LSN, PK, ReplicaTimestamp, ReplicaUUID, ReplicasetUUID,
  // SDKTimestamp, SpaceID, SpaceName, StartLSN, TSN, Type, Updates, VClock,
  // WALTimestamp in this (byte) order. Byte lists are Base64, times RFC 3339
  // in the local zone with up to nine fraction digits, unset byte lists,
  // vclock, operations and error are null. When a value cannot be written
  // (a NaN operand, say), a one-line text naming the failed step instead.
  std::string String() const override;
  uint64_t TSN() const override { return f_.tsn; }
  const EventType& Type() const override { return f_.event_type; }
  uint64_t UpdateBaseIndex() const override { return f_.update_base_index; }
  const std::vector<Operation>& Updates() const override { return f_.updates; }
  const sdk::VClock& VClock() const override { return f_.vclock; }
  Time WALTimestamp() const override { return f_.wal_timestamp; }

 private:
  Fields f_;
};

// The body of the tuple decoders: `raw` must hold one MessagePack array; its
// elements, decoded loosely (every integer as a 64-bit integer, unsigned
// when its encoding is unsigned and signed otherwise, every float as a
// 64-bit float, maps with keys of any type, extension values through their
// registrations), form the tuple. A decoding error is returned; a decoder is
// a stack value here, so there is nothing to pool.
Result<Tuple> decodeRawTuple(std::string_view raw);

// The body of DecodeUpdates2Map: each operation, in list order, goes under
// its field's name: FieldString for operations by name, otherwise the name
// of the field at FieldNumber - updateBaseIndex in `spaceSchema` (null:
// none), or "unknown_field_<position>". A later operation on the same name
// replaces an earlier one; only the operator and operand are kept.
UpdateMap parseUpdates(uint64_t updateBaseIndex, const std::vector<Operation>& updates,
                       const SpaceSchema* spaceSchema);

// The WAL time of a row from its header timestamp (seconds since the Unix
// epoch), kept to the nanosecond; a timestamp that is not finite or lies
// outside the signed 64-bit nanosecond range gives the epoch itself.
Time WalTimeFromSeconds(double seconds);

}  // namespace gxr::sdk
