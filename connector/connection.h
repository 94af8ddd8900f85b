#pragma once
// Connection: one long-lived client connection to one database instance,
// used by many threads at once.
//
// Connect dials through the options' Dialer, starts the threads that carry
// requests and keeps the connection alive: a pinger, reconnects after a
// broken stream (fixed pause, bounded attempts), the server's "box.shutdown"
// announcement, re-registration of watched keys on every new stream, and a
// close that is immediate (Close) or waits for requests in flight
// (CloseGraceful).
//
// Requests: Do encodes a request straight into one of `Concurrency` shard
// buffers and returns a Future at once; a writer thread moves filled buffers
// to the socket (flushing only when idle), a reader thread reads answers,
// decodes only their headers and completes the matching futures; the body is
// decoded by the caller when it asks. With Timeout > 0 a timeouts thread
// fails requests that waited too long (every push extends the wait).
//
// States: 0 disconnected, 1 connected, 2 graceful shutdown in progress,
// 3 closed for good. Requests are accepted only in state 1; otherwise their
// future fails at once (0x4000, 0x4005, 0x4001).
//
// Threads: per connection a pinger and (Timeout > 0) a timeouts thread; per
// stream a writer, a reader and an event thread; per watcher one thread; per
// request with a context one watchdog; background reconnect runs. Every one
// of them is owned by the connection and joined by Close (except a thread
// that calls Close itself, which the destructor joins) and by the destructor.
//
// Lock order: mutex_, then one shard's rmut, then that shard's bufmut (never
// two shards at once: stream and schema changes visit the shards one by one);
// a Future's lock is innermost; the small locks (cond_mu_, the rate limit's,
// watch_mu_) take no other lock inside.
//
// Ownership: Connect returns the connection by unique_ptr; Futures, Watchers
// and Streams the caller got may outlive it (they then report errors).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/closable_queue.h"
#include "base/context.h"
#include "base/result.h"
#include "connector/conn_opts.h"
#include "connector/connector.h"
#include "connector/constants.h"
#include "connector/dialer.h"
#include "connector/future.h"
#include "connector/prepared.h"
#include "connector/request.h"
#include "connector/schema.h"
#include "connector/stream.h"
#include "connector/internal/task_set.h"
#include "msgpack/value.h"

namespace gxr::korvel {

// Connection states.
inline constexpr uint32_t kStateDisconnected = 0;
inline constexpr uint32_t kStateConnected = 1;
inline constexpr uint32_t kStateShutdown = 2;
inline constexpr uint32_t kStateClosed = 3;

struct WatchEvent {
  Connection* Conn = nullptr;  // not owned
  std::string Key;
  msgpack::Value Value;
};
// Runs on the watcher's own thread, one event at a time.
using WatchCallback = std::function<void(const WatchEvent&)>;

// A registered watcher. Unregister stops it: once it returns the callback is
// not running and will not run again (except when called from inside the
// callback itself, which returns at once and ends the watcher after the
// callback). Safe to call several times and after the connection is gone.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void Unregister() = 0;
};

class Connection final : public Connector {
 public:
  // Connects to `address` (see ParseAddress). On failure no connection and
  // no thread remain. With Reconnect > 0 a failed first dial (other than a
  // refused login, server errors 45 and 47) goes on in the background and
  // Connect returns a connection in state 0 (unless the schema load, which
  // then fails, was asked for).
  static Result<std::unique_ptr<Connection>> Connect(std::string address, Opts opts);

  // Close(); then joins every thread.
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes for good: pending requests fail with 0x4001 "connection closed by
  // client"; a reconnect pause or dial in progress is interrupted. Returns in
  // bounded time whatever the peer does, also while a write waits for a peer
  // that stopped reading (closing the stream wakes it). A second Close
  // returns Ok and sends no second event.
  Status Close() override;
  // Stops taking requests (they fail with 0x4005), waits for those in flight,
  // then closes for good.
  Status CloseGraceful();

  // Sends `req` and returns its future at once (see the file comment).
  std::shared_ptr<Future> Do(const Request& req) override;
  // Sends `req` with the stream's id in the header.
  std::shared_ptr<Future> Do(const Request& req, const Stream& stream);
  using Connector::Eval;
  using Connector::Ping;
  // A new stream id (the first is 1). Never fails.
  Result<Stream> NewStream() override;

  // Prepares the SQL statement `expr` on the server (PREPARE) and returns
  // it bound to this connection; a failed request gives its error, an answer
  // without a statement the errors of NewPreparedFromResponse. Blocks until
  // the answer arrives.
  Result<Prepared> NewPrepared(std::string expr);

  // Watches `key` (needs feature 3 in RequiredProtocolInfo). Blocks until
  // the key's registration is written.
  Result<std::shared_ptr<Watcher>> NewWatcher(std::string key, WatchCallback callback);

  bool ConnectedNow() const override { return state_.load() == kStateConnected; }
  bool ClosedNow() const { return state_.load() == kStateClosed; }
  const std::string& Addr() const { return addr_; }
  std::string RemoteAddr();
  std::string LocalAddr();
  const std::any& Handle() const { return opts_.Handle; }
  Nanos ConfiguredTimeout() const override { return opts_.Timeout; }
  ProtocolInfo ServerProtocolInfo();
  ProtocolInfo ClientProtocolInfo() const;
  ::gxr::korvel::Greeting Greeting();
  // The loaded schema (null with SkipSchema or before a load).
  std::shared_ptr<const Schema> GetSchema() const;
  // Replaces the schema (null: nothing happens).
  void OverrideSchema(std::shared_ptr<const Schema> schema);
  // Loads the schema from the system views 281 and 289 (all rows, page by
  // page) and publishes it; on failure the old schema stays.
  Status LoadSchema();

  // The number of shards (a power of two).
  uint32_t Concurrency() const { return opts_.Concurrency; }
  // Requests in flight.
  int64_t RequestCountForTest() const { return request_cnt_.load(); }
  // Sets the next plain request id (to test wrap-around).
  void SetNextRequestIdForTest(uint32_t last_id) { request_id_.store(last_id); }
  // Rows asked for per select while loading the schema (default 10000).
  static void SetSchemaPageSizeForTest(uint32_t n);

 private:
  struct Shard;
  struct WatchSlot;
  struct RateLimiter;
  class ConnWatcher;
  struct StreamState;

  Connection(std::string address, Opts opts);

  // Request path.
  std::shared_ptr<Future> Send(const Request& req, uint64_t stream_id);
  std::shared_ptr<Future> NewFuture(const Context* ctx, bool* queued);
  void PutFuture(const std::shared_ptr<Future>& fut, const Request& req, uint64_t stream_id);
  std::shared_ptr<Future> FetchFuture(uint32_t id);
  std::shared_ptr<Future> PeekFuture(uint32_t id);
  std::shared_ptr<Future> GetFutureImp(Shard& shard, uint32_t id, bool remove);
  void CancelFuture(const std::shared_ptr<Future>& fut, const gxr::Error& err);
  void Release(const std::shared_ptr<Future>& fut);
  bool IdPending(uint32_t id);

  // Tasks.
  void Writer(std::shared_ptr<StreamState> st);
  void Reader(std::shared_ptr<StreamState> st);
  void Eventer(std::shared_ptr<StreamState> st);
  void Timeouts();
  void Pinger();

  // Life cycle (the *Locked ones run with mutex_ held).
  Status DialLocked(std::unique_lock<std::mutex>& lock);
  Status CreateConnectionLocked(std::unique_lock<std::mutex>& lock, bool reconnect);
  Status CloseConnectionLocked(const gxr::Error& err, bool forever);
  void Reconnect(const gxr::Error& err, const std::shared_ptr<StreamState>& st);
  void ReconnectImplLocked(std::unique_lock<std::mutex>& lock, const gxr::Error& err,
                           const std::shared_ptr<StreamState>& st);
  Status Shutdown(bool forever);
  void ShardBarrier();
  void SetState(uint32_t s);
  void Notify(ConnEventKind kind);
  void Report(ConnLogKind kind, ConnLogValues values);
  void JoinTasks();

  // Watchers.
  Result<std::shared_ptr<WatchSlot>> SubscribeWatchChannel(const std::string& key);
  Result<std::shared_ptr<Watcher>> NewWatcherImpl(const std::string& key, WatchCallback callback);
  void WatcherTask(std::shared_ptr<WatchSlot> slot, std::shared_ptr<ConnWatcher> w);
  void ShutdownEventCallback(const WatchEvent& ev);

  const std::string addr_;
  Opts opts_;

  std::mutex mutex_;
  std::shared_ptr<StreamState> stream_;   // guarded by mutex_
  std::atomic<uint64_t> stream_gen_{0};   // bumped when stream_ changes (under mutex_)
  ::gxr::korvel::Greeting greeting_;      // guarded by mutex_
  ProtocolInfo server_info_;              // guarded by mutex_
  std::shared_ptr<Watcher> shutdown_watcher_;  // guarded by mutex_

  std::unique_ptr<Shard[]> shards_;
  uint32_t shard_mask_ = 0;
  std::unique_ptr<ClosableQueue<uint32_t>> dirty_shard_;
  std::unique_ptr<RateLimiter> rlimit_;

  std::atomic<uint32_t> state_{kStateDisconnected};
  std::atomic<uint32_t> request_id_{0};
  std::atomic<uint32_t> context_request_id_{1};
  std::atomic<int64_t> request_cnt_{0};
  std::atomic<uint64_t> last_stream_id_{0};

  // Waiters for request_cnt_ reaching 0 and for state/stream changes
  // (graceful shutdown).
  std::mutex cond_mu_;
  std::condition_variable_any cond_;

  std::mutex watch_mu_;
  std::map<std::string, std::shared_ptr<WatchSlot>> watch_map_;  // guarded by watch_mu_
  std::vector<std::weak_ptr<ConnWatcher>> watchers_;             // guarded by watch_mu_

  // Ends when the connection is closed for good: stops the pinger, the
  // timeouts thread, writers and reconnect pauses.
  CancelSource control_;
  // Cancelled at the start of Close: interrupts a dial in progress.
  CancelSource closing_;

  // Watcher threads (they live until Unregister or destruction) and all
  // other threads; last, so they are joined before the state above goes.
  TaskSet watcher_tasks_;
  TaskSet tasks_;
};

}  // namespace gxr::korvel
