/*
 * Implements a scripted test server for a msgpack-framed request/reply protocol. BxpTestServer
 * listens on a loopback TCP port or a Unix socket, and its accept thread creates one Session per
 * connection. Each Session's reader thread sends a two-line greeting, splits incoming bytes into
 * length-prefixed frames and passes each frame to Dispatch. Dispatch picks a one-shot script
 * first, then a fixed handler, then an eval-expression handler, and otherwise falls back to
 * built-in answers. Replies that the reader writes while handling one batch of received bytes are
 * collected and flushed together. A timer thread runs callbacks queued with After, and held
 * callbacks wait until ReleaseHeld runs them.
 */
#include "tests/support/bxp_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace gxr::testsupport {
namespace {

using Packer = ::msgpack::packer<::msgpack::sbuffer>;

// Request codes handled by DefaultHandle; kErrorBit is ORed into the reply code of every
// ReplyError frame.
constexpr uint32_t kCodePing = 64;
constexpr uint32_t kCodeSelect = 1;
constexpr uint32_t kCodeAuth = 7;
constexpr uint32_t kCodeEval = 8;
constexpr uint32_t kCodeId = 73;
constexpr uint32_t kCodeWatch = 74;
constexpr uint32_t kCodeUnwatch = 75;
constexpr uint32_t kCodeEvent = 76;
constexpr uint32_t kPushCode = 0x80;
constexpr uint32_t kErrorBit = 0x8000;

// Returns the raw binary digest, whose length EVP_Digest writes into len, rather than hex text.
std::string Sha1(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Trailing spaces and newlines are stripped first because the greeting pads the salt line with
// spaces. Any failure returns an empty string, so a caller cannot tell bad input from empty input.
std::string Base64Decode(std::string_view text) {
  std::string t(text);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n')) t.pop_back();
  // Only whole 4-character groups are accepted; for example, 43 characters are rejected.
  if (t.empty() || t.size() % 4 != 0) return {};
  std::string out(t.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock counts each '=' as a zero output byte, so those bytes are cut off here. For
  // example, a 4-character block ending in "==" decodes to 3 bytes, and pad = 2 leaves 1.
  size_t pad = 0;
  if (t.back() == '=') ++pad;
  if (t.size() >= 2 && t[t.size() - 2] == '=') ++pad;
  out.resize(out.size() - pad);
  return out;
}

// Reads a msgpack object as text (str or bin).
std::optional<std::string> ObjText(const ::msgpack::object& o) {
  // Both str and bin objects are read as text, so either encoding passes the user and auth checks.
  if (o.type == ::msgpack::type::STR) return std::string(o.via.str.ptr, o.via.str.size);
  if (o.type == ::msgpack::type::BIN) return std::string(o.via.bin.ptr, o.via.bin.size);
  return std::nullopt;
}

std::optional<uint64_t> ObjUint(const ::msgpack::object& o) {
  // Only non-negative integers qualify, which msgpack-cxx reports as POSITIVE_INTEGER. Negative or
  // non-integer values give nullopt, so Run skips such header pairs.
  if (o.type == ::msgpack::type::POSITIVE_INTEGER) return o.via.u64;
  return std::nullopt;
}

// Re-encodes an already parsed object; the default eval handler uses it to echo the request's
// arguments.
std::string PackObject(const ::msgpack::object& o) {
  ::msgpack::sbuffer buf;
  ::msgpack::pack(buf, o);
  return std::string(buf.data(), buf.size());
}

void RawAppend(::msgpack::sbuffer& buf, std::string_view bytes) { buf.write(bytes.data(), bytes.size()); }

std::string Str(const ::msgpack::sbuffer& b) { return std::string(b.data(), b.size()); }

// Compares a row key with a select key over the key's length.
int ComparePrefix(const std::vector<uint64_t>& row, const std::vector<uint64_t>& key) {
  // Compares only as far as the shorter of the two keys, so an empty key equals every row. For
  // example, row {5,1} against key {5} gives 0, and row {4,9} against key {5} gives -1.
  for (size_t i = 0; i < key.size() && i < row.size(); ++i) {
    if (row[i] < key[i]) return -1;
    if (row[i] > key[i]) return 1;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- helpers

const ::msgpack::object* Frame::BodyKey(uint64_t key) const {
  // Scans the top-level body map linearly, and the first entry with the key wins. It returns
  // nullptr when there is no body, when the body is not a map, or when the key is absent. The
  // pointer stays valid only as long as the frame's body handle.
  if (!body) return nullptr;
  const ::msgpack::object& o = body->get();
  if (o.type != ::msgpack::type::MAP) return nullptr;
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    if (kv.key.type == ::msgpack::type::POSITIVE_INTEGER && kv.key.via.u64 == key) return &kv.val;
  }
  return nullptr;
}

std::optional<std::string> Frame::BodyStr(uint64_t key) const {
  const ::msgpack::object* o = BodyKey(key);
  return o ? ObjText(*o) : std::nullopt;
}

// A value that is not an unsigned integer gives nullopt, the same as a missing key.
std::optional<uint64_t> Frame::BodyUint(uint64_t key) const {
  const ::msgpack::object* o = BodyKey(key);
  return o ? ObjUint(*o) : std::nullopt;
}

// Runs fn on a packer over a fresh buffer and returns the bytes; the Pack* helpers below are built
// on it.
std::string Pack(const std::function<void(Packer&)>& fn) {
  ::msgpack::sbuffer buf;
  Packer pk(buf);
  fn(pk);
  return Str(buf);
}

std::string PackBool(bool v) {
  return Pack([&](Packer& pk) { v ? pk.pack_true() : pk.pack_false(); });
}
std::string PackNil() {
  return Pack([](Packer& pk) { pk.pack_nil(); });
}
std::string PackStr(std::string_view s) {
  return Pack([&](Packer& pk) {
    pk.pack_str(static_cast<uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  });
}
std::string PackUint(uint64_t v) {
  return Pack([&](Packer& pk) { pk.pack_uint64(v); });
}
std::string PackEmptyMap() {
  return Pack([](Packer& pk) { pk.pack_map(0); });
}

// Writes a one-entry map under key 0x30 and appends data_array unchanged, so the caller must pass
// one complete encoded value.
std::string DataBody(std::string_view data_array) {
  ::msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_map(1);
  pk.pack_uint8(0x30);
  RawAppend(buf, data_array);
  return Str(buf);
}

std::string ErrorBody(uint32_t err_code, std::string_view msg, bool with_stack) {
  ::msgpack::sbuffer buf;
  Packer pk(buf);
  auto str = [&](std::string_view s) {
    pk.pack_str(static_cast<uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  };
  pk.pack_map(with_stack ? 2 : 1);
  pk.pack_uint8(0x31);
  str(msg);
  if (with_stack) {
    pk.pack_uint8(0x52);
    pk.pack_map(1);
    pk.pack_uint8(0);
    pk.pack_array(1);
    pk.pack_map(6);
    pk.pack_uint8(0);
    str("ClientError");
    pk.pack_uint8(1);
    str("box/test_server.cc");
    pk.pack_uint8(2);
    pk.pack_uint64(42);
    pk.pack_uint8(3);
    str(msg);
    pk.pack_uint8(4);
    pk.pack_uint64(0);
    pk.pack_uint8(5);
    pk.pack_uint64(err_code);
  }
  return Str(buf);
}

// The 0xce byte followed by a 4-byte big-endian count is the msgpack uint32 form, which Run parses
// back. For example, a 5-byte header and a 3-byte body give the prefix ce 00 00 00 08 and a
// 13-byte frame.
std::string FrameBytes(std::string_view header, std::string_view body) {
  std::string out;
  const uint32_t len = static_cast<uint32_t>(header.size() + body.size());
  out.reserve(5 + len);
  out.push_back(static_cast<char>(0xce));
  out.push_back(static_cast<char>(len >> 24));
  out.push_back(static_cast<char>(len >> 16));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len));
  out.append(header);
  out.append(body);
  return out;
}

// The header is always a 2-entry map: the code under 0x00 and the sync under 0x01.
std::string ReplyHeader(uint32_t code, uint64_t sync) {
  return Pack([&](Packer& pk) {
    pk.pack_map(2);
    pk.pack_uint8(0x00);
    pk.pack_uint32(code);
    pk.pack_uint8(0x01);
    pk.pack_uint64(sync);
  });
}

// h1 = SHA1(password), h2 = SHA1(h1), h3 = SHA1(the first 20 salt bytes followed by h2), and the
// result is h1 XOR h3, 20 bytes long. HandleAuth compares the client's data with this value. A
// salt shorter than 20 bytes is used whole.
std::string ChapSha1Scramble(std::string_view salt_decoded, std::string_view password) {
  const std::string h1 = Sha1(password);
  const std::string h2 = Sha1(h1);
  std::string salted(salt_decoded.substr(0, 20));
  salted += h2;
  const std::string h3 = Sha1(salted);
  std::string out(20, '\0');
  for (size_t i = 0; i < 20; ++i) out[i] = static_cast<char>(h1[i] ^ h3[i]);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, and the resize
  // drops that NUL. For example, the 32 salt bytes need 4 * 11 + 1 = 45 bytes and leave 44
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---------------------------------------------------------------- answers

namespace answers {

// Each factory returns a closure that captures its arguments by value, so the closure can be
// stored and called long after the factory returns.
Handler Ok() {
  return [](Session& s, const Frame& f) { s.ReplyOk(f.sync); };
}
Handler Data(std::string data_array) {
  return [data_array](Session& s, const Frame& f) { s.ReplyData(f.sync, data_array); };
}
Handler Error(uint32_t err_code, std::string msg, bool with_stack) {
  return [=](Session& s, const Frame& f) { s.ReplyError(f.sync, err_code, msg, with_stack); };
}
Handler NoReply() {
  return [](Session&, const Frame&) {};
}
// shared_from_this keeps the session alive until the timer fires, and the frame is copied because
// the reader's frame is gone by then. The inner handler runs on the timer thread, where
// OnReaderInBatch is false, so its reply is written at once rather than batched.
Handler Delayed(std::chrono::milliseconds delay, Handler inner) {
  return [delay, inner](Session& s, const Frame& f) {
    auto self = s.shared_from_this();
    s.server().After(delay, [self, f, inner] { inner(*self, f); });
  };
}
// The n push frames carry [0] to [n-1] and go out before the inner reply. On the reader thread
// they share the batch with that reply, so reorder_replies reverses them too.
Handler WithPushes(int n, Handler inner) {
  return [n, inner](Session& s, const Frame& f) {
    for (int i = 0; i < n; ++i) s.Push(f.sync, Pack([&](Packer& pk) {
                                          pk.pack_array(1);
                                          pk.pack_int(i);
                                        }));
    inner(s, f);
  };
}
// Push i fires at gap * (i + 1) and the inner handler at gap * (n + 1). For example, n = 2 and gap
// = 10 ms give pushes at 10 and 20 ms and the reply at 30 ms.
Handler PushesEvery(int n, std::chrono::milliseconds gap, Handler inner) {
  return [n, gap, inner](Session& s, const Frame& f) {
    auto self = s.shared_from_this();
    for (int i = 0; i < n; ++i) {
      s.server().After(gap * (i + 1), [self, f, i] {
        self->Push(f.sync, Pack([&](Packer& pk) {
                     pk.pack_array(1);
                     pk.pack_int(i);
                   }));
      });
    }
    s.server().After(gap * (n + 1), [self, f, inner] { inner(*self, f); });
  };
}
// The inner handler waits until ReleaseHeld runs it. Stop destroys held callbacks without running
// them, so those requests never get a reply.
Handler Held(Handler inner) {
  return [inner](Session& s, const Frame& f) {
    auto self = s.shared_from_this();
    s.server().AddHeld([self, f, inner] { inner(*self, f); });
  };
}
Handler UnknownSyncFirst(Handler inner) {
  return [inner](Session& s, const Frame& f) {
    // The empty-map reply uses a sync offset by 1000000 from the request's, so the client first
    // sees a reply it has no request for.
    s.Reply(f.sync + 1000000, 0, PackEmptyMap());
    inner(s, f);
  };
}
Handler MalformedFrame() {
  return [](Session& s, const Frame&) { s.SendRaw(std::string("\xcf\x00\x00\x00\x03\x80\x80\x80", 8)); };
}
Handler CloseConnection() {
  return [](Session& s, const Frame&) { s.Close(); };
}
Handler CloseMidFrame() {
  return [](Session& s, const Frame& f) {
    std::string frame = FrameBytes(ReplyHeader(0, f.sync), DataBody(PackStr("a reply cut short")));
    // Half of the full reply frame is sent, rounded down; for example, a 31-byte frame keeps 15
    // bytes.
    const size_t keep = frame.size() / 2;
    s.CloseMidFrame(std::move(frame), keep);
  };
}

}  // namespace answers

// ---------------------------------------------------------------- Session

Session::Session(BxpTestServer* server, uint64_t id, int fd) : server_(server), id_(id), fd_(fd) {}

// Shutting the socket down first makes a reader that is blocked in recv return. Tasks and then the
// reader are joined before the descriptor is closed, so no thread uses a descriptor number that
// may already be reused. The reader is not joined when the last reference is dropped on the reader
// thread itself.
Session::~Session() {
  ShutdownSocket();
  JoinAll();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string Session::user() const {
  std::lock_guard lock(mu_);
  return user_;
}

// True only on the reader thread between Run setting in_batch_ and FlushBatch clearing it. Callers
// hold mu_, which guards in_batch_. Timer and task threads always get false and write directly.
bool Session::OnReaderInBatch() {
  return std::this_thread::get_id() == reader_thread_.load() && in_batch_;
}

void Session::SendRaw(std::string bytes) {
  {
    std::lock_guard lock(mu_);
    if (OnReaderInBatch()) {
      batch_.push_back(std::move(bytes));
      return;
    }
  }
  WriteNow(bytes);
}

void Session::SendFrame(std::string_view header, std::string_view body) { SendRaw(FrameBytes(header, body)); }

void Session::Reply(uint64_t sync, uint32_t code, std::string_view body) {
  SendFrame(ReplyHeader(code, sync), body);
}

void Session::ReplyError(uint64_t sync, uint32_t err_code, std::string_view msg, bool with_stack) {
  Reply(sync, kErrorBit | err_code, ErrorBody(err_code, msg, with_stack));
}

void Session::SendEvent(std::string_view key, const std::optional<std::string>& value) {
  ::msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_map(value ? 2 : 1);
  pk.pack_uint8(0x57);
  pk.pack_str(static_cast<uint32_t>(key.size()));
  pk.pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
  if (value) {
    pk.pack_uint8(0x58);
    RawAppend(buf, *value);
  }
  SendFrame(ReplyHeader(kCodeEvent, 0), Str(buf));
}

// During a batch on the reader, only a flag is set. The replies already batched are still flushed,
// and the flag then ends both loops in Run, which shuts the socket down. From any other thread the
// socket is shut down at once.
void Session::Close() {
  {
    std::lock_guard lock(mu_);
    if (OnReaderInBatch()) {
      close_after_batch_ = true;
      return;
    }
  }
  ShutdownSocket();
}

void Session::CloseMidFrame(std::string frame, size_t keep) {
  // A keep larger than the frame sends the whole frame before the close.
  frame.resize(std::min(keep, frame.size()));
  {
    std::lock_guard lock(mu_);
    // On the reader, the cut bytes join the batch so they leave after the replies queued before
    // them, and then the connection closes.
    if (OnReaderInBatch()) {
      batch_.push_back(std::move(frame));
      close_after_batch_ = true;
      return;
    }
  }
  WriteNow(frame);
  ShutdownSocket();
}

// The task gets the context of cancel_, which JoinAll and the end of Run cancel. It runs on its
// own jthread, stored in tasks_ so that JoinAll can join it.
void Session::Spawn(std::function<void(const Context& ctx)> fn) {
  std::lock_guard lock(tasks_mu_);
  Context ctx = cancel_.ctx();
  tasks_.emplace_back([fn = std::move(fn), ctx] { fn(ctx); });
}

void Session::WriteNow(std::string_view bytes) {
  // write_mu_ serialises writers, so frames sent by the reader, timer and task threads never
  // interleave.
  std::lock_guard lock(write_mu_);
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. Any error drops the rest of
    // the bytes without reporting it.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; the reader notices
    off += static_cast<size_t>(n);
  }
}

void Session::ShutdownSocket() {
  // shutdown, not close, is used so the descriptor stays valid for other threads still in send or
  // recv until the destructor closes it. closed_ makes Sessions() skip this session. Calling it
  // twice is harmless.
  closed_.store(true);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Cancels first so running tasks can see it. The tasks are then swapped out under tasks_mu_ and
// joined without that lock, so a task that is still calling Spawn cannot deadlock the join.
void Session::JoinAll() {
  cancel_.Cancel();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.get_id() != std::this_thread::get_id()) t.join();
    else t.detach();  // unreachable in practice: a task never joins itself
  }
}

// in_batch_ is cleared before writing, so anything sent after this point is written directly. The
// batch goes out in one WriteNow call. With reorder_replies, a batch [A, B, C] is sent as C, B, A.
void Session::FlushBatch() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    in_batch_ = false;
    out.swap(batch_);
  }
  if (out.empty()) return;
  if (server_->options_.reorder_replies) std::reverse(out.begin(), out.end());
  std::string all;
  size_t total = 0;
  for (auto& b : out) total += b.size();
  all.reserve(total);
  for (auto& b : out) all += b;
  WriteNow(all);
}

// Body of the reader thread. It records its own id so that OnReaderInBatch can recognise it.
void Session::Run() {
  reader_thread_.store(std::this_thread::get_id());
  const ServerOptions& opts = server_->options_;
  if (opts.greeting == ServerOptions::GreetingMode::kNever) {
    // Accept and stay silent until the client or the server ends it.
    char c;
    // No greeting is sent and any received bytes are discarded until recv reports end or error.
    while (::recv(fd_, &c, 1, 0) > 0) {
    }
    ShutdownSocket();
    return;
  }
  std::string greeting = server_->GreetingBytes();
  if (opts.greeting == ServerOptions::GreetingMode::kCutShort) {
    // Only greeting_cut_at bytes are sent before the close; a cut past the end sends the whole
    // greeting.
    WriteNow(std::string_view(greeting).substr(0, std::min(opts.greeting_cut_at, greeting.size())));
    ShutdownSocket();
    return;
  }
  WriteNow(greeting);

  // in holds received bytes across recv calls, so a frame split between two reads waits for the
  // rest.
  std::string in;
  std::string chunk(128 * 1024, '\0');
  // close_after_batch_ is set by Close or CloseMidFrame during a batch, and it stops reading even
  // if more bytes are queued.
  while (!close_after_batch_.load()) {
    ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(chunk.data(), static_cast<size_t>(n));
    {
      std::lock_guard lock(mu_);
      in_batch_ = true;
    }
    size_t pos = 0;
    bool bad = false;
    // At least 5 bytes are needed for the marker and the length. A first byte other than 0xce
    // marks the stream bad, and the connection ends after the batch is flushed.
    while (in.size() - pos >= 5 && !close_after_batch_.load()) {
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + pos);
      if (p[0] != 0xce) {
        bad = true;
        break;
      }
      const uint32_t len = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
      // An incomplete frame stays in in from pos onwards until the next recv.
      if (in.size() - pos - 5 < len) break;
      Frame f;
      f.raw = in.substr(pos + 5, len);
      pos += 5 + len;
      try {
        size_t off = 0;
        ::msgpack::object_handle h = ::msgpack::unpack(f.raw.data(), f.raw.size(), off);
        f.header_raw = f.raw.substr(0, off);
        const ::msgpack::object& hdr = h.get();
        if (hdr.type != ::msgpack::type::MAP) {
          bad = true;
          break;
        }
        // Only pairs whose key and value are both unsigned integers are read, so other keys are
        // ignored. A key that appears twice keeps its last value.
        for (uint32_t i = 0; i < hdr.via.map.size; ++i) {
          const auto& kv = hdr.via.map.ptr[i];
          auto k = ObjUint(kv.key);
          auto v = ObjUint(kv.val);
          if (!k || !v) continue;
          if (*k == 0x00) f.code = static_cast<uint32_t>(*v);
          if (*k == 0x01) f.sync = *v;
          if (*k == 0x02) f.replica_id = *v;
          if (*k == 0x0a) f.stream_id = *v;
        }
        // Only the first object after the header is parsed into body; any bytes after it stay only
        // in body_raw.
        if (off < f.raw.size()) {
          f.body_raw = f.raw.substr(off);
          size_t boff = 0;
          f.body = std::make_shared<::msgpack::object_handle>(
              ::msgpack::unpack(f.body_raw.data(), f.body_raw.size(), boff));
        }
      } catch (const std::exception&) {
        bad = true;
        break;
      }
      // Handlers run synchronously on this thread, so their replies land in the batch.
      server_->Dispatch(*this, f);
    }
    in.erase(0, pos);
    FlushBatch();
    if (bad) break;
  }
  {
    std::lock_guard lock(mu_);
    in_batch_ = false;
  }
  ShutdownSocket();
  cancel_.Cancel();
}

// ---------------------------------------------------------------- server

BxpTestServer::BxpTestServer(ServerOptions options) : options_(std::move(options)) {
  // With no salt configured, 32 random bytes become 44 base64 characters; SaltDecoded reverses
  // this for the scramble.
  if (options_.salt_base64.empty()) {
    unsigned char raw[32];
    RAND_bytes(raw, sizeof raw);
    salt_b64_ = Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  } else {
    salt_b64_ = options_.salt_base64;
  }
  // The pipe exists only so StopListening can wake the accept thread's poll.
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) std::abort();
  timer_ = std::jthread([this](std::stop_token st) { TimerLoop(st); });
}

// After Stop, the timer_ jthread still requests stop and joins in its own destructor when the
// members are destroyed.
BxpTestServer::~BxpTestServer() {
  Stop();
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

std::string BxpTestServer::SaltDecoded() const { return Base64Decode(salt_b64_); }

// Each greeting line is cut or padded with spaces to 63 characters plus a newline, so the greeting
// is always 128 bytes.
std::string BxpTestServer::GreetingBytes() const {
  std::string line1 = options_.version_line.substr(0, 63);
  line1.resize(63, ' ');
  line1 += '\n';
  std::string line2 = salt_b64_.substr(0, 63);
  line2.resize(63, ' ');
  line2 += '\n';
  return line1 + line2;
}

Status BxpTestServer::Start() {
  std::lock_guard lock(mu_);
  // Does nothing while a listener exists. After StopListening it listens again on the same port or
  // socket path.
  if (listen_fd_ >= 0) return OkStatus();
  stopped_ = false;
  int fd = -1;
  if (options_.listen == ServerOptions::Listen::kTcp) {
    // The port is reserved once and kept, so a restarted listener reuses the same address.
    if (held_port_ == nullptr) {
      held_port_ = std::make_unique<testsupport::HeldPort>();
      port_ = held_port_->port();
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoError("socket", errno);
    // SO_REUSEADDR lets the listener share the port with its holder.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int e = errno;
      ::close(fd);
      return ErrnoError("bind", e);
    }
  } else {
    // The temporary directory is made once. The old socket file is unlinked because bind fails on
    // an existing path.
    if (unix_path_.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "bxptest.XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) return ErrnoError("mkdtemp", errno);
      unix_dir_ = tmpl;
      unix_path_ = unix_dir_ + "/db.sock";
    }
    ::unlink(unix_path_.c_str());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoError("socket", errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path longer than sun_path minus one byte is cut off, keeping the terminating NUL.
    std::strncpy(sa.sun_path, unix_path_.c_str(), sizeof(sa.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int e = errno;
      ::close(fd);
      return ErrnoError("bind", e);
    }
  }
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError("listen", e);
  }
  listen_fd_ = fd;
  // Drain stale wake-ups of an earlier StopListening.
  ::fcntl(wake_fd_[0], F_SETFL, O_NONBLOCK);
  // A byte left in the pipe would make the new AcceptLoop's poll report the wake descriptor
  // readable, and the loop would return at once.
  char drain[16];
  while (::read(wake_fd_[0], drain, sizeof drain) > 0) {
  }
  // AcceptLoop reads listen_fd_ under mu_, which Start still holds here, so it starts only after
  // Start returns.
  acceptor_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
  return OkStatus();
}

// The stop request plus one byte in the pipe wake the poll in AcceptLoop. The listening socket is
// closed only after the thread is joined and no longer uses it. Open sessions keep running.
void BxpTestServer::StopListening() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    char c = 1;
    (void)!::write(wake_fd_[1], &c, 1);
    acceptor_.join();
  }
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void BxpTestServer::CloseAllConnections() {
  // Only open sessions are shut down; their readers then end on their own, and the sessions stay
  // in sessions_.
  for (auto& s : Sessions()) s->ShutdownSocket();
}

// Setting stopped_ makes After and AcceptLoop refuse new work, and pending timers are dropped
// without running. Each reader is joined before its tasks. Held callbacks are destroyed last,
// after every thread that might run them is gone, without being called. Sessions remain in
// sessions_.
void BxpTestServer::Stop() {
  StopListening();
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    sessions = sessions_;
    held.swap(held_);
  }
  {
    std::lock_guard lock(timer_mu_);
    timers_.clear();
  }
  for (auto& s : sessions) s->ShutdownSocket();
  for (auto& s : sessions) {
    if (s->reader_.joinable()) s->reader_.join();
    s->JoinAll();
  }
  held.clear();
  if (!unix_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(unix_dir_, ec);
  }
}

std::string BxpTestServer::Address() const {
  if (options_.listen == ServerOptions::Listen::kUnix) return unix_path_;
  return "127.0.0.1:" + std::to_string(port_);
}

// The listening descriptor is read once, because Start sets it before starting this thread and
// StopListening closes it only after joining the thread.
void BxpTestServer::AcceptLoop(std::stop_token st) {
  int lfd;
  {
    std::lock_guard lock(mu_);
    lfd = listen_fd_;
  }
  while (!st.stop_requested()) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // A byte in the wake pipe, a stop request or a poll error ends the loop; failed accepts are
    // simply retried.
    if (r < 0 || (p[1].revents & POLLIN) || st.stop_requested()) return;
    if (!(p[0].revents & POLLIN)) continue;
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    // TCP_NODELAY sends small reply frames at once instead of waiting to merge them.
    if (options_.listen == ServerOptions::Listen::kTcp) {
      int one = 1;
      ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::lock_guard lock(mu_);
    // A connection accepted during Stop is closed at once, so no reader starts after Stop has
    // copied the session list.
    if (stopped_) {
      ::close(cfd);
      return;
    }
    std::shared_ptr<Session> s(new Session(this, next_session_id_++, cfd));
    sessions_.push_back(s);
    Session* raw = s.get();
    // The reader gets a raw pointer; the session is kept alive by sessions_.
    s->reader_ = std::jthread([raw] { raw->Run(); });
    accepted_.fetch_add(1);
    cv_.notify_all();
  }
}

// timers_.begin() is the earliest deadline. The wait returns early for a stop request or for a
// timer added with an earlier deadline.
void BxpTestServer::TimerLoop(std::stop_token st) {
  std::unique_lock lock(timer_mu_);
  while (!st.stop_requested()) {
    if (timers_.empty()) {
      timer_cv_.wait(lock, st, [&] { return !timers_.empty(); });
      continue;
    }
    auto first = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < first) {
      timer_cv_.wait_until(lock, st, first, [&] { return !timers_.empty() && timers_.begin()->first < first; });
      continue;
    }
    auto fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    // The callback runs without timer_mu_ held so it can call After. It is destroyed before
    // relocking, so captured objects such as a session are released without the lock held.
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

// Ignored after Stop. mu_ and timer_mu_ are taken one after the other, never nested.
void BxpTestServer::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  std::lock_guard lock(timer_mu_);
  timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  timer_cv_.notify_all();
}

// A fixed handler answers every request with its code; one-shot scripts take priority in Dispatch.
void BxpTestServer::SetHandler(uint32_t code, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[code] = std::move(handler);
}

void BxpTestServer::Script(uint32_t code, Handler handler) {
  std::lock_guard lock(mu_);
  // Scripts for one code are used once each, in the order they were added.
  scripts_[code].push_back(std::move(handler));
}

void BxpTestServer::SetEvalHandler(std::string expr, Handler handler) {
  std::lock_guard lock(mu_);
  // The key is the exact expression string that Dispatch reads from body key 0x27.
  eval_handlers_[std::move(expr)] = std::move(handler);
}

// The notify wakes WaitHeld.
void BxpTestServer::AddHeld(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  held_.push_back(std::move(fn));
  cv_.notify_all();
}

size_t BxpTestServer::HeldCount() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

bool BxpTestServer::WaitHeld(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_.size() >= n; });
}

// Callbacks run outside mu_ in the order they were added, so they may call AddHeld again; those
// new ones wait for the next call.
void BxpTestServer::ReleaseHeld() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (auto& fn : held) fn();
}

// Called from Dispatch only when log_frames is set; the notify wakes WaitReceived and WaitCount.
void BxpTestServer::LogFrame(const Frame& f) {
  std::lock_guard lock(mu_);
  log_.push_back(f);
  cv_.notify_all();
}

std::vector<Frame> BxpTestServer::Received() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<uint32_t> BxpTestServer::ReceivedCodes() const {
  std::lock_guard lock(mu_);
  std::vector<uint32_t> out;
  for (const auto& f : log_) out.push_back(f.code);
  return out;
}

size_t BxpTestServer::CountReceived(uint32_t code) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const Frame& f) { return f.code == code; }));
}

void BxpTestServer::ClearReceived() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// pred runs with mu_ held each time the waiter wakes, so it must not call server methods that lock
// mu_.
bool BxpTestServer::WaitReceived(const std::function<bool(const std::vector<Frame>&)>& pred,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(log_); });
}

bool BxpTestServer::WaitCount(uint32_t code, size_t n, std::chrono::milliseconds timeout) const {
  return WaitReceived(
      [&](const std::vector<Frame>& log) {
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const Frame& f) { return f.code == code; })) >= n;
      },
      timeout);
}

// accepted_ counts every connection ever accepted, closed ones included.
bool BxpTestServer::WaitAccepted(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_.load() >= n; });
}

// Closed sessions are left out here, while LastSession may return a closed one.
std::vector<std::shared_ptr<Session>> BxpTestServer::Sessions() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& s : sessions_) {
    if (!s->Closed()) out.push_back(s);
  }
  return out;
}

std::shared_ptr<Session> BxpTestServer::LastSession() const {
  std::lock_guard lock(mu_);
  return sessions_.empty() ? nullptr : sessions_.back();
}

// Each key's version starts at 1 on the first set and grows by one per call. A session watching
// the key gets an event only if it is armed (may_send) and has not yet seen this version. Sending
// disarms the watch until the client sends WATCH again. Events are sent after all locks are
// released.
void BxpTestServer::SetWatchValue(const std::string& key, std::string value) {
  uint64_t version;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    auto& slot = watch_values_[key];
    slot.first += 1;
    slot.second = value;
    version = slot.first;
    sessions = sessions_;
  }
  for (auto& s : sessions) {
    bool send = false;
    {
      std::lock_guard lock(s->mu_);
      auto it = s->watches_.find(key);
      if (it != s->watches_.end() && it->second.may_send && it->second.sent_version != version) {
        it->second.may_send = false;
        it->second.sent_version = version;
        send = true;
      }
    }
    if (send) s->SendEvent(key, value);
  }
}

// ---------------------------------------------------------------- dispatch

void BxpTestServer::Dispatch(Session& s, const Frame& f) {
  // Every frame is counted, including frames that no handler answers.
  frames_.fetch_add(1, std::memory_order_relaxed);
  if (options_.log_frames) LogFrame(f);
  Handler h;
  {
    std::lock_guard lock(mu_);
    // The handler is copied out, or moved out for scripts, so it runs without mu_ held and can
    // call server methods.
    auto sit = scripts_.find(f.code);
    if (sit != scripts_.end() && !sit->second.empty()) {
      h = std::move(sit->second.front());
      sit->second.pop_front();
    } else if (auto hit = handlers_.find(f.code); hit != handlers_.end()) {
      h = hit->second;
    } else if (f.code == kCodeEval && !eval_handlers_.empty()) {
      if (auto expr = f.BodyStr(0x27)) {
        if (auto eit = eval_handlers_.find(*expr); eit != eval_handlers_.end()) h = eit->second;
      }
    }
  }
  if (h) {
    h(s, f);
    return;
  }
  DefaultHandle(s, f);
}

void BxpTestServer::DefaultHandle(Session& s, const Frame& f) {
  switch (f.code) {
    case kCodeId:
      HandleId(s, f);
      return;
    case kCodeAuth:
      HandleAuth(s, f);
      return;
    case kCodePing:
      s.ReplyOk(f.sync);
      return;
    case kCodeEval: {
      const ::msgpack::object* args = f.BodyKey(0x21);
      // The arguments under 0x21 are echoed back as data, or an empty array when they are absent.
      s.ReplyData(f.sync, args ? PackObject(*args) : Pack([](Packer& pk) { pk.pack_array(0); }));
      return;
    }
    case kCodeSelect:
      HandleSelect(s, f);
      return;
    case kCodeWatch:
      HandleWatch(s, f, true);
      return;
    case kCodeUnwatch:
      HandleWatch(s, f, false);
      return;
    default:
      // Any other code gets error 48 with the code in the message, as long as no handler or script
      // took it.
      s.ReplyError(f.sync, 48, "Unknown request type " + std::to_string(f.code));
  }
}

void BxpTestServer::HandleId(Session& s, const Frame& f) {
  switch (options_.id) {
    case ServerOptions::IdMode::kNoReply:
      return;
    case ServerOptions::IdMode::kError48:
      s.ReplyError(f.sync, 48, "Unknown request type 73");
      return;
    case ServerOptions::IdMode::kEmpty:
      s.ReplyOk(f.sync);
      return;
    case ServerOptions::IdMode::kMalformed:
      // The map has the shape of a normal reply, but a string stands where the feature array goes
      // under 0x55.
      s.Reply(f.sync, 0, Pack([&](Packer& pk) {
                pk.pack_map(2);
                pk.pack_uint8(0x54);
                pk.pack_uint64(options_.protocol_version);
                pk.pack_uint8(0x55);
                pk.pack_str(4);
                pk.pack_str_body("oops", 4);
              }));
      return;
    case ServerOptions::IdMode::kNormal:
      break;
  }
  // Normal reply: protocol_version under 0x54 and the feature array under 0x55. auth_method under
  // 0x5b is added only when it is not empty.
  s.Reply(f.sync, 0, Pack([&](Packer& pk) {
            const bool with_auth = !options_.auth_method.empty();
            pk.pack_map(with_auth ? 3 : 2);
            pk.pack_uint8(0x54);
            pk.pack_uint64(options_.protocol_version);
            pk.pack_uint8(0x55);
            pk.pack_array(static_cast<uint32_t>(options_.features.size()));
            for (uint64_t x : options_.features) pk.pack_uint64(x);
            if (with_auth) {
              pk.pack_uint8(0x5b);
              pk.pack_str(static_cast<uint32_t>(options_.auth_method.size()));
              pk.pack_str_body(options_.auth_method.data(), static_cast<uint32_t>(options_.auth_method.size()));
            }
          }));
}

// The user is read from body key 0x23, and the tuple under 0x21 must be an array of at least a
// method and data. Errors: 20 for a malformed body, 45 for an unknown user, and 47 for a wrong
// password or an unknown method.
void BxpTestServer::HandleAuth(Session& s, const Frame& f) {
  auto user = f.BodyStr(0x23);
  const ::msgpack::object* tuple = f.BodyKey(0x21);
  if (!user || !tuple || tuple->type != ::msgpack::type::ARRAY || tuple->via.array.size < 2) {
    s.ReplyError(f.sync, 20, "Invalid MsgPack - authentication request body");
    return;
  }
  auto method = ObjText(tuple->via.array.ptr[0]);
  auto data = ObjText(tuple->via.array.ptr[1]);
  auto it = options_.users.find(*user);
  if (it == options_.users.end()) {
    s.ReplyError(f.sync, 45, "User '" + *user + "' is not found");
    return;
  }
  bool ok = false;
  if (method && data && *method == "chap-sha1") {
    // chap-sha1 data must equal the scramble of this server's decoded salt and the stored
    // password. pap-sha256 data must equal the stored password itself.
    ok = *data == ChapSha1Scramble(SaltDecoded(), it->second);
  } else if (method && data && *method == "pap-sha256") {
    ok = *data == it->second;
  }
  if (!ok) {
    s.ReplyError(f.sync, 47, "Incorrect password supplied for user '" + *user + "'");
    return;
  }
  {
    // On success the user is recorded on the session, where Session::user() reads it.
    std::lock_guard lock(s.mu_);
    s.user_ = *user;
  }
  s.ReplyOk(f.sync);
}

// One 7-element row per configured space, in option order: id, the constant 1, name, engine, field
// count, options, then {name, type} maps for the fields. Options are the string "temporary" or ""
// in the old format, and otherwise a map that holds temporary: true only for temporary spaces.
std::vector<std::string> BxpTestServer::SpaceRows() const {
  std::vector<std::string> rows;
  for (const auto& sp : options_.spaces) {
    rows.push_back(Pack([&](Packer& pk) {
      auto str = [&](std::string_view v) {
        pk.pack_str(static_cast<uint32_t>(v.size()));
        pk.pack_str_body(v.data(), static_cast<uint32_t>(v.size()));
      };
      pk.pack_array(7);
      pk.pack_uint32(sp.id);
      pk.pack_uint32(1);
      str(sp.name);
      str(sp.engine);
      pk.pack_uint32(sp.field_count);
      if (options_.schema_format == SchemaFormat::kOld) {
        str(sp.temporary ? "temporary" : "");
      } else if (sp.temporary) {
        pk.pack_map(1);
        str("temporary");
        pk.pack_true();
      } else {
        pk.pack_map(0);
      }
      pk.pack_array(static_cast<uint32_t>(sp.fields.size()));
      for (const auto& fd : sp.fields) {
        pk.pack_map(2);
        str("name");
        str(fd.name);
        str("type");
        str(fd.type);
      }
    }));
  }
  return rows;
}

std::vector<std::string> BxpTestServer::IndexRows() const {
  std::vector<std::string> rows;
  for (const auto& sp : options_.spaces) {
    for (const auto& ix : sp.indexes) {
      rows.push_back(Pack([&](Packer& pk) {
        auto str = [&](std::string_view v) {
          pk.pack_str(static_cast<uint32_t>(v.size()));
          pk.pack_str_body(v.data(), static_cast<uint32_t>(v.size()));
        };
        const bool old = options_.schema_format == SchemaFormat::kOld;
        // The old format is flat: ids, name, type, unique as 0/1, part count, then a field/type
        // pair per part. For example, 2 parts give 6 + 2 * 2 = 10 elements. Newer formats use 6
        // elements with an options map and a parts list.
        pk.pack_array(static_cast<uint32_t>(old ? 6 + 2 * ix.parts.size() : 6));
        pk.pack_uint32(sp.id);
        pk.pack_uint32(ix.id);
        str(ix.name);
        str(ix.type);
        if (old) {
          pk.pack_uint8(ix.unique ? 1 : 0);
          pk.pack_uint32(static_cast<uint32_t>(ix.parts.size()));
          for (const auto& p : ix.parts) {
            pk.pack_uint64(p.field);
            str(p.type);
          }
          return;
        }
        pk.pack_map(1);
        str("unique");
        ix.unique ? pk.pack_true() : pk.pack_false();
        pk.pack_array(static_cast<uint32_t>(ix.parts.size()));
        for (const auto& p : ix.parts) {
          // With kArrays each part is a [field, type] pair; otherwise it is a {field, type} map.
          if (options_.schema_format == SchemaFormat::kArrays) {
            pk.pack_array(2);
            pk.pack_uint64(p.field);
            str(p.type);
          } else {
            pk.pack_map(2);
            str("field");
            pk.pack_uint64(p.field);
            str("type");
            str(p.type);
          }
        }
      }));
    }
  }
  return rows;
}

void BxpTestServer::HandleSelect(Session& s, const Frame& f) {
  // Missing fields default to limit UINT32_MAX, offset 0 and iterator 0 (EQ).
  const uint64_t space = f.BodyUint(0x10).value_or(0);
  const uint64_t limit = f.BodyUint(0x12).value_or(UINT32_MAX);
  const uint64_t offset = f.BodyUint(0x13).value_or(0);
  const uint64_t iterator = f.BodyUint(0x14).value_or(0);
  std::vector<uint64_t> key;
  if (const ::msgpack::object* k = f.BodyKey(0x20); k && k->type == ::msgpack::type::ARRAY) {
    for (uint32_t i = 0; i < k->via.array.size; ++i) {
      auto v = ObjUint(k->via.array.ptr[i]);
      // Every key part must be an unsigned integer, or the request gets error 19 and no rows.
      if (!v) {
        s.ReplyError(f.sync, 19, "Supplied key type of part does not match index part type");
        return;
      }
      key.push_back(*v);
    }
  }
  // Rows with their primary keys, in key order.
  std::vector<std::pair<std::vector<uint64_t>, std::string>> rows;
  // Only spaces 281 and 289 have rows; any other space gets an empty data array.
  if (space == 281) {
    auto packed = SpaceRows();
    // The key is {space id} for 281 and {space id, index id} for 289. The packed rows line up with
    // the same loop order that IndexRows uses.
    for (size_t i = 0; i < packed.size(); ++i) rows.push_back({{options_.spaces[i].id}, packed[i]});
  } else if (space == 289) {
    auto packed = IndexRows();
    size_t n = 0;
    for (const auto& sp : options_.spaces) {
      for (const auto& ix : sp.indexes) rows.push_back({{sp.id, ix.id}, packed[n++]});
    }
  }
  // Sorted lexicographically by key. std::sort is not stable, so rows with equal keys may come out
  // in any order.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const std::string*> out;
  uint64_t skipped = 0;
  for (const auto& [k, row] : rows) {
    const int c = ComparePrefix(k, key);
    bool match = true;
    // Example with keys {280}, {281}, {282} and key {281}: EQ gives {281}, GE gives {281} and
    // {282}, GT gives {282}. An empty key matches every row under each iterator.
    switch (iterator) {
      case 0:  // EQ
        match = c == 0;
        break;
      case 5:  // GE
        match = c >= 0;
        break;
      case 6:  // GT
        match = key.empty() || c > 0;
        break;
      default:  // ALL and anything else
        match = true;
    }
    if (!match) continue;
    // offset skips only matching rows, and limit then caps how many rows follow; limit 0 returns
    // none.
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    if (out.size() >= limit) break;
    out.push_back(&row);
  }
  ::msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_array(static_cast<uint32_t>(out.size()));
  for (const auto* r : out) RawAppend(buf, *r);
  s.ReplyData(f.sync, Str(buf));
}

// No reply is ever sent to the request itself. A request without a key is ignored, and UNWATCH
// just removes the entry.
void BxpTestServer::HandleWatch(Session& s, const Frame& f, bool watch) {
  auto key = f.BodyStr(0x57);
  if (!key) return;  // the server ignores malformed watch requests silently
  if (!watch) {
    std::lock_guard lock(s.mu_);
    s.watches_.erase(*key);
    return;
  }
  // A key that was never set has version 0 and no value, so the first event carries only the key.
  uint64_t version = 0;
  std::optional<std::string> value;
  {
    std::lock_guard lock(mu_);
    if (auto it = watch_values_.find(*key); it != watch_values_.end()) {
      version = it->second.first;
      value = it->second.second;
    }
  }
  bool send = false;
  {
    std::lock_guard lock(s.mu_);
    auto [it, inserted] = s.watches_.try_emplace(*key);
    // A WATCH re-arms the entry. An event goes out at once on the first watch or when the version
    // changed since the last event. Otherwise the entry stays armed, so the next SetWatchValue
    // sends one.
    it->second.may_send = true;
    if (inserted || it->second.sent_version != version) {
      it->second.may_send = false;
      it->second.sent_version = version;
      send = true;
    }
  }
  if (send) s.SendEvent(*key, value);
}

}  // namespace gxr::testsupport
