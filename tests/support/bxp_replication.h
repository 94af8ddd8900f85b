#pragma once
// ReplicationServer: the replication side of the scripted BXP test server.
//
// It plugs into a BxpTestServer and answers, as a source instance would:
//   - FETCH_SNAPSHOT (69): an OK reply {0x26: vclock}, the scripted rows and
//     an end mark (an OK frame with the request's sync);
//   - JOIN (65): the reply, the initial rows, an end mark, the final rows and
//     a second end mark;
//   - SUBSCRIBE (66): recorded (instance and replicaset UUIDs, the vclock map,
//     the anonymous flag), then answered with OK and the server's vclock or
//     with an error reply; after an OK the connection streams whatever the
//     test queues with Stream*() until it is closed;
//   - acknowledgements (code 0 frames from the replica): recorded with their
//     arrival times.
// Every frame is encoded with msgpack-cxx, independently of the client's
// encoder. Rows are built with RowFrame and the body helpers below; a row
// frame without an LSN is a heartbeat of the source.
//
// Write-ahead-log mode (ServeWal): SUBSCRIBE and FETCH_SNAPSHOT are served
// from a shared Wal instead of the queue: a subscription gets OK with the
// log's vclock, then every row of the log that its vclock does not cover and
// every row appended later, with a heartbeat after each `heartbeat` of
// silence (as a source does, so that the replica's read deadline never
// passes); a subscription from a position the log no longer holds (see
// Wal::Purge) gets the OK and heartbeats only, as from a source, and so does
// one whose next row is purged while it runs; a snapshot gets the log's
// snapshot. Scripted errors of
// SetSubscribe/SetSnapshot still answer first. Faults for the next request:
// DropNextStreamAfter (the connection ends after some rows, for instance in
// the middle of a transaction) and FailNextSnapshotAfter (a snapshot that
// fails half-way, with an error reply or a dropped connection).
//
// Stream controls: Hold()/Release() keep queued items from being sent;
// StreamClose() ends the connection between frames, StreamCloseMidFrame()
// inside a frame, StreamPartial() sends part of a frame and then nothing
// (a stalled source); BxpTestServer::StopListening() refuses new
// connections. Items are taken in order by whichever subscription stream
// runs (one at a time in the tests).
//
// Ownership: construct it after the BxpTestServer it extends and destroy it
// first; its destructor stops that server (joining every session thread that
// may still use this object).
//
// Thread-safety: every public method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/bxp_test_server.h"

namespace gxr::testsupport {

class Wal;

using VclockMap = std::map<uint64_t, uint64_t>;

// The header of a row as a source writes it (keys left unset are absent).
struct RowHeader {
  uint32_t code = 2;                    // 0x00
  std::optional<uint64_t> sync;         // 0x01
  std::optional<uint64_t> replica_id;   // 0x02
  std::optional<uint64_t> lsn;          // 0x03
  std::optional<double> timestamp;      // 0x04
  std::optional<uint64_t> schema_version;  // 0x05
  std::optional<uint64_t> group_id;     // 0x07
  std::optional<uint64_t> tsn;          // 0x08
  std::optional<uint64_t> flags;        // 0x09
  std::optional<uint64_t> stream_id;    // 0x0a
};

// Encoded header map of `h`.
std::string RowHeaderBytes(const RowHeader& h);
// A complete frame: the header of `h` and `body` (already encoded; "" = none).
std::string RowFrame(const RowHeader& h, std::string_view body);
// A heartbeat of the source: a code-0 frame with a replica id and a
// timestamp but no LSN, body {0x26: vclock}.
std::string HeartbeatFrame(uint64_t replica_id = 1, const VclockMap& vclock = {});

// A body map of integer keys to already-encoded values, in the given order.
std::string BodyMap(const std::vector<std::pair<uint64_t, std::string>>& entries);
// An array of already-encoded elements.
std::string ArrayOf(const std::vector<std::string>& elems);
// An encoded vclock map {id: lsn}.
std::string VclockMapBytes(const VclockMap& vclock);
// {0x10: space, 0x21: tuple} — tuple already encoded.
std::string InsertBody(uint64_t space, std::string_view tuple);

struct SubscribeRequest {
  uint64_t session = 0;
  uint64_t sync = 0;
  std::optional<std::string> instance_uuid;    // 0x24
  std::optional<std::string> replicaset_uuid;  // 0x25
  std::optional<VclockMap> vclock;             // 0x26
  std::optional<bool> anon;                    // 0x50 (absent when not sent)
  std::vector<uint64_t> keys;                  // body keys in wire order
};

struct JoinRequest {
  uint64_t session = 0;
  uint64_t sync = 0;
  std::optional<std::string> uuid;  // 0x24
};

struct Ack {
  uint64_t session = 0;
  std::chrono::steady_clock::time_point at;
  std::optional<uint64_t> sync;  // acknowledgements carry none
  VclockMap vclock;
};

// An error reply: code (without the 0x8000 bit) and message.
struct ErrorReply {
  uint32_t code = 0;
  std::string message;
  bool with_stack = false;
};

struct SnapshotScript {
  VclockMap vclock;               // of the OK reply
  std::optional<ErrorReply> error;  // answer with this error instead
  std::vector<std::string> rows;  // frames between the reply and the end mark
  bool end_mark = true;           // false: after the rows, stream queued items
};

struct JoinScript {
  VclockMap vclock;
  std::optional<ErrorReply> error;
  std::vector<std::string> initial_rows;  // before the first end mark
  std::vector<std::string> final_rows;    // between the two end marks
};

struct SubscribeScript {
  VclockMap vclock;                 // of the OK reply
  std::optional<ErrorReply> error;  // answer with this error instead
  // Raw frames sent before the reply (for instance a reply to another sync).
  std::vector<std::string> before_reply;
};

class ReplicationServer {
 public:
  // Installs the handlers of codes 0, 65, 66 and 69 on `server`.
  explicit ReplicationServer(BxpTestServer& server);
  // Stops the server (see the top comment).
  ~ReplicationServer();
  ReplicationServer(const ReplicationServer&) = delete;
  ReplicationServer& operator=(const ReplicationServer&) = delete;

  // Scripts of the next requests (persistent until replaced).
  void SetSnapshot(SnapshotScript script);
  void SetJoin(JoinScript script);
  void SetSubscribe(SubscribeScript script);

  // Queues bytes (one or more frames) for the running or next stream.
  void Stream(std::string bytes);
  void StreamRows(const std::vector<std::string>& frames);
  // Ends the stream's connection once the items queued before are sent.
  void StreamClose();
  // Sends the first `keep` bytes of `frame`, then ends the connection.
  void StreamCloseMidFrame(std::string frame, size_t keep);
  // Sends the first `keep` bytes of `frame` and then nothing more of it.
  void StreamPartial(std::string frame, size_t keep);
  void Hold();
  void Release();
  // Items queued and not yet sent.
  size_t Pending() const;

  // Serves SUBSCRIBE and FETCH_SNAPSHOT from `wal` (null: back to the
  // scripts and the queue); see the top comment. Affects later requests.
  void ServeWal(std::shared_ptr<Wal> wal,
                std::chrono::milliseconds heartbeat = std::chrono::milliseconds(1000));
  // The next WAL subscription ends its connection right after its `rows`-th
  // row (0: before the first row, right after the OK reply).
  void DropNextStreamAfter(size_t rows);
  // The next snapshot sends `rows` rows and then the error reply `error`, or
  // ends the connection when `error` is nullopt.
  void FailNextSnapshotAfter(size_t rows, std::optional<ErrorReply> error);
  // Rows sent by WAL subscriptions so far (every connection).
  size_t WalRowsSent() const;
  // The log served since ServeWal; null in scripted mode.
  std::shared_ptr<Wal> ServedWal() const;

  std::vector<SubscribeRequest> Subscribes() const;
  std::vector<JoinRequest> Joins() const;
  size_t Snapshots() const;
  std::vector<Ack> Acks() const;
  bool WaitSubscribes(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitAcks(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until an acknowledgement whose vclock satisfies `pred` arrives.
  bool WaitAck(const std::function<bool(const Ack&)>& pred, std::chrono::milliseconds timeout) const;
  // Waits until every queued item was sent.
  bool WaitDrained(std::chrono::milliseconds timeout) const;

 private:
  struct Item {
    enum class Kind { kBytes, kClose, kCloseMidFrame, kPartial } kind = Kind::kBytes;
    std::string bytes;
    size_t keep = 0;
  };
  void HandleSnapshot(Session& s, const Frame& f);
  void HandleJoin(Session& s, const Frame& f);
  void HandleSubscribe(Session& s, const Frame& f);
  void HandleAck(Session& s, const Frame& f);
  // Starts a stream task on `s` that sends `prefix`, then queued items until
  // the connection ends, a close item, or a newer stream starts.
  void StartStream(Session& s, std::string prefix);
  void StreamTask(Session& s, const Context& ctx, uint64_t serial, std::string prefix);
  void Push(Item item);
  void WalSnapshot(Session& s, const Frame& f, const Wal& wal);
  void WalStreamTask(Session& s, const Context& ctx, std::shared_ptr<Wal> wal, VclockMap from,
                     std::string prefix, std::optional<size_t> drop_after);

  BxpTestServer& server_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;  // every change below
  SnapshotScript snapshot_;                 // guarded by mu_
  JoinScript join_;                         // guarded by mu_
  SubscribeScript subscribe_;               // guarded by mu_
  std::deque<Item> items_;                  // guarded by mu_
  size_t sending_ = 0;                      // guarded by mu_: items taken, not yet sent
  bool held_ = false;                       // guarded by mu_
  uint64_t stream_serial_ = 0;              // guarded by mu_: the newest stream
  std::vector<SubscribeRequest> subscribes_;  // guarded by mu_
  std::vector<JoinRequest> joins_;          // guarded by mu_
  size_t snapshots_ = 0;                    // guarded by mu_
  std::vector<Ack> acks_;                   // guarded by mu_
  std::shared_ptr<Wal> wal_;                // guarded by mu_; null: scripted mode
  std::chrono::milliseconds heartbeat_{1000};  // guarded by mu_
  std::optional<size_t> drop_after_;        // guarded by mu_
  struct SnapshotFault {
    size_t rows = 0;
    std::optional<ErrorReply> error;
  };
  std::optional<SnapshotFault> snapshot_fault_;  // guarded by mu_
  size_t wal_rows_sent_ = 0;                // guarded by mu_
};

}  // namespace gxr::testsupport
