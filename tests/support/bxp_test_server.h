#pragma once
// BxpTestServer: a scripted database server for tests, speaking BXP.
//
// It listens on a loopback TCP port or a Unix-domain socket, sends the
// 128-byte greeting, answers ID, AUTH (checking chap-sha1 for real), PING,
// EVAL (echoes its arguments as data), SELECT on the system views 281 and 289
// (offset, limit, iterators ALL/EQ/GE/GT honoured) and WATCH/UNWATCH with
// event delivery, and lets a test script any other answer per request code.
// Every frame it sends is encoded with msgpack-cxx (::msgpack::packer), never
// with the project's own encoder, so that a codec fault on the client side
// cannot cancel itself out here. Received frames are decoded with
// msgpack-cxx too and kept in a log that tests inspect.
//
// Extending it (the replication side lives in its own files): register a
// `Handler` per request code with SetHandler; a handler runs on the session's
// reader thread, may answer at once (Session::Reply*), later from another
// thread (Session::Send* are thread-safe), or start a task owned by the
// session (Session::Spawn) that streams frames while the reader goes on
// reading (for example acknowledgements).
//
// Ownership and threads: the server owns its accept thread, one reader thread
// per client connection, every task spawned by a session and one timer
// thread for delayed answers. Stop() (also run by the destructor) closes the
// listener, shuts every client socket down (so blocked reads wake), cancels
// the spawned tasks and joins every thread. Handlers and scripts must not
// outlive the server; the server must outlive every Session reference that a
// test keeps only while it uses the Session's sending operations.
//
// Thread-safety: every public method may be called from any thread.

#include <msgpack.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "tests/support/held_port.h"

namespace gxr::testsupport {

// One frame received from a client, decoded with msgpack-cxx.
struct Frame {
  uint32_t code = 0;                  // header key 0x00
  uint64_t sync = 0;                  // header key 0x01
  uint64_t stream_id = 0;             // header key 0x0a (0 when absent)
  std::optional<uint64_t> replica_id; // header key 0x02
  std::string raw;                    // the L bytes after the 5-byte prefix
  std::string header_raw;             // the header map's bytes
  std::string body_raw;               // the body's bytes (empty when absent)
  // The decoded body; null when the frame has no body. Shared because frames
  // are copied into the log and handed to handlers.
  std::shared_ptr<::msgpack::object_handle> body;

  // The body map's value under an integer key, or nullptr.
  const ::msgpack::object* BodyKey(uint64_t key) const;
  // Convenience readers of body keys (nullopt when absent or of other type).
  std::optional<std::string> BodyStr(uint64_t key) const;
  std::optional<uint64_t> BodyUint(uint64_t key) const;
};

// Encodes one msgpack value with a msgpack-cxx packer into bytes.
// `fn` writes exactly one value.
std::string Pack(const std::function<void(::msgpack::packer<::msgpack::sbuffer>&)>& fn);
// Common single values.
std::string PackBool(bool v);
std::string PackNil();
std::string PackStr(std::string_view s);
std::string PackUint(uint64_t v);
std::string PackEmptyMap();
// A body map {0x30: data} where `data` is already-encoded msgpack (an array).
std::string DataBody(std::string_view data_array);
// An error body {0x31: msg, 0x52: {0: [{0: type, 1: file, 2: line, 3: msg,
// 4: errno, 5: code}]}}; the stack is left out when `with_stack` is false.
std::string ErrorBody(uint32_t err_code, std::string_view msg, bool with_stack = true);
// A full frame: 0xce, 32-bit big-endian length, header, body (body may be
// empty: no body at all).
std::string FrameBytes(std::string_view header, std::string_view body);
// A reply header {0x00: code, 0x01: sync}.
std::string ReplyHeader(uint32_t code, uint64_t sync);

// The chap-sha1 scramble computed independently of the client (OpenSSL SHA-1).
std::string ChapSha1Scramble(std::string_view salt_decoded, std::string_view password);
std::string Base64Encode(std::string_view bytes);

class BxpTestServer;

// One client connection as the server sees it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint64_t id() const { return id_; }
  BxpTestServer& server() const { return *server_; }
  // The user of the last successful AUTH ("" before).
  std::string user() const;

  // Sends bytes as they are. On the session's reader thread while it handles
  // a batch, the bytes join the batch's output (written once the batch is
  // done, reordered when the server reorders); from any other thread they
  // are written at once, so each thread's frames keep their order. Never blocks on the client beyond the socket write.
  void SendRaw(std::string bytes);
  // Sends one frame made of an encoded header and body.
  void SendFrame(std::string_view header, std::string_view body);
  // Reply with code and an already-encoded body ("" = no body).
  void Reply(uint64_t sync, uint32_t code, std::string_view body);
  void ReplyOk(uint64_t sync) { Reply(sync, 0, PackEmptyMap()); }
  void ReplyData(uint64_t sync, std::string_view data_array) { Reply(sync, 0, DataBody(data_array)); }
  void ReplyError(uint64_t sync, uint32_t err_code, std::string_view msg, bool with_stack = true);
  void Push(uint64_t sync, std::string_view data_array) { Reply(sync, 0x80, DataBody(data_array)); }
  // Sends a watch event {0x57: key, 0x58: value} (`value` encoded; nullopt
  // leaves 0x58 out).
  void SendEvent(std::string_view key, const std::optional<std::string>& value);

  // Ends the connection: output produced so far is written, then the socket
  // is shut down in both directions.
  void Close();
  // Writes the first `keep` bytes of a frame and then ends the connection.
  void CloseMidFrame(std::string frame, size_t keep);

  // Runs `fn` on a thread owned by this session. `ctx` ends when the
  // session's connection ends or the server stops; the thread is joined
  // before the session goes away.
  void Spawn(std::function<void(const Context& ctx)> fn);

  bool Closed() const { return closed_.load(); }

 private:
  friend class BxpTestServer;
  Session(BxpTestServer* server, uint64_t id, int fd);
  void Run();                       // reader loop, on the session thread
  void Handle(const Frame& frame);  // dispatch of one frame
  void FlushBatch();
  void WriteNow(std::string_view bytes);
  void ShutdownSocket();
  void JoinAll();

  BxpTestServer* const server_;
  const uint64_t id_;
  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_after_batch_{false};
  CancelSource cancel_;
  mutable std::mutex mu_;             // guards user_, batch_, in_batch_, watches_
  std::string user_;                  // guarded by mu_
  std::atomic<std::thread::id> reader_thread_{};  // set by the reader when it starts
  bool OnReaderInBatch();             // takes mu_; true on the reader thread inside a batch
  bool in_batch_ = false;             // guarded by mu_
  std::vector<std::string> batch_;    // guarded by mu_: output of the batch
  struct WatchState {
    uint64_t sent_version = 0;  // version of the last event sent
    bool may_send = false;      // a WATCH arrived since that event
  };
  std::map<std::string, WatchState> watches_;  // guarded by mu_
  std::mutex write_mu_;               // serialises socket writes
  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;   // guarded by tasks_mu_
  std::jthread reader_;               // last: joined before the state above goes
};

// A handler of one request code. Runs on the session's reader thread.
using Handler = std::function<void(Session& session, const Frame& frame)>;

// Ready-made scripted answers.
namespace answers {
Handler Ok();                                         // code 0, body {}
Handler Data(std::string data_array);                 // {0x30: data}
Handler Error(uint32_t err_code, std::string msg, bool with_stack = true);
Handler NoReply();
// Answers with `inner` after `delay` (from the server's timer thread).
Handler Delayed(std::chrono::milliseconds delay, Handler inner);
// Sends `n` pushes (data [i]) and then runs `inner`.
Handler WithPushes(int n, Handler inner);
// Sends pushes with `gap` between them (timer thread), then `inner`.
Handler PushesEvery(int n, std::chrono::milliseconds gap, Handler inner);
// Keeps the answer until BxpTestServer::ReleaseHeld().
Handler Held(Handler inner);
// First a reply with a request id that nobody sent, then `inner`.
Handler UnknownSyncFirst(Handler inner);
// A frame whose first byte is 0xcf instead of 0xce.
Handler MalformedFrame();
// Ends the connection without an answer.
Handler CloseConnection();
// Writes half of an OK answer, then ends the connection.
Handler CloseMidFrame();
}  // namespace answers

// Space and index definitions for the system views.
struct FieldDef {
  std::string name;
  std::string type;
};
struct IndexPartDef {
  uint64_t field = 0;
  std::string type;
};
struct IndexDef {
  uint32_t id = 0;
  std::string name;
  std::string type = "TREE";
  bool unique = true;
  std::vector<IndexPartDef> parts;
};
struct SpaceDef {
  uint32_t id = 0;
  std::string name;
  std::string engine = "memtx";
  uint32_t field_count = 0;
  bool temporary = false;
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
};
// How rows of 281 and 289 are shaped.
enum class SchemaFormat {
  kCurrent,  // space flags a map, index options a map, parts a list of maps
  kArrays,   // as kCurrent, parts a list of [field, type] arrays
  kOld,      // space flags a text, index options an integer, parts inline
};

struct ServerOptions {
  enum class Listen { kTcp, kUnix };
  enum class GreetingMode { kNormal, kCutShort, kNever };
  enum class IdMode { kNormal, kError48, kMalformed, kEmpty, kNoReply };

  Listen listen = Listen::kTcp;
  GreetingMode greeting = GreetingMode::kNormal;
  size_t greeting_cut_at = 100;        // kCutShort: bytes sent before closing
  std::string version_line = "Korvel 3.1.0 (Binary) 7f4d4e4c-1b7e-4c2e-9d1a-0e7c9a3c1f10";
  // Salt as sent in the greeting (Base64 text); empty = random 32 bytes.
  std::string salt_base64;

  IdMode id = IdMode::kNormal;
  uint64_t protocol_version = 4;
  std::vector<uint64_t> features = {0, 1, 2, 3, 4};
  std::string auth_method = "chap-sha1";  // "" = key 0x5b left out

  // user -> password. AUTH for a user not listed: error 45; wrong data: 47.
  std::map<std::string, std::string> users = {{"test", "test-secret"}};

  std::vector<SpaceDef> spaces;
  SchemaFormat schema_format = SchemaFormat::kCurrent;

  // Replies produced while handling one read batch are written in reverse
  // order (out-of-order answers) when set.
  bool reorder_replies = false;
  // Keep a log of received frames (tests); off for benchmarks.
  bool log_frames = true;
};

class BxpTestServer {
 public:
  explicit BxpTestServer(ServerOptions options = {});
  ~BxpTestServer();  // Stop()
  BxpTestServer(const BxpTestServer&) = delete;
  BxpTestServer& operator=(const BxpTestServer&) = delete;

  // Binds and starts accepting. The TCP port is chosen by the system at the
  // first Start and held until the server is destroyed (held_port.h): Stop
  // + Start keeps the address, nobody else takes the port in between, and
  // dials to a stopped server are refused.
  Status Start();
  // Stops accepting, ends every connection, joins every thread. Idempotent.
  void Stop();
  // Closes the listener only (new dials are refused); connections stay.
  void StopListening();
  // Ends every client connection (the listener stays).
  void CloseAllConnections();

  // "127.0.0.1:<port>" or the Unix socket path.
  std::string Address() const;
  uint16_t port() const { return port_; }
  const ServerOptions& options() const { return options_; }
  // The salt sent in greetings, decoded (for checking scrambles).
  std::string SaltDecoded() const;

  // A persistent handler for a request code (replaces the built-in one).
  void SetHandler(uint32_t code, Handler handler);
  // A one-shot handler: used for the next request of `code` only; queued
  // scripts run in order before the persistent handler.
  void Script(uint32_t code, Handler handler);
  // Answer EVAL requests of exactly this expression with `handler`.
  void SetEvalHandler(std::string expr, Handler handler);

  // Sets a watched key's value (encoded msgpack) and sends events to every
  // session that has acknowledged the previous one.
  void SetWatchValue(const std::string& key, std::string value);

  // Held answers (answers::Held): AddHeld keeps `fn` until ReleaseHeld runs
  // it on the releasing thread; Stop drops what is still held.
  void AddHeld(std::function<void()> fn);
  size_t HeldCount() const;
  bool WaitHeld(size_t n, std::chrono::milliseconds timeout);
  void ReleaseHeld();

  // Runs `fn` after `delay` on the timer thread (skipped after Stop).
  void After(std::chrono::milliseconds delay, std::function<void()> fn);

  // The log of received frames, in arrival order (all sessions).
  std::vector<Frame> Received() const;
  std::vector<uint32_t> ReceivedCodes() const;
  size_t CountReceived(uint32_t code) const;
  void ClearReceived();
  // Waits until `pred(log)` holds or `timeout` passes; returns pred's value.
  // `pred` runs under the server's lock: it must not call the server.
  bool WaitReceived(const std::function<bool(const std::vector<Frame>&)>& pred,
                    std::chrono::milliseconds timeout) const;
  bool WaitCount(uint32_t code, size_t n, std::chrono::milliseconds timeout) const;

  // Connections accepted so far (also ended ones).
  size_t Accepted() const { return accepted_.load(); }
  bool WaitAccepted(size_t n, std::chrono::milliseconds timeout) const;
  // Sessions whose connection is open.
  std::vector<std::shared_ptr<Session>> Sessions() const;
  std::shared_ptr<Session> LastSession() const;
  // Frames handled since start (cheap counter, for benchmarks).
  uint64_t FramesHandled() const { return frames_.load(std::memory_order_relaxed); }

 private:
  friend class Session;
  void AcceptLoop(std::stop_token st);
  void TimerLoop(std::stop_token st);
  void Dispatch(Session& s, const Frame& f);
  void DefaultHandle(Session& s, const Frame& f);
  void HandleId(Session& s, const Frame& f);
  void HandleAuth(Session& s, const Frame& f);
  void HandleSelect(Session& s, const Frame& f);
  void HandleWatch(Session& s, const Frame& f, bool watch);
  void LogFrame(const Frame& f);
  std::string GreetingBytes() const;
  std::vector<std::string> SpaceRows() const;
  std::vector<std::string> IndexRows() const;

  ServerOptions options_;
  std::string salt_b64_;
  uint16_t port_ = 0;
  std::unique_ptr<testsupport::HeldPort> held_port_;  // TCP: from the first Start on
  std::string unix_dir_;
  std::string unix_path_;
  int listen_fd_ = -1;                 // guarded by mu_
  int wake_fd_[2] = {-1, -1};          // pipe that wakes the accept loop

  mutable std::mutex mu_;              // guards everything below up to the counters
  std::map<uint32_t, Handler> handlers_;
  std::map<uint32_t, std::deque<Handler>> scripts_;
  std::map<std::string, Handler> eval_handlers_;
  std::map<std::string, std::pair<uint64_t, std::string>> watch_values_;  // key -> version, value
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::function<void()>> held_;
  std::vector<Frame> log_;
  mutable std::condition_variable_any cv_;  // log_, held_, sessions_ changes
  uint64_t next_session_id_ = 1;
  bool stopped_ = false;

  std::mutex timer_mu_;
  std::condition_variable_any timer_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;  // timer_mu_

  std::atomic<size_t> accepted_{0};
  std::atomic<uint64_t> frames_{0};
  std::jthread timer_;
  std::jthread acceptor_;  // last: joined first
};

}  // namespace gxr::testsupport
