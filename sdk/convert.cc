/*
 * Copies every data accessor of an Event into a fresh CDCEvent::Fields and wraps it, so any Event
 * implementation can become the concrete record; the error field stays unset.
 */
#include "sdk/convert.h"

namespace gxr::sdk {

CDCEvent ConvertEvent(const Event& ev, SpaceSchemaRef spaceSchema) {
  CDCEvent::Fields f;
  f.lsn = ev.LSN();
  f.tsn = ev.TSN();
  f.has_tsn = ev.HasTSN();
  f.instance_id = ev.InstanceID();
  f.instance_uuid = SharedString(ev.InstanceUUID());
  f.replica_uuid = SharedString(ev.ReplicaUUID());
  f.replicaset_uuid = SharedString(ev.ReplicasetUUID());
  f.event_type = ev.Type();
  f.is_snap = ev.IsSnap();
  f.is_resharding = ev.IsResharding();
  f.is_dml = ev.IsDML();
  f.is_ddl = ev.IsDDL();
  f.is_ext_wal = ev.IsExtWAL();
  f.is_commit = ev.IsCommit();
  f.is_master = ev.IsMaster();
  // VClock() returns a reference; assigning it copies every component into the new record.
  f.vclock = ev.VClock();
  f.wal_timestamp = ev.WALTimestamp();
  f.replica_timestamp = ev.ReplicaTimestamp();
  f.sdk_timestamp = ev.SDKTimestamp();
  f.space_id = ev.SpaceID();
  f.space_name = ev.SpaceName();
  f.pk = ev.PK();
  f.update_base_index = ev.UpdateBaseIndex();
  f.delete_index = ev.DeleteIndex();
  f.updates = ev.Updates();
  f.before = ev.Before();
  f.after = ev.After();
  // The parameter is taken by value and moved in, so the record takes over that reference without
  // adding another owner.
  f.space_schema = std::move(spaceSchema);
  return CDCEvent(std::move(f));
}

}  // namespace gxr::sdk
