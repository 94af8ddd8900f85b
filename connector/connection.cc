/*
 * Runs one client connection that many callers share at once. Each request gets a future and an
 * id, which pick a shard; the future waits in that shard's lists, guarded by rmut, while its frame
 * is encoded into the shard's buffer, guarded by bufmut. Each stream has one Writer that moves
 * dirty buffers to the socket and one Reader that matches replies to futures by id and passes
 * watch events to an Eventer. The atomic state gates every new request, and mutex_ serialises
 * dial, close, reconnect and shutdown. A reconnect raises stream_gen_ so the old Writer stops, and
 * it fails every pending future.
 */
#include "connector/connection.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <bit>
#include <thread>
#include <utility>

#include "connector/internal/conn.h"
#include "connector/errors.h"
#include "connector/frame.h"
#include "connector/internal/handshake.h"
#include "connector/requests.h"
#include "log/std_log.h"
#include "msgpack/decoder.h"

namespace gxr::korvel {
namespace {

// Zero point of request deadlines.
const TimePoint kProcessStart = Clock::now();

// Nanoseconds since kProcessStart plus one, so a call made right at process start still gives 1
// rather than 0.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - kProcessStart).count() + 1;
}

// The writer's batching window: it flushes once no request came for
// kFlushQuiet (kFlushQuietBusy while other requests are in flight, whose
// callers are likely to send again soon), or kFlushMaxDelay after the oldest
// unflushed one.
constexpr auto kFlushQuiet = std::chrono::microseconds(4);
constexpr auto kFlushQuietBusy = std::chrono::microseconds(25);
constexpr auto kFlushMaxDelay = std::chrono::microseconds(50);

gxr::Error ContextDoneError() { return gxr::Error(Code::kCancelled, "context is done"); }

// Counts the CPUs this process may run on from its affinity mask, then falls back to
// hardware_concurrency, and to 1 when both give zero.
uint32_t ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

// ---------------------------------------------------------------- logger

std::string DefaultLogger::Line(ConnLogKind kind, const Connection& conn, const ConnLogValues& v) {
  // Reports that carry no error print "<nil>" where the message would go.
  const std::string err = v.error ? v.error->ToString() : "<nil>";
  switch (kind) {
    case ConnLogKind::kReconnectFailed:
      return "korvel: reconnect (" + std::to_string(v.attempt) + "/" + std::to_string(v.max_reconnects) + ") to " +
             conn.Addr() + " failed: " + err;
    case ConnLogKind::kLastReconnectFailed:
      return "korvel: last reconnect to " + conn.Addr() + " failed: " + err + ", giving it up";
    case ConnLogKind::kUnexpectedResultId:
      return "korvel: connection " + conn.Addr() + " got unexpected resultId (" + std::to_string(v.request_id) +
             ") in response";
    case ConnLogKind::kWatchEventReadFailed:
      return "korvel: unable to parse watch event: " + err;
  }
  // Reached only for a kind value outside the four enumerators, such as one cast from an int.
  return "korvel: unexpected event " + std::to_string(static_cast<int>(kind)) + " " + conn.Addr() + " " + err;
}

void DefaultLogger::Report(ConnLogKind kind, const Connection& conn, const ConnLogValues& values) {
  log::Std().Print(Line(kind, conn, values));
}

// ---------------------------------------------------------------- connect

Connection::Connection(std::string address, Opts opts)
    : addr_(std::move(address)), opts_(std::move(opts)), control_(), closing_() {}

// Normalises a copy of the options, builds the shards, dials once, and starts Pinger, plus
// Timeouts when a timeout is set. Example: 6 CPUs and Concurrency 0 give 4*6 = 24, which bit_ceil
// rounds up to 32 shards with shard_mask_ 31. A power of two lets `id & shard_mask_` pick the
// shard.
Result<std::unique_ptr<Connection>> Connection::Connect(std::string address, Opts opts) {
  Opts o = opts.Clone();
  const uint32_t p = ProcessorCount();
  // Zero, or more than 128 shards per CPU, falls back to four shards per CPU.
  if (o.Concurrency == 0 || o.Concurrency > 128 * p) o.Concurrency = 4 * p;
  o.Concurrency = std::bit_ceil(o.Concurrency);
  if (!o.Dialer) o.Dialer = std::make_shared<KlDialer>();
  if (o.RateLimit > 0 && o.RLimitAction != kRLimitDrop && o.RLimitAction != kRLimitWait) {
    return gxr::Error(Code::kInvalidArgument, "RLimitAction should be specified to RLimitDone nor RLimitWait");
  }
  if (!o.Logger) o.Logger = std::make_shared<DefaultLogger>();

  std::unique_ptr<Connection> c(new Connection(std::move(address), std::move(o)));
  const uint32_t n = c->opts_.Concurrency;
  c->shards_ = std::make_unique<Shard[]>(n);
  c->shard_mask_ = n - 1;
  // Queue of indexes of shards whose buffers hold data. PutFuture pushes an index when that buffer
  // turns non-empty, and the current stream's Writer pops it.
  c->dirty_shard_ = std::make_unique<ClosableQueue<uint32_t>>(2 * static_cast<size_t>(n));
  if (c->opts_.RateLimit > 0) {
    c->rlimit_ = std::make_unique<RateLimiter>();
    c->rlimit_->cap = c->opts_.RateLimit;
  }

  Status first;
  {
    std::unique_lock lock(c->mutex_);
    first = c->CreateConnectionLocked(lock, /*reconnect=*/false);
  }
  if (!first.ok()) {
    const korvel::Error* se = first.error().As<korvel::Error>();
    // For server error codes 45 and 47 the first error is returned even when Reconnect is set.
    const bool refused = se != nullptr && (se->code == 45 || se->code == 47);
    // Otherwise, with Reconnect > 0, Connect still returns the connection while a background task
    // keeps dialing. If that run fails too, the connection closes for good.
    if (c->opts_.Reconnect <= 0 || refused) return first.error();
    Connection* raw = c.get();
    c->tasks_.Spawn([raw] {
      std::unique_lock lock(raw->mutex_);
      Status st = raw->CreateConnectionLocked(lock, /*reconnect=*/true);
      if (!st.ok()) (void)raw->CloseConnectionLocked(st.error(), /*forever=*/true);
    });
  }
  Connection* raw = c.get();
  // Pinger always runs; Timeouts runs only when requests get deadlines.
  c->tasks_.Spawn([raw] { raw->Pinger(); });
  if (c->opts_.Timeout > 0) c->tasks_.Spawn([raw] { raw->Timeouts(); });

  // If the schema load fails, the connection closes for good and Connect returns the error instead
  // of the connection.
  if (!c->opts_.SkipSchema) {
    if (Status st = c->LoadSchema(); !st.ok()) {
      {
        std::lock_guard lock(c->mutex_);
        (void)c->CloseConnectionLocked(st.error(), /*forever=*/true);
      }
      return st.error();
    }
  }
  return c;
}

// Watcher threads run on watcher_tasks_, apart from tasks_. After Close, each live watcher is
// cancelled through its done source and joined here, before the remaining tasks.
Connection::~Connection() {
  (void)Close();
  // Watcher threads live until their Unregister; the connection going away
  // ends them (their Unregister then returns at once).
  std::vector<std::shared_ptr<ConnWatcher>> watchers;
  {
    std::lock_guard lock(watch_mu_);
    for (auto& w : watchers_) {
      if (auto s = w.lock()) watchers.push_back(std::move(s));
    }
    watchers_.clear();
  }
  for (auto& w : watchers) w->done.Cancel();
  watcher_tasks_.JoinAll();
  tasks_.JoinAll();
}

// ---------------------------------------------------------------- helpers

void Connection::ShardBarrier() {
  // Every shard's buffer lock is taken and released once, in order: a writer
  // that checked the stream generation under one of them before has finished
  // its buffer exchange, and any later check sees the new generation.
  for (uint32_t i = 0; i <= shard_mask_; ++i) {
    std::lock_guard lock(shards_[i].bufmut);
  }
}

// The state is stored first and the notification is sent under cond_mu_, so a waiter that checked
// the old state under cond_mu_ cannot miss the wake-up.
void Connection::SetState(uint32_t s) {
  state_.store(s);
  std::lock_guard lock(cond_mu_);
  cond_.notify_all();
}

// TryPush drops the event when the queue is full, so a connection thread never blocks on a slow
// consumer.
void Connection::Notify(ConnEventKind kind) {
  if (opts_.Notify == nullptr) return;
  (void)opts_.Notify->TryPush(ConnEvent{this, kind, std::chrono::system_clock::now()});
}

// max_reconnects is always filled from the options, overwriting any value the caller set.
void Connection::Report(ConnLogKind kind, ConnLogValues values) {
  values.max_reconnects = opts_.MaxReconnects;
  opts_.Logger->Report(kind, *this, values);
}

// Gives back the request's rate-limit token and lowers the in-flight count. Only the step down to
// zero wakes cond_ waiters such as a graceful Shutdown.
void Connection::Release(const std::shared_ptr<Future>& fut) {
  if (rlimit_) rlimit_->GiveBack(*fut);
  if (request_cnt_.fetch_sub(1) == 1) {
    // Under cond_mu_, so a graceful shutdown that has just checked the count
    // cannot miss this wake-up.
    std::lock_guard lock(cond_mu_);
    cond_.notify_all();
  }
}

// ---------------------------------------------------------------- requests

std::shared_ptr<Future> Connection::Do(const Request& req) {
  // A connected request made for another connection is refused before any id or token is taken.
  if (const auto* cr = dynamic_cast<const ConnectedRequest*>(&req); cr && cr->Conn() != this) {
    return Future::Failed(gxr::Error(
        Code::kInvalidArgument,
        "the passed connected request doesn't belong to the current connection or connection pool"));
  }
  return Send(req, 0);
}

std::shared_ptr<Future> Connection::Do(const Request& req, const Stream& stream) {
  if (const auto* cr = dynamic_cast<const ConnectedRequest*>(&req); cr && cr->Conn() != stream.Conn) {
    return Future::Failed(gxr::Error(
        Code::kInvalidArgument,
        "the passed connected request doesn't belong to the current connection or connection pool"));
  }
  return Send(req, stream.Id);
}

// Stream ids start at 1 and rise by one per call; Do without a stream sends 0.
Result<Stream> Connection::NewStream() { return Stream{last_stream_id_.fetch_add(1) + 1, this}; }

Result<Prepared> Connection::NewPrepared(std::string expr) {
  GXR_ASSIGN_OR_RETURN(std::shared_ptr<const Response> resp, Do(NewPrepareRequest(std::move(expr)))->Get());
  return NewPreparedFromResponse(this, resp.get());
}

// request_cnt_ is raised before NewFuture, so a graceful shutdown counts the request while it is
// being queued. A request that is not queued has its count dropped again here.
std::shared_ptr<Future> Connection::Send(const Request& req, uint64_t stream_id) {
  request_cnt_.fetch_add(1);
  const Context* ctx = req.Ctx();
  bool queued = false;
  std::shared_ptr<Future> fut = NewFuture(ctx, &queued);
  if (!queued) {
    if (request_cnt_.fetch_sub(1) == 1) {
      std::lock_guard lock(cond_mu_);
      cond_.notify_all();
    }
    return fut;
  }
  // For a request with a context, a task waits on that context and cancels the future if the
  // context ends first. A context that is already done fails the future before it is encoded.
  if (ctx != nullptr) {
    if (ctx->Done()) {
      CancelFuture(fut, ContextDoneError());
      return fut;
    }
    Context c = *ctx;
    tasks_.Spawn([this, fut, c] {
      fut->Wait(c);
      if (!fut->IsDone()) CancelFuture(fut, ContextDoneError());
    });
  }
  PutFuture(fut, req, stream_id);
  return fut;
}

// Takes an id whose slot is free and links the new future at the tail of its shard list under
// rmut. It sets *queued only in that case; every early return leaves it false.
std::shared_ptr<Future> Connection::NewFuture(const Context* ctx, bool* queued) {
  *queued = false;
  // The rate-limit token of the drop action is taken before the id; a
  // placeholder future carries it until the real one exists.
  Future token_holder(0);
  bool took = false;
  if (rlimit_ && opts_.RLimitAction == kRLimitDrop) {
    if (!rlimit_->TryTake(token_holder)) {
      return Future::Failed(ClientError::Make(kErrRateLimited, "Request is rate limited on client"));
    }
    took = true;
  }
  // Gives back the drop-action token on each early failure below.
  auto give_back = [&] {
    if (took) rlimit_->GiveBack(token_holder);
  };

  for (;;) {
    // Ids wrap around modulo 2^32; an id whose request is still pending is
    // skipped so a late answer can never complete another request. Id 0
    // belongs to the handshake.
    const uint32_t id = ctx != nullptr ? context_request_id_.fetch_add(2) + 2 : request_id_.fetch_add(2) + 2;
    if (id == 0) continue;
    Shard& shard = shards_[id & shard_mask_];
    std::unique_lock lock(shard.rmut);
    switch (state_.load()) {
      case kStateDisconnected:
        give_back();
        return Future::Failed(ClientError::Make(kErrConnectionNotReady, "client connection is not ready"));
      case kStateShutdown:
        give_back();
        return Future::Failed(ClientError::Make(kErrConnectionShutdown, "server shutdown in progress"));
      case kStateClosed:
        give_back();
        return Future::Failed(ClientError::Make(kErrConnectionClosed, "using closed connection"));
      default:
        break;
    }
    if (GetFutureImp(shard, id, /*remove=*/false) != nullptr) continue;
    auto fut = std::make_shared<Future>(id);
    if (took) {
      // Move the token to the real future (under the limiter's lock).
      std::lock_guard rl(rlimit_->mu);
      token_holder.has_token_ = false;
      fut->has_token_ = true;
    }
    // A context that ended meanwhile fails the future at once. It is not queued, so Send drops its
    // count and never encodes it.
    if (ctx != nullptr && ctx->Done()) {
      fut->SetError(ContextDoneError());
      if (took) rlimit_->GiveBack(*fut);
      return fut;
    }
    // Example: with 32 shards, id 100 goes to shard 100 & 31 = 4 and to list (100 / 32) %
    // kListsPerShard, that is 3 % kListsPerShard.
    const size_t pos = (id / (shard_mask_ + 1)) % kListsPerShard;
    FutureList& list = ctx != nullptr ? shard.requests_with_ctx[pos] : shard.requests[pos];
    // Only requests without a context get a deadline, and Timeouts scans only shard.requests.
    // Requests with a context end through their context.
    if (ctx == nullptr && opts_.Timeout > 0) fut->deadline_ns_ = NowNs() + opts_.Timeout;
    if (list.first == nullptr) {
      list.first = fut;
    } else {
      list.last->next_ = fut;
    }
    list.last = fut.get();
    *queued = true;
    lock.unlock();
    // With the wait action the caller blocks here, after the shard lock is released, until the
    // limiter has room.
    if (rlimit_ && opts_.RLimitAction == kRLimitWait) rlimit_->WaitPut(*fut);
    return fut;
  }
}

// Encodes the request into its shard's buffer under bufmut, using that shard's schema. If encoding
// fails, the buffer is cut back to where this frame began, so no partial frame is ever written,
// and the future fails.
void Connection::PutFuture(const std::shared_ptr<Future>& fut, const Request& req, uint64_t stream_id) {
  const uint32_t id = fut->RequestId();
  const uint32_t index = id & shard_mask_;
  Shard& shard = shards_[index];
  bool was_empty = false;
  Status st;
  {
    std::lock_guard lock(shard.bufmut);
    // Checked under bufmut: closing and timeouts also take bufmut, so a future that is already
    // done is never encoded.
    if (fut->IsDone()) return;  // timed out, cancelled or closed meanwhile
    was_empty = shard.buf.Len() == 0;
    if (shard.buf.Cap() == 0) shard.buf.Reserve(128);
    const size_t start = shard.buf.Len();
    msgpack::Encoder enc(shard.buf.bytes());
    const Schema* schema = shard.schema.get();
    st = PackFrame(shard.buf.bytes(), enc, id, req.Code(), stream_id,
                   [&](msgpack::Encoder& e) { return req.Body(schema, e); });
    if (!st.ok()) shard.buf.Trunc(start);
  }
  if (!st.ok()) {
    if (auto f = FetchFuture(id)) {
      f->SetError(st.error());
      Release(f);
    }
    return;
  }
  // Only the step from empty to non-empty enqueues the shard. The Writer then takes everything
  // gathered in that buffer in one swap.
  if (was_empty) (void)dirty_shard_->Push(control_.ctx(), index);
  if (req.Async()) {
    // No answer comes: the request is done once it is buffered.
    if (auto f = FetchFuture(id)) {
      f->SetResponse(std::make_shared<Response>(id, kCodeOk));
      Release(f);
    }
  }
}

// Scans a single list. With remove, the found future is unlinked, its next_ is cleared, and last
// moves back to the previous entry when the tail is removed.
std::shared_ptr<Future> Connection::GetFutureImp(Shard& shard, uint32_t id, bool remove) {
  const size_t pos = (id / (shard_mask_ + 1)) % kListsPerShard;
  FutureList& list = (id & 1) ? shard.requests_with_ctx[pos] : shard.requests[pos];
  Future* prev = nullptr;
  for (Future* cur = list.first.get(); cur != nullptr; prev = cur, cur = cur->next_.get()) {
    if (cur->RequestId() != id) continue;
    std::shared_ptr<Future> found = prev == nullptr ? list.first : prev->next_;
    if (remove) {
      if (prev == nullptr) {
        list.first = std::move(cur->next_);
      } else {
        prev->next_ = std::move(cur->next_);
      }
      if (list.last == cur) list.last = prev;
      found->next_.reset();
    }
    return found;
  }
  return nullptr;
}

std::shared_ptr<Future> Connection::FetchFuture(uint32_t id) {
  Shard& shard = shards_[id & shard_mask_];
  std::lock_guard lock(shard.rmut);
  return GetFutureImp(shard, id, /*remove=*/true);
}

std::shared_ptr<Future> Connection::PeekFuture(uint32_t id) {
  Shard& shard = shards_[id & shard_mask_];
  std::lock_guard lock(shard.rmut);
  if (opts_.Timeout <= 0) return GetFutureImp(shard, id, /*remove=*/false);
  // Each push extends the request's life: move it to the tail of its list
  // with a fresh deadline, keeping every list in deadline order.
  std::shared_ptr<Future> f = GetFutureImp(shard, id, /*remove=*/true);
  if (!f) return nullptr;
  const size_t pos = (id / (shard_mask_ + 1)) % kListsPerShard;
  FutureList& list = (id & 1) ? shard.requests_with_ctx[pos] : shard.requests[pos];
  if (list.first == nullptr) {
    list.first = f;
  } else {
    list.last->next_ = f;
  }
  list.last = f.get();
  f->deadline_ns_ = NowNs() + opts_.Timeout;
  return f;
}

// The reader, Timeouts and closing may all race for a future; only the one whose FetchFuture finds
// it completes it, and the others leave it as it is.
void Connection::CancelFuture(const std::shared_ptr<Future>& fut, const gxr::Error& err) {
  if (auto f = FetchFuture(fut->RequestId()); f) {
    // Released first, as the reader does: a caller who sees the error finds
    // the request no longer counted.
    Release(f);
    f->SetError(err);
  }
}

// ---------------------------------------------------------------- tasks

void Connection::Writer(std::shared_ptr<StreamState> st) {
  // Writer of one stream. It pops dirty shard indexes, swaps each shard's buffer with its own
  // spare under bufmut, and writes the spare out. It flushes only once the queue has stayed empty
  // through the quiet window. A write or flush error hands the stream to Reconnect and ends this
  // writer.
  SmallWBuf spare;
  Conn& conn = *st->conn;
  // Buffered but unflushed requests: since when, and when the last one came.
  bool pending = false;
  TimePoint first_pending;
  TimePoint last_arrival;
  for (;;) {
    if (state_.load() == kStateClosed) return;
    std::optional<uint32_t> item = dirty_shard_->TryPop();
    if (!item && pending) {
      // Before the flush, producers get a short window: while requests keep
      // coming within the quiet time of each other (and for at most
      // kFlushMaxDelay in all) one write carries them all. A lone request
      // waits only kFlushQuiet.
      const Duration quiet = request_cnt_.load() > 1 ? Duration(kFlushQuietBusy) : Duration(kFlushQuiet);
      // With more than one request in flight the window is 25 µs after the last write, 4 µs
      // otherwise, and never more than 50 µs after the first unflushed write.
      for (;;) {
        std::this_thread::yield();
        item = dirty_shard_->TryPop();
        if (item) break;
        const TimePoint now = Clock::now();
        if (now - last_arrival >= quiet || now - first_pending >= kFlushMaxDelay) break;
      }
    }
    if (!item) {
      // Nothing waits in any shard: the moment to flush.
      if (Status f = conn.Flush(); !f.ok()) {
        Reconnect(f.error(), st);
        return;
      }
      pending = false;
      // Blocks until some shard turns dirty or the stream's cancel context ends.
      auto r = dirty_shard_->Pop(st->cancel.ctx());
      if (!r.ok()) return;
      item = *r.item;
    }
    Shard& shard = shards_[*item];
    {
      std::lock_guard lock(shard.bufmut);
      if (stream_gen_.load() != st->gen) {
        // A new stream took over: its writer takes this buffer.
        (void)dirty_shard_->TryPush(*item);
        return;
      }
      // The two buffers keep their allocations between rounds. The spare is written and reset,
      // then swapped back into the shard as its empty buffer.
      spare.Swap(shard.buf);
    }
    if (spare.Len() == 0) continue;
    auto w = conn.Write(spare.view());
    if (!w.ok()) {
      Reconnect(w.error(), st);
      return;
    }
    spare.Reset();
    last_arrival = Clock::now();
    if (!pending) first_pending = last_arrival;
    pending = true;
  }
}

// Reads frames until an error or close. Watch events go to the Eventer's queue. A push frame goes
// to its future, which stays pending; any other reply goes to its future, which is removed by id.
// A reply that matches no future is reported and does not break the stream.
void Connection::Reader(std::shared_ptr<StreamState> st) {
  tasks_.Spawn([this, st] { Eventer(st); });
  std::array<char, kFramePrefixSize> scratch{};
  msgpack::Decoder header_dec{std::string_view{}};
  while (state_.load() != kStateClosed) {
    auto frame = read(*st->conn, scratch);
    if (!frame.ok()) {
      Reconnect(frame.error(), st);
      break;
    }
    auto resp = std::make_shared<Response>(std::move(*frame));
    // A header that will not decode is treated like a broken stream.
    if (Status h = resp->decodeHeader(header_dec); !h.ok()) {
      Reconnect(h.error(), st);
      break;
    }
    if (resp->code == kCodeEvent) {
      // A watch event: {0x57: key, 0x58: value}.
      msgpack::Decoder dec(resp->body());
      std::optional<std::string> key;
      msgpack::Value value;
      Status st_ev = [&]() -> Status {
        if (dec.AtEnd()) return OkStatus();
        GXR_ASSIGN_OR_RETURN(uint32_t n, dec.ReadMapHeader());
        for (uint32_t i = 0; i < n; ++i) {
          GXR_ASSIGN_OR_RETURN(int64_t k, dec.ReadInt());
          if (k == kKeyEventKey) {
            GXR_ASSIGN_OR_RETURN(std::string s, dec.ReadStr());
            key = std::move(s);
          } else if (k == kKeyEventData) {
            GXR_ASSIGN_OR_RETURN(value, dec.ReadValue());
          } else {
            GXR_RETURN_IF_ERROR(dec.Skip());
          }
        }
        return OkStatus();
      }();
      // An event that fails to decode or has no key is reported and skipped; the stream goes on.
      if (st_ev.ok() && !key) st_ev = gxr::Error(Code::kDataLoss, "watch event does not have a key");
      if (!st_ev.ok()) {
        ConnLogValues v;
        v.error = st_ev.error();
        Report(ConnLogKind::kWatchEventReadFailed, std::move(v));
        continue;
      }
      (void)st->events.Push(st->cancel.ctx(), WatchEvent{this, std::move(*key), std::move(value)});
      continue;
    }
    std::shared_ptr<Future> fut;
    if (resp->code == kCodePush) {
      fut = PeekFuture(resp->request_id);
      if (fut) fut->AppendPush(resp);
    } else {
      fut = FetchFuture(resp->request_id);
      if (fut) {
        // Released first, so that a caller who sees the answer finds its
        // rate-limit token back already.
        Release(fut);
        fut->SetResponse(resp);
      }
    }
    if (!fut) {
      ConnLogValues v;
      v.request_id = resp->request_id;
      Report(ConnLogKind::kUnexpectedResultId, std::move(v));
    }
  }
  // Closing the queue lets this stream's Eventer return.
  st->events.Close();
}

// Applies each event to its key's slot. It stores the value and raises the version, wrapping
// UINT64_MAX to 1 so the version never returns to 0, which is where a watcher's delivered count
// starts. It also clears ack and fires the one-shot changed notification.
void Connection::Eventer(std::shared_ptr<StreamState> st) {
  for (;;) {
    auto r = st->events.Pop();
    if (!r.ok()) return;
    WatchEvent& ev = *r.item;
    std::shared_ptr<WatchSlot> slot;
    {
      std::lock_guard lock(watch_mu_);
      auto it = watch_map_.find(ev.Key);
      if (it != watch_map_.end()) slot = it->second;
    }
    if (!slot) continue;  // nobody watches this key
    std::lock_guard lock(slot->mu);
    slot->value = std::move(ev.Value);
    slot->version = slot->version == UINT64_MAX ? 1 : slot->version + 1;
    slot->ack = false;
    if (slot->changed) {
      slot->changed->Notify();
      slot->changed.reset();
    }
  }
}

// Each round sweeps the lists of requests without a context in every shard. A deadline is set only
// when a future is appended at the tail, so each list stays in deadline order and only its head
// needs checking. It then sleeps until the earliest remaining deadline, at least 1 µs; for
// example, with a 1 s timeout and the earliest head due in 300 ms, it sleeps 300 ms.
void Connection::Timeouts() {
  const Context& ctx = control_.ctx();
  Duration wait = ToDuration(opts_.Timeout);
  for (;;) {
    if (!ctx.SleepFor(wait).ok()) return;
    int64_t next = NowNs() + opts_.Timeout;
    for (uint32_t i = 0; i <= shard_mask_; ++i) {
      Shard& shard = shards_[i];
      const int64_t now = NowNs();
      std::lock_guard lock(shard.rmut);
      for (auto& list : shard.requests) {
        while (list.first && list.first->deadline_ns_ < now) {
          // bufmut is held too, so PutFuture has either finished encoding this request already or
          // will see it done and skip it.
          std::lock_guard buf_lock(shard.bufmut);
          std::shared_ptr<Future> f = std::move(list.first);
          list.first = std::move(f->next_);
          if (list.last == f.get()) list.last = nullptr;
          Release(f);
          f->SetError(ClientError::Make(kErrTimeouted, "client timeout for request " + std::to_string(f->RequestId())));
        }
        if (list.first) next = std::min(next, list.first->deadline_ns_);
      }
    }
    const int64_t left = next - NowNs();
    wait = std::chrono::nanoseconds(std::max<int64_t>(left, 1000));
  }
}

void Connection::Pinger() {
  const Context& ctx = control_.ctx();
  // Pings every third of Timeout, so a 3 s timeout pings once a second; with no timeout it also
  // pings once a second.
  const Duration period = opts_.Timeout > 0 ? std::max(ToDuration(opts_.Timeout / 3), Duration(1)) : std::chrono::seconds(1);
  while (ctx.SleepFor(period).ok()) {
    (void)Do(NewPingRequest());
  }
}

// ---------------------------------------------------------------- life cycle

Status Connection::DialLocked(std::unique_lock<std::mutex>& lock) {
  // The dial timeout is half the reconnect pause, clamped to 0.5–5 s. Reconnect 3 s gives 1.5 s,
  // and Reconnect 0 gives 0.5 s.
  DialOpts d;
  Nanos dial_timeout = opts_.Reconnect / 2;
  if (dial_timeout <= 0) dial_timeout = 500'000'000;
  if (dial_timeout > 5'000'000'000) dial_timeout = 5'000'000'000;
  d.DialTimeout = dial_timeout;
  d.IoTimeout = opts_.Timeout;
  d.Transport = opts_.Transport;
  d.Ssl = opts_.Ssl;
  d.RequiredProtocol = opts_.RequiredProtocolInfo;
  d.Auth = opts_.Auth;
  d.User = opts_.User;
  d.Password = opts_.Pass;

  auto dialed = opts_.Dialer->Dial(closing_.ctx(), addr_, d);
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<Conn> conn(std::move(*dialed));
  greeting_ = conn->Greeting();
  server_info_ = conn->ProtocolInfo();

  // Watched keys are registered again on the new stream before it is
  // published, so before any new request.
  std::vector<std::shared_ptr<WatchSlot>> slots;
  {
    std::lock_guard wl(watch_mu_);
    for (auto& [k, s] : watch_map_) slots.push_back(s);
  }
  for (auto& slot : slots) {
    std::lock_guard sl(slot->mu);
    // Slots that are still being registered or unregistered are skipped; their own thread finishes
    // the work.
    if (slot->unready) continue;  // still being registered or unregistered
    if (Status st = internal::WriteRequest(*conn, NewWatchRequest(slot->key)); !st.ok()) {
      (void)conn->Close();
      return gxr::Error::Wrap("unable to register watch", st.error());
    }
    // Marked acknowledged, so a watcher delivering the current version sends no second watch
    // request for it.
    slot->ack = true;
  }

  auto st = std::make_shared<StreamState>();
  st->conn = conn;
  st->cancel = CancelSource(control_.ctx());
  // Publish: the new stream first, then a pass over every shard so that an
  // old writer cannot take a buffer meant for this stream, then the state
  // that lets requests in. Only one shard lock is held at a time.
  stream_ = st;
  // The generation rises before the barrier. A Writer of an older stream checks the generation
  // under bufmut and pushes its shard back instead of taking the buffer.
  st->gen = stream_gen_.fetch_add(1) + 1;
  ShardBarrier();
  SetState(kStateConnected);
  tasks_.Spawn([this, st] { Writer(st); });
  tasks_.Spawn([this, st] { Reader(st); });

  const bool watchers = std::find(server_info_.features.begin(), server_info_.features.end(),
                                  ProtocolFeature::kWatchers) != server_info_.features.end();
  // The shutdown watcher is made once per connection, on the first stream whose server announces
  // watchers. Later streams re-register its key through the watch map above.
  if (!shutdown_watcher_ && watchers) {
    auto w = NewWatcherImpl("box.shutdown", [this](const WatchEvent& ev) { ShutdownEventCallback(ev); });
    if (!w.ok()) {
      // The stream without its shutdown watcher is not kept: close it (not
      // for good), so the failed attempt leaves nothing running.
      (void)CloseConnectionLocked(w.error(), /*forever=*/false);
      return w.error();
    }
    shutdown_watcher_ = std::move(*w);
  }
  (void)lock;
  return OkStatus();
}

// Dials until it succeeds or finds a stream or a state other than disconnected. Attempts start
// Reconnect apart, measured start to start, and mutex_ is released during the pause. With
// MaxReconnects m, attempt i > m ends the run, so i runs from 0 to m+1: m+2 attempts in all.
Status Connection::CreateConnectionLocked(std::unique_lock<std::mutex>& lock, bool reconnect) {
  std::optional<gxr::Error> last;
  for (uint64_t i = 0;; ++i) {
    // While the lock was released, another thread may have connected or closed; the loop reports
    // that result instead of dialing again.
    if (stream_ || state_.load() != kStateDisconnected) {
      if (state_.load() == kStateClosed) {
        return ClientError::Make(kErrConnectionClosed, "using closed connection");
      }
      if (last) return *last;
      return OkStatus();
    }
    const TimePoint start = Clock::now();
    Status st = DialLocked(lock);
    if (st.ok()) {
      Notify(ConnEventKind::kConnected);
      return OkStatus();
    }
    last = st.error();
    // The first connect makes a single attempt.
    if (!reconnect) return st.error();
    if (opts_.MaxReconnects > 0 && i > opts_.MaxReconnects) {
      ConnLogValues v;
      v.error = st.error();
      Report(ConnLogKind::kLastReconnectFailed, std::move(v));
      return ClientError::Make(kErrConnectionClosed, "last reconnect failed");
    }
    ConnLogValues v;
    v.attempt = i;
    v.error = st.error();
    Report(ConnLogKind::kReconnectFailed, std::move(v));
    Notify(ConnEventKind::kReconnectFailed);
    const TimePoint next = start + ToDuration(opts_.Reconnect);
    lock.unlock();
    // Close() ends control_ and so this pause.
    (void)control_.ctx().SleepFor(std::max(Duration::zero(), next - Clock::now()));
    lock.lock();
  }
}

Status Connection::CloseConnectionLocked(const gxr::Error& err, bool forever) {
  // The state changes first: a request is created only in state 1, under
  // its shard's request lock, so every request that got in is still in its
  // list when the pass below reaches its shard.
  if (!forever) {
    state_.store(kStateDisconnected);
    Notify(ConnEventKind::kDisconnected);
  }
  // A second close for good only drops any stream and pending futures again.
  if (forever && state_.load() != kStateClosed) {
    control_.Cancel();
    state_.store(kStateClosed);
    if (shutdown_watcher_) {
      std::shared_ptr<Watcher> w = std::move(shutdown_watcher_);
      // Unregister runs on a watcher task, which the destructor joins.
      watcher_tasks_.Spawn([w] { w->Unregister(); });
    }
    Notify(ConnEventKind::kClosed);
  }
  Status result;
  // Raising the generation after the stream is dropped makes its Writer return at its next shard
  // check.
  if (stream_) {
    stream_->cancel.Cancel();
    result = stream_->conn->Close();
    stream_.reset();
    stream_gen_.fetch_add(1);
  }
  // Unsent buffers are dropped, and every pending future, with or without a context, fails with
  // err.
  for (uint32_t i = 0; i <= shard_mask_; ++i) {
    Shard& shard = shards_[i];
    std::lock_guard rlock(shard.rmut);
    std::lock_guard block(shard.bufmut);
    shard.buf.Reset();
    for (auto* family : {&shard.requests, &shard.requests_with_ctx}) {
      for (auto& list : *family) {
        while (list.first) {
          std::shared_ptr<Future> f = std::move(list.first);
          list.first = std::move(f->next_);
          Release(f);
          f->SetError(err);
        }
        list.last = nullptr;
      }
    }
  }
  {
    // Wakes a graceful Shutdown that is waiting on the request count or the state.
    std::lock_guard lock(cond_mu_);
    cond_.notify_all();
  }
  return result;
}

void Connection::Reconnect(const gxr::Error& err, const std::shared_ptr<StreamState>& st) {
  std::unique_lock lock(mutex_);
  ReconnectImplLocked(lock, err, st);
  std::lock_guard cl(cond_mu_);
  cond_.notify_all();
}

void Connection::ReconnectImplLocked(std::unique_lock<std::mutex>& lock, const gxr::Error& err,
                                     const std::shared_ptr<StreamState>& st) {
  // Only the current stream's failure counts; another thread has already
  // handled an older one.
  if (st != stream_) return;
  // Without a reconnect pause, any stream error closes the connection for good.
  if (opts_.Reconnect <= 0) {
    (void)CloseConnectionLocked(err, /*forever=*/true);
    return;
  }
  (void)CloseConnectionLocked(err, /*forever=*/false);
  Status s = CreateConnectionLocked(lock, /*reconnect=*/true);
  // If the reconnect run fails, the connection closes for good with that run's error.
  if (!s.ok()) (void)CloseConnectionLocked(s.error(), /*forever=*/true);
}

Status Connection::Close() {
  // closing_ is cancelled before mutex_ is taken, so a dial that holds the lock is interrupted
  // rather than waited out.
  closing_.Cancel();
  Status st;
  {
    std::lock_guard lock(mutex_);
    st = CloseConnectionLocked(ClientError::Make(kErrConnectionClosed, "connection closed by client"),
                               /*forever=*/true);
  }
  tasks_.JoinAll();
  return st;
}

Status Connection::CloseGraceful() {
  Status st = Shutdown(/*forever=*/true);
  tasks_.JoinAll();
  return st;
}

// From the connected state it switches to shutdown, so new requests fail. It then waits, without
// mutex_, until the in-flight count reaches zero or the state or stream changes, and finally
// closes for good or reconnects. From any other state, only forever closes. Forever also zeroes
// Reconnect, so a later failure closes rather than reconnects.
Status Connection::Shutdown(bool forever) {
  std::unique_lock lock(mutex_);
  uint32_t expected = kStateConnected;
  if (state_.compare_exchange_strong(expected, kStateShutdown)) {
    if (forever) {
      opts_.Reconnect = 0;
      opts_.MaxReconnects = 0;
    }
    {
      std::lock_guard cl(cond_mu_);
      cond_.notify_all();
    }
    Notify(ConnEventKind::kShutdown);
    const uint64_t gen = stream_gen_.load();
    lock.unlock();
    {
      std::unique_lock cl(cond_mu_);
      cond_.wait(cl, [&] {
        return request_cnt_.load() == 0 || state_.load() != kStateShutdown || stream_gen_.load() != gen;
      });
    }
    lock.lock();
    // Another thread closed or reconnected in the meantime, and its outcome stands.
    if (state_.load() != kStateShutdown || stream_gen_.load() != gen) return OkStatus();
    if (forever) {
      return CloseConnectionLocked(ClientError::Make(kErrConnectionClosed, "connection closed by client"),
                                   /*forever=*/true);
    }
    ReconnectImplLocked(lock, ClientError::Make(kErrConnectionClosed, "connection closed after server shutdown"),
                        stream_);
    return OkStatus();
  }
  if (forever) {
    return CloseConnectionLocked(ClientError::Make(kErrConnectionClosed, "connection closed by client"),
                                 /*forever=*/true);
  }
  return OkStatus();
}

// A box.shutdown value of true starts a shutdown that is not forever. It runs on a task because
// Shutdown waits for in-flight requests and this callback runs on a watcher thread.
void Connection::ShutdownEventCallback(const WatchEvent& ev) {
  if (ev.Value.IsBool() && ev.Value.GetBool()) {
    tasks_.Spawn([this] { (void)Shutdown(/*forever=*/false); });
  }
}

// ---------------------------------------------------------------- accessors

std::string Connection::RemoteAddr() {
  std::lock_guard lock(mutex_);
  return stream_ ? stream_->conn->RemoteAddr() : "";
}

std::string Connection::LocalAddr() {
  std::lock_guard lock(mutex_);
  return stream_ ? stream_->conn->LocalAddr() : "";
}

ProtocolInfo Connection::ServerProtocolInfo() {
  std::lock_guard lock(mutex_);
  return server_info_;
}

ProtocolInfo Connection::ClientProtocolInfo() const {
  ProtocolInfo p = ::gxr::korvel::ClientProtocolInfo();
  p.auth = opts_.Auth;
  return p;
}

Greeting Connection::Greeting() {
  std::lock_guard lock(mutex_);
  return greeting_;
}

// Reads shard 0's pointer; OverrideSchema gives every shard the same schema.
std::shared_ptr<const Schema> Connection::GetSchema() const {
  std::lock_guard lock(shards_[0].bufmut);
  return shards_[0].schema;
}

void Connection::OverrideSchema(std::shared_ptr<const Schema> schema) {
  if (!schema) return;
  std::lock_guard lock(mutex_);
  // Each shard keeps its own pointer, set under its buffer lock, so every
  // request is encoded against one whole schema.
  for (uint32_t i = 0; i <= shard_mask_; ++i) {
    std::lock_guard buf_lock(shards_[i].bufmut);
    shards_[i].schema = schema;
  }
}

}  // namespace gxr::korvel
