/*
 * Builds msgpack-encoded replication frames for tests and runs a scripted replication peer on top
 * of a BxpTestServer. The free functions assemble header maps and bodies, and FrameBytes joins
 * them into frames. ReplicationServer registers handlers for snapshot, join, subscribe and OK
 * (ack) requests. Each handler records the request under mu_, copies the script the test set, and
 * answers from it. Bytes the test queues with Stream and the related calls go into items_, which
 * the newest stream task drains in order. In WAL mode (ServeWal), snapshot and subscribe read rows
 * from a Wal instead and stream them with heartbeats, while waiters block on cv_ until a request,
 * ack or drain is seen.
 */
#include "tests/support/bxp_replication.h"

#include <algorithm>
#include <utility>

#include "tests/support/source_wal.h"

namespace gxr::testsupport {
namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

constexpr uint32_t kCodeOk = 0;
constexpr uint32_t kCodeJoin = 65;
constexpr uint32_t kCodeSubscribe = 66;
constexpr uint32_t kCodeFetchSnapshot = 69;
// Error replies put the error code into the header type with this bit set, so code 5 goes out as
// type 0x8005.
constexpr uint32_t kErrorBit = 0x8000;
constexpr uint64_t kKeyVclock = 0x26;

// Only non-negative integers count; a negative or non-integer object gives nullopt, so callers can
// reject it.
std::optional<uint64_t> ObjUint(const msgpack::object& o) {
  if (o.type == msgpack::type::POSITIVE_INTEGER) return o.via.u64;
  return std::nullopt;
}

// A null pointer or a non-map gives nullopt, and one non-integer key or value rejects the whole
// map rather than being skipped. For a repeated id the later entry wins.
std::optional<VclockMap> ObjVclock(const msgpack::object* o) {
  if (o == nullptr || o->type != msgpack::type::MAP) return std::nullopt;
  VclockMap out;
  for (uint32_t i = 0; i < o->via.map.size; ++i) {
    auto id = ObjUint(o->via.map.ptr[i].key);
    auto lsn = ObjUint(o->via.map.ptr[i].val);
    if (!id || !lsn) return std::nullopt;
    out[*id] = *lsn;
  }
  return out;
}

// The OK reply of a replication request: {0x26: vclock} with the sync.
std::string OkReply(uint64_t sync, const VclockMap& vclock) {
  return FrameBytes(ReplyHeader(kCodeOk, sync), BodyMap({{kKeyVclock, VclockMapBytes(vclock)}}));
}

// The header type carries kErrorBit on top of the code, and the body is built by ErrorBody from
// the same code and message.
std::string ErrorFrame(uint64_t sync, const ErrorReply& e) {
  return FrameBytes(ReplyHeader(kErrorBit | e.code, sync), ErrorBody(e.code, e.message, e.with_stack));
}

}  // namespace

// Key 0x00 (code) is always written, and each optional field is written only when set, in a fixed
// key order. The map size is taken from the collected entries, so it always matches the number of
// pairs. The code and timestamp writers refer to h, so they must run before this returns, which
// Pack does here.
std::string RowHeaderBytes(const RowHeader& h) {
  std::vector<std::pair<uint8_t, std::function<void(Packer&)>>> entries;
  entries.push_back({0x00, [&](Packer& pk) { pk.pack_uint32(h.code); }});
  auto add = [&](uint8_t key, const std::optional<uint64_t>& v) {
    if (v) entries.push_back({key, [v](Packer& pk) { pk.pack_uint64(*v); }});
  };
  add(0x01, h.sync);
  add(0x02, h.replica_id);
  add(0x03, h.lsn);
  if (h.timestamp) entries.push_back({0x04, [&](Packer& pk) { pk.pack_double(*h.timestamp); }});
  add(0x05, h.schema_version);
  add(0x07, h.group_id);
  add(0x08, h.tsn);
  add(0x09, h.flags);
  add(0x0a, h.stream_id);
  return Pack([&](Packer& pk) {
    pk.pack_map(static_cast<uint32_t>(entries.size()));
    for (auto& [key, write] : entries) {
      pk.pack_uint8(key);
      write(pk);
    }
  });
}

std::string RowFrame(const RowHeader& h, std::string_view body) {
  return FrameBytes(RowHeaderBytes(h), body);
}

// An OK-coded row with a replica id and a fixed timestamp, but with no sync or lsn, carrying the
// vclock under 0x26 like a reply body.
std::string HeartbeatFrame(uint64_t replica_id, const VclockMap& vclock) {
  RowHeader h;
  h.code = kCodeOk;
  h.replica_id = replica_id;
  h.timestamp = 1700000000.25;
  return RowFrame(h, BodyMap({{kKeyVclock, VclockMapBytes(vclock)}}));
}

// Values must already be msgpack-encoded; only the map header and the integer keys are packed
// here. For example, {{0x10, PackUint(5)}} yields a one-entry map header, key 0x10, then the
// packed 5.
std::string BodyMap(const std::vector<std::pair<uint64_t, std::string>>& entries) {
  std::string out = Pack([&](Packer& pk) { pk.pack_map(static_cast<uint32_t>(entries.size())); });
  for (const auto& [key, value] : entries) {
    out += PackUint(key);
    out += value;
  }
  return out;
}

// Elements must already be encoded; only the array header with their count is packed in front of
// them.
std::string ArrayOf(const std::vector<std::string>& elems) {
  std::string out = Pack([&](Packer& pk) { pk.pack_array(static_cast<uint32_t>(elems.size())); });
  for (const auto& e : elems) out += e;
  return out;
}

std::string VclockMapBytes(const VclockMap& vclock) {
  return Pack([&](Packer& pk) {
    pk.pack_map(static_cast<uint32_t>(vclock.size()));
    for (const auto& [id, lsn] : vclock) {
      pk.pack_uint64(id);
      pk.pack_uint64(lsn);
    }
  });
}

// The tuple is appended as given, so it must already be a msgpack array.
std::string InsertBody(uint64_t space, std::string_view tuple) {
  return BodyMap({{0x10, PackUint(space)}, {0x21, std::string(tuple)}});
}

// ---------------------------------------------------------------- server

ReplicationServer::ReplicationServer(BxpTestServer& server) : server_(server) {
  server_.SetHandler(kCodeFetchSnapshot, [this](Session& s, const Frame& f) { HandleSnapshot(s, f); });
  server_.SetHandler(kCodeJoin, [this](Session& s, const Frame& f) { HandleJoin(s, f); });
  server_.SetHandler(kCodeSubscribe, [this](Session& s, const Frame& f) { HandleSubscribe(s, f); });
  // Registering the OK code means every OK-typed frame a client sends is recorded as an ack.
  server_.SetHandler(kCodeOk, [this](Session& s, const Frame& f) { HandleAck(s, f); });
}

ReplicationServer::~ReplicationServer() {
  // Session threads run this object's handlers and stream tasks.
  server_.Stop();
}

// The handlers copy the script under mu_ when a request arrives, so a change applies to later
// requests only.
void ReplicationServer::SetSnapshot(SnapshotScript script) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(script);
}

void ReplicationServer::SetJoin(JoinScript script) {
  std::lock_guard lock(mu_);
  join_ = std::move(script);
}

void ReplicationServer::SetSubscribe(SubscribeScript script) {
  std::lock_guard lock(mu_);
  subscribe_ = std::move(script);
}

// The notify wakes a stream task waiting for items, as well as any WaitDrained caller.
void ReplicationServer::Push(Item item) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
  cv_.notify_all();
}

void ReplicationServer::Stream(std::string bytes) { Push({Item::Kind::kBytes, std::move(bytes), 0}); }

void ReplicationServer::StreamRows(const std::vector<std::string>& frames) {
  std::string all;
  for (const auto& f : frames) all += f;
  Stream(std::move(all));
}

void ReplicationServer::StreamClose() { Push({Item::Kind::kClose, {}, 0}); }

// Sends only the first keep bytes of frame and then closes the connection; a keep larger than the
// frame sends it whole.
void ReplicationServer::StreamCloseMidFrame(std::string frame, size_t keep) {
  Push({Item::Kind::kCloseMidFrame, std::move(frame), keep});
}

// Like the close variant but the connection stays open, so the rest of a frame can follow in a
// later item.
void ReplicationServer::StreamPartial(std::string frame, size_t keep) {
  Push({Item::Kind::kPartial, std::move(frame), keep});
}

// While held, the stream task takes no items, though a pending reply prefix is still flushed.
void ReplicationServer::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void ReplicationServer::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

// Counts queued items plus those a stream task has taken but not yet finished sending.
size_t ReplicationServer::Pending() const {
  std::lock_guard lock(mu_);
  return items_.size() + sending_;
}

std::vector<SubscribeRequest> ReplicationServer::Subscribes() const {
  std::lock_guard lock(mu_);
  return subscribes_;
}

std::vector<JoinRequest> ReplicationServer::Joins() const {
  std::lock_guard lock(mu_);
  return joins_;
}

size_t ReplicationServer::Snapshots() const {
  std::lock_guard lock(mu_);
  return snapshots_;
}

std::vector<Ack> ReplicationServer::Acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

// These waits return false if the timeout passes before the condition holds.
bool ReplicationServer::WaitSubscribes(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return subscribes_.size() >= n; });
}

bool ReplicationServer::WaitAcks(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return acks_.size() >= n; });
}

bool ReplicationServer::WaitAck(const std::function<bool(const Ack&)>& pred,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return std::any_of(acks_.begin(), acks_.end(), pred); });
}

bool ReplicationServer::WaitDrained(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return items_.empty() && sending_ == 0; });
}

// The request is counted before anything else. A scripted error takes precedence over WAL mode.
void ReplicationServer::HandleSnapshot(Session& s, const Frame& f) {
  SnapshotScript script;
  std::shared_ptr<Wal> wal;
  {
    std::lock_guard lock(mu_);
    ++snapshots_;
    script = snapshot_;
    wal = wal_;
    cv_.notify_all();
  }
  if (script.error) {
    s.SendRaw(ErrorFrame(f.sync, *script.error));
    return;
  }
  if (wal) {
    WalSnapshot(s, f, *wal);
    return;
  }
  std::string out = OkReply(f.sync, script.vclock);
  for (const auto& row : script.rows) out += row;
  // With an end mark, the closing OK follows the rows in one write; without it, the reply and rows
  // go out from a stream task that then serves queued items.
  if (script.end_mark) {
    out += OkReply(f.sync, script.vclock);
    s.SendRaw(std::move(out));
    return;
  }
  StartStream(s, std::move(out));
}

// Records the session, sync and the body string under 0x24, then answers OK, initial rows, OK,
// final rows, OK in a single write.
void ReplicationServer::HandleJoin(Session& s, const Frame& f) {
  JoinScript script;
  {
    std::lock_guard lock(mu_);
    joins_.push_back({s.id(), f.sync, f.BodyStr(0x24)});
    script = join_;
    cv_.notify_all();
  }
  if (script.error) {
    s.SendRaw(ErrorFrame(f.sync, *script.error));
    return;
  }
  std::string out = OkReply(f.sync, script.vclock);
  for (const auto& row : script.initial_rows) out += row;
  out += OkReply(f.sync, script.vclock);
  for (const auto& row : script.final_rows) out += row;
  out += OkReply(f.sync, script.vclock);
  s.SendRaw(std::move(out));
}

void ReplicationServer::HandleSubscribe(Session& s, const Frame& f) {
  SubscribeRequest req;
  req.session = s.id();
  req.sync = f.sync;
  req.instance_uuid = f.BodyStr(0x24);
  req.replicaset_uuid = f.BodyStr(0x25);
  req.vclock = ObjVclock(f.BodyKey(kKeyVclock));
  if (const msgpack::object* anon = f.BodyKey(0x50)) {
    if (anon->type == msgpack::type::BOOLEAN) req.anon = anon->via.boolean;
  }
  if (f.body && f.body->get().type == msgpack::type::MAP) {
    const auto& m = f.body->get().via.map;
    for (uint32_t i = 0; i < m.size; ++i) {
      // Every integer body key is recorded, so tests can check which fields the client sent.
      if (auto k = ObjUint(m.ptr[i].key)) req.keys.push_back(*k);
    }
  }
  SubscribeScript script;
  {
    std::lock_guard lock(mu_);
    subscribes_.push_back(std::move(req));
    script = subscribe_;
    cv_.notify_all();
  }
  std::string out;
  // Frames from before_reply precede the reply even when the reply is an error.
  for (const auto& frame : script.before_reply) out += frame;
  if (script.error) {
    out += ErrorFrame(f.sync, *script.error);
    s.SendRaw(std::move(out));
    return;
  }
  std::shared_ptr<Wal> wal;
  std::optional<size_t> drop_after;
  {
    std::lock_guard lock(mu_);
    wal = wal_;
    // Taking drop_after_ with exchange makes the drop apply to one subscription only, and only in
    // WAL mode.
    if (wal) drop_after = std::exchange(drop_after_, std::nullopt);
  }
  if (wal) {
    out += OkReply(f.sync, wal->Vclock());
    // A missing or malformed vclock becomes an empty map, so no row counts as covered and
    // everything the log holds is streamed.
    VclockMap from = ObjVclock(f.BodyKey(kKeyVclock)).value_or(VclockMap{});
    s.Spawn([this, &s, wal, from = std::move(from), out = std::move(out), drop_after](const Context& ctx) mutable {
      WalStreamTask(s, ctx, std::move(wal), std::move(from), std::move(out), drop_after);
    });
    return;
  }
  out += OkReply(f.sync, script.vclock);
  // The reply goes out from the stream task, so that no row can overtake it.
  StartStream(s, std::move(out));
}

void ReplicationServer::HandleAck(Session& s, const Frame& f) {
  Ack ack;
  ack.session = s.id();
  ack.at = std::chrono::steady_clock::now();
  // The header is unpacked again to tell an ack that carried key 0x01 from one without it;
  // ack.sync stays unset in the latter case.
  auto header = msgpack::unpack(f.header_raw.data(), f.header_raw.size());
  if (header->type == msgpack::type::MAP) {
    for (uint32_t i = 0; i < header->via.map.size; ++i) {
      if (ObjUint(header->via.map.ptr[i].key) == uint64_t{0x01}) ack.sync = f.sync;
    }
  }
  if (auto v = ObjVclock(f.BodyKey(kKeyVclock))) ack.vclock = std::move(*v);
  std::lock_guard lock(mu_);
  acks_.push_back(std::move(ack));
  cv_.notify_all();
}

// Raising stream_serial_ and notifying makes any older stream task see a newer serial and exit
// without taking items.
void ReplicationServer::StartStream(Session& s, std::string prefix) {
  uint64_t serial;
  {
    std::lock_guard lock(mu_);
    serial = ++stream_serial_;
    cv_.notify_all();
  }
  s.Spawn([this, &s, serial, prefix = std::move(prefix)](const Context& ctx) mutable {
    StreamTask(s, ctx, serial, std::move(prefix));
  });
}

void ReplicationServer::StreamTask(Session& s, const Context& ctx, uint64_t serial, std::string prefix) {
  // Everything ready at a time goes out in one write (with the reply first,
  // when it has not gone out yet), so that bytes sent while the session's
  // reader is inside a batch cannot be overtaken by the next write.
  std::string out = std::move(prefix);
  for (;;) {
    std::vector<Item> items;
    {
      std::unique_lock lock(mu_);
      // The prefix is flushed alone when nothing can join it, so a reply is not delayed while
      // items are held or absent.
      if (!out.empty() && (held_ || items_.empty())) {
        lock.unlock();
        s.SendRaw(std::move(out));
        out.clear();
        lock.lock();
      }
      // Only the newest stream takes items: an older one whose connection
      // is going away must not swallow what the test meant for the next.
      const bool ready = ctx.Wait(cv_, lock, [&] {
        return serial != stream_serial_ || (!held_ && !items_.empty());
      });
      // A false result means the context ended; a changed serial means a newer stream took over.
      if (!ready || serial != stream_serial_) return;
      size_t size = out.size();
      // A batch stops once it reaches 8 MiB, or right after a close item, so items queued after a
      // close stay for the next stream.
      while (!items_.empty() && size < (size_t{8} << 20)) {
        size += items_.front().bytes.size();
        items.push_back(std::move(items_.front()));
        items_.pop_front();
        if (items.back().kind == Item::Kind::kClose || items.back().kind == Item::Kind::kCloseMidFrame) break;
      }
      // The taken items are counted as sending, so Pending and WaitDrained still see them until
      // the write is done.
      sending_ += items.size();
    }
    bool end = false;
    for (auto& item : items) {
      switch (item.kind) {
        case Item::Kind::kBytes:
          out += item.bytes;
          break;
        case Item::Kind::kPartial:
          out.append(item.bytes, 0, std::min(item.keep, item.bytes.size()));
          break;
        case Item::Kind::kClose:
          s.SendRaw(std::move(out));
          s.Close();
          end = true;
          break;
        case Item::Kind::kCloseMidFrame:
          out.append(item.bytes, 0, std::min(item.keep, item.bytes.size()));
          s.SendRaw(std::move(out));
          s.Close();
          end = true;
          break;
      }
    }
    // After a close, out has already been moved into the send, so it is not sent again.
    if (!end && !out.empty()) {
      s.SendRaw(std::move(out));
    }
    // Clearing resets the moved-from string before the next round.
    out.clear();
    {
      std::lock_guard lock(mu_);
      sending_ -= items.size();
      cv_.notify_all();
    }
    if (end) return;
  }
}

// ---------------------------------------------------------------- WAL mode

void ReplicationServer::ServeWal(std::shared_ptr<Wal> wal, std::chrono::milliseconds heartbeat) {
  // Requests arriving after this are served from the log; heartbeat sets how often an idle
  // subscription gets a heartbeat.
  std::lock_guard lock(mu_);
  wal_ = std::move(wal);
  heartbeat_ = heartbeat;
}

// The next WAL subscription closes its connection once this many rows have been sent; 0 closes
// right after the reply.
void ReplicationServer::DropNextStreamAfter(size_t rows) {
  std::lock_guard lock(mu_);
  drop_after_ = rows;
}

// The next WAL snapshot stops after this many rows, then sends the error if one is given and
// otherwise closes the connection.
void ReplicationServer::FailNextSnapshotAfter(size_t rows, std::optional<ErrorReply> error) {
  std::lock_guard lock(mu_);
  snapshot_fault_ = SnapshotFault{rows, std::move(error)};
}

std::shared_ptr<Wal> ReplicationServer::ServedWal() const {
  std::lock_guard lock(mu_);
  return wal_;
}

size_t ReplicationServer::WalRowsSent() const {
  std::lock_guard lock(mu_);
  return wal_rows_sent_;
}

// The fault is taken once. For example, rows = 2 with five frames sends the reply and two frames
// but no closing OK.
void ReplicationServer::WalSnapshot(Session& s, const Frame& f, const Wal& wal) {
  std::optional<SnapshotFault> fault;
  {
    std::lock_guard lock(mu_);
    fault = std::exchange(snapshot_fault_, std::nullopt);
  }
  Wal::Snapshot snap = wal.GetSnapshot();
  std::string out = OkReply(f.sync, snap.vclock);
  for (size_t i = 0; i < snap.frames.size(); ++i) {
    if (fault && i == fault->rows) break;
    out += snap.frames[i];
  }
  if (!fault) {
    out += OkReply(f.sync, snap.vclock);
    s.SendRaw(std::move(out));
    return;
  }
  if (fault->error) {
    out += ErrorFrame(f.sync, *fault->error);
    s.SendRaw(std::move(out));
    return;
  }
  s.SendRaw(std::move(out));
  s.Close();
}

void ReplicationServer::WalStreamTask(Session& s, const Context& ctx, std::shared_ptr<Wal> wal, VclockMap from,
                                      std::string prefix, std::optional<size_t> drop_after) {
  // The heartbeat interval is read once, so a later ServeWal call does not change a running
  // stream.
  std::chrono::milliseconds heartbeat;
  {
    std::lock_guard lock(mu_);
    heartbeat = heartbeat_;
  }
  // The reply goes out first, from this task, so that no row overtakes it.
  s.SendRaw(std::move(prefix));
  size_t sent = 0;
  // sent counts rows actually written across batches, which the drop limit is checked against.
  if (drop_after == size_t{0}) {
    s.Close();
    return;
  }
  // Taken before the check, so that a purge in between is seen as the
  // first row gone.
  size_t pos = wal->First();
  // A position the log no longer holds gets heartbeats and nothing else, as
  // from a source: the subscription was accepted, and no row can follow.
  bool gone = !wal->Holds(from);
  while (!ctx.Done()) {
    if (gone) {
      if (!ctx.SleepFor(heartbeat).ok()) return;
      // Heartbeats go out under replica id 1 with the log's current vclock.
      s.SendRaw(HeartbeatFrame(1, wal->Vclock()));
      continue;
    }
    std::optional<std::vector<Wal::Entry>> read =
        wal->ReadFrom(pos, ctx, std::chrono::steady_clock::now() + heartbeat);
    if (ctx.Done()) return;
    if (!read) {
      gone = true;  // the next row was purged under this subscription
      continue;
    }
    std::vector<Wal::Entry>& entries = *read;
    if (entries.empty()) {
      s.SendRaw(HeartbeatFrame(1, wal->Vclock()));
      continue;
    }
    pos += entries.size();
    std::string out;
    size_t rows = 0;
    bool drop = false;
    for (const Wal::Entry& e : entries) {
      auto it = from.find(e.replica_id);
      // Rows the subscriber's vclock already covers are skipped, while lsn 0 rows always go out.
      // With from = {1: 10}, an entry of replica 1 with lsn 10 is skipped and one with lsn 11 is
      // sent.
      if (e.lsn != 0 && it != from.end() && it->second >= e.lsn) continue;  // covered
      out += e.frame;
      ++rows;
      // With drop_after = 3 and two rows already sent, this batch stops after its first sent row,
      // and the connection then closes.
      if (drop_after && sent + rows == *drop_after) {
        drop = true;
        break;
      }
    }
    sent += rows;
    if (!out.empty()) s.SendRaw(std::move(out));
    {
      std::lock_guard lock(mu_);
      // The counter totals rows over every WAL stream of this server, not just this subscription.
      wal_rows_sent_ += rows;
      cv_.notify_all();
    }
    if (drop) {
      s.Close();
      return;
    }
  }
}

}  // namespace gxr::testsupport
