/*
 * Turns the replica driver's records into change events and runs the driver's two streaming calls
 * for one source instance. subscribe and fetchSnapshot each wrap the caller's applier in an
 * EventApplier on their own stack. For every record the driver hands over, it calls convertRecord,
 * marks snapshot events and forwards Flush unchanged. The vclock the driver reached and the status
 * that ended the call come back as a SubscribeResult. subscribe also turns a refusal that mentions
 * an xlog gap into an XLogGapError, so the streamer can tell it apart; close shuts the replication
 * side before the connector connection.
 */
#include "sdk/internal/node.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <utility>

#include "replica/requests/request.h"

namespace gxr::sdk {
namespace {

namespace rq = replica::requests;

// Takes the driver's operations by non-const reference because it moves their strings, operand and
// raw operand bytes out. The source list is left with moved-from entries and must not be read
// afterwards. The output keeps the input's order and count.
std::vector<Operation> ConvertOperations(std::vector<rq::Operation>& ops) {
  std::vector<Operation> out;
  out.reserve(ops.size());
  for (rq::Operation& op : ops) {
    Operation o;
    o.Operator = std::move(op.Operator);
    o.FieldType = static_cast<int64_t>(op.FieldType);
    o.FieldNumber = op.FieldNumber;
    o.FieldString = std::move(op.FieldString);
    if (op.Value.has_value()) o.Value = std::move(*op.Value);
    o.ValueRaw = std::move(op.ValueRaw);
    o.Position = op.Position;
    o.PositionExist = op.PositionExist;
    o.Offset = op.Offset;
    o.OffsetExist = op.OffsetExist;
    out.push_back(std::move(o));
  }
  return out;
}

// Case-insensitive substring search: each byte of the text is lowered before comparing, and the
// needle is already lower case, so "XLogGap" and "XLOGGAP" both match. An empty text gives false.
bool MentionsXLogGap(const std::string& text) {
  static constexpr std::string_view kNeedle = "xloggap";
  auto it = std::search(text.begin(), text.end(), kNeedle.begin(), kNeedle.end(),
                        [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) == b;
                        });
  return it != text.end();
}

// Hands the driver's records to the caller's applier as change events.
class EventApplier final : public replica::Applier {
 public:
  // Holds references only: the node and the target applier must outlive it. subscribe and
  // fetchSnapshot keep it on their own stack for the length of the driver call, so this holds
  // there.
  EventApplier(const KLNode& node, ReplicasetApplier& target, bool snapshot)
      : node_(node), target_(target), snapshot_(snapshot) {}
  Status Apply(const Context& ctx, replica::Record record) override {
    auto event = std::make_unique<CDCEvent>(node_.convertRecord(std::move(record)));
    if (snapshot_) event->SetIsSnap(true);
    return target_.Apply(ctx, std::move(event));
  }
  Status Flush(const Context& ctx) override { return target_.Flush(ctx); }

 private:
  const KLNode& node_;
  ReplicasetApplier& target_;
  const bool snapshot_;
};

}  // namespace

gxr::Error NewXLogGapError(std::string message) {
  return gxr::Error(Code::kFailedPrecondition, std::make_shared<XLogGapError>(std::move(message)));
}

CDCEvent KLNode::convertRecord(replica::Record record) const {
  CDCEvent::Fields f;
  const replica::Header& h = record.Header;
  f.lsn = h.Lsn;
  f.tsn = h.Tsn;
  f.has_tsn = h.TsnExist;
  f.replica_uuid = std::move(record.ReplicaUUID);
  f.instance_uuid = InstanceUUID;
  f.replicaset_uuid = std::move(record.ReplicasetUUID);
  f.vclock.assign(record.Vclock.Components().begin(), record.Vclock.Components().end());
  f.wal_timestamp = WalTimeFromSeconds(h.Timestamp);
  f.replica_timestamp = record.Timestamp;
  f.sdk_timestamp = std::chrono::system_clock::now();

  // A record without a decoded request falls back to the header's code. Any code other than the
  // five data kinds lands in the default branch, where event_type keeps its default except for a
  // no-op row, which becomes kEventUnknown. Both paths still log the warning.
  const rq::Code code = record.Request != nullptr ? record.Request->Code() : h.Code;
  switch (code) {
    case rq::Code::kInsert: {
      auto& r = static_cast<rq::Insert&>(*record.Request);
      f.event_type = kEventInsert;
      f.space_id = r.Space;
      f.after = std::move(r.Tuple);
      break;
    }
    case rq::Code::kReplace: {
      auto& r = static_cast<rq::Replace&>(*record.Request);
      f.event_type = kEventReplace;
      f.space_id = r.Space;
      f.after = std::move(r.Tuple);  // the old tuple is not kept
      break;
    }
    case rq::Code::kDelete: {
      auto& r = static_cast<rq::Delete&>(*record.Request);
      f.event_type = kEventDelete;
      f.space_id = r.Space;
      f.pk = std::move(r.Key);
      f.delete_index = r.Index;
      break;
    }
    case rq::Code::kUpdate: {
      auto& r = static_cast<rq::Update&>(*record.Request);
      f.event_type = kEventUpdate;
      f.space_id = r.Space;
      f.pk = std::move(r.Key);
      f.update_base_index = r.IndexBase;
      f.updates = ConvertOperations(r.Tuple);
      break;
    }
    case rq::Code::kUpsert: {
      auto& r = static_cast<rq::Upsert&>(*record.Request);
      f.event_type = kEventUpsert;
      f.space_id = r.Space;
      f.after = std::move(r.Tuple);
      f.update_base_index = r.IndexBase;
      f.updates = ConvertOperations(r.Ops);
      break;
    }
    default:
      if (code == rq::Code::kNop) f.event_type = kEventUnknown;
      logger.Warn("got record with unsupported code", log::Int("code", static_cast<int64_t>(code)));
      break;
  }
  // Only the five data kinds set a space.
  f.is_dml = f.space_id > 511;

  // Space 0 means no data request set a space, so neither a lookup nor a warning happens. An id
  // above the uint32 range, or a missing schema, skips the lookup and takes the warning path.
  if (f.space_id != 0) {
    std::shared_ptr<const korvel::Space> space;
    if (Schema != nullptr && f.space_id <= std::numeric_limits<uint32_t>::max()) {
      auto it = Schema->spaces_by_id.find(static_cast<uint32_t>(f.space_id));
      if (it != Schema->spaces_by_id.end()) space = it->second;
    }
    if (space != nullptr) {
      f.space_name = space->name;
      // Shares the schema's own field map; the event keeps the space alive.
      f.space_schema = SpaceSchemaRef(space, &space->fields_by_id);
    } else {
      logger.Warn("cant find schema for space", log::Uint("spaceID", f.space_id),
                  log::String("instanceUUID", InstanceUUID));
    }
  }
  // Without header flags, is_commit keeps its default.
  if (h.FlagsExist) f.is_commit = h.HasCommitFlag();
  return CDCEvent(std::move(f));
}

SubscribeResult KLNode::subscribe(const Context& ctx, const sdk::VClock& vclock,
                                  ReplicasetApplier& applier) const {
  EventApplier events(*this, applier, /*snapshot=*/false);
  replica::StreamResult r = Replica->Subscribe(ctx, events, std::span<const uint64_t>(vclock));
  SubscribeResult out{r.Components(), std::move(r.Status)};
  // Only the error's text is matched and kept: the new error carries kFailedPrecondition, and the
  // original's code and chain are dropped.
  if (!out.Status.ok() && MentionsXLogGap(out.Status.error().ToString())) {
    out.Status = NewXLogGapError(out.Status.error().ToString());
  }
  return out;
}

SubscribeResult KLNode::fetchSnapshot(const Context& ctx, ReplicasetApplier& applier) const {
  EventApplier events(*this, applier, /*snapshot=*/true);
  replica::StreamResult r = Replica->FetchSnapshot(ctx, events);
  return SubscribeResult{r.Vclock.ToVector(), std::move(r.Status)};
}

Status KLNode::close() {
  // The replication connection first: it may be in use by a running call.
  if (BxpConsumerFactory != nullptr) BxpConsumerFactory->Close();
  // Not gracefully: nothing the streamer still needs travels on this
  // connection (only its pings), and a graceful close would wait without
  // end for answers from an instance that has stopped answering.
  if (Connection != nullptr) return Connection->Close();
  // With neither part set, there is nothing to close.
  return OkStatus();
}

}  // namespace gxr::sdk
