/*
 * Puts a LuaEngine behind a test server. The constructor gives the engine the node's identity
 * settings, routes the engine's storage calls to other Node objects, and installs HandleRequest
 * for the eval code and both call codes. HandleRequest re-encodes the tuple body as arguments,
 * runs the engine under lua_mu_, and replies either at once or after a delay. Test hooks can fail
 * requests, drop the reply after a commit, or freeze after a commit until Thaw. faults_mu_ guards
 * the fault state with frozen_cv_, while handled_mu_ with handled_cv_ counts finished requests.
 */
#include "tests/support/cluster/node.h"

#include <msgpack.hpp>

#include <initializer_list>
#include <utility>

namespace gxr::testsupport {
namespace {

using Packer = ::msgpack::packer<::msgpack::sbuffer>;

// These are the frame codes the constructor installs handlers for, and the body keys HandleRequest
// reads.
constexpr uint32_t kEval = 8;
constexpr uint32_t kCall16 = 6;
constexpr uint32_t kCall = 10;
constexpr uint64_t kKeyTuple = 0x21;
constexpr uint64_t kKeyFunctionName = 0x22;
constexpr uint64_t kKeyExpr = 0x27;

void PackStr(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// Writes key/text pairs of a map whose header the caller has written.
void PackTextPairs(Packer& pk, std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  // The caller's map header must count these pairs plus any it writes afterwards; SetTopology
  // declares 5, which is 4 text pairs plus roles.
  for (const auto& [key, value] : pairs) {
    PackStr(pk, key);
    PackStr(pk, value);
  }
}

// Returns the encoded msgpack array of the strings, in the form SetSetting expects.
std::string PackStrings(const std::vector<std::string>& list) {
  ::msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_array(static_cast<uint32_t>(list.size()));
  for (const auto& s : list) PackStr(pk, s);
  return std::string(buf.data(), buf.size());
}

// The old calling convention answers rows: every returned value that is not
// an array is wrapped into a one-element array. Values are copied byte for
// byte (msgpack-cxx would re-encode an integral float as an integer).
std::string AsRows(const std::string& data) {
  // Precondition: data starts with an array header, as Run always writes.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  size_t off = 1;
  uint32_t n = 0;
  // A fixarray header holds the count in its low 4 bits (0x92 gives 2), 0xdc has a 16-bit count,
  // and any other header is read as a 32-bit count.
  if (byte(0) >= 0x90 && byte(0) <= 0x9f) {
    n = byte(0) & 0x0f;
  } else if (byte(0) == 0xdc) {
    n = (byte(1) << 8) | byte(2);
    off = 3;
  } else {
    n = (static_cast<uint32_t>(byte(1)) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
    off = 5;
  }
  ::msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_array(n);
  for (uint32_t i = 0; i < n; ++i) {
    size_t start = off;
    ::msgpack::object_handle oh = ::msgpack::unpack(data.data(), data.size(), off);
    // A non-array element gets a one-element array header before its own bytes, so [1, [2]]
    // becomes [[1], [2]].
    if (oh.get().type != ::msgpack::type::ARRAY) pk.pack_array(1);
    buf.write(data.data() + start, off - start);
  }
  return std::string(buf.data(), buf.size());
}

testsupport::ServerOptions ServerOptionsFor(const NodeOptions& options) {
  testsupport::ServerOptions so;
  so.users = options.users;
  so.version_line = "Korvel " + options.version + " (Binary) " + options.instance_uuid;
  // Long end-to-end runs would keep every frame otherwise; nothing reads it.
  so.log_frames = false;
  return so;
}

}  // namespace

// Members initialise in declaration order, so server_ can read options_ here only if options_ is
// declared before it; the parameter itself has been moved from.
Node::Node(NodeOptions options) : options_(std::move(options)), server_(ServerOptionsFor(options_)) {
  // Each setting is one encoded msgpack string, and each call reruns model.refresh_info.
  engine_.SetSetting("version", testsupport::PackStr(options_.version));
  engine_.SetSetting("instance_uuid", testsupport::PackStr(options_.instance_uuid));
  engine_.SetSetting("instance_name", testsupport::PackStr(options_.instance_name));
  engine_.SetSetting("replicaset_uuid", testsupport::PackStr(options_.replicaset_uuid));
  engine_.SetSetting("replicaset_name", testsupport::PackStr(options_.replicaset_name));
  engine_.SetSetting("roles", PackStrings(options_.roles));
  // The storage index is 1-based, matching "index" = i+1 in RefreshStoragesLocked. An out-of-range
  // index answers code 32 without calling anything; otherwise the storage node's Call takes that
  // node's own lua_mu_.
  engine_.SetStorageCall([this](int storage, std::string_view function, std::string_view args) {
    // Runs on a request of this node, with lua_mu_ held.
    Outcome out;
    if (storage < 1 || static_cast<size_t>(storage) > storages_.size()) {
      out.code = 32;
      out.message = "no such storage";
      return out;
    }
    return storages_[static_cast<size_t>(storage) - 1]->Call(function, args);
  });
  server_.SetHandler(kEval, [this](testsupport::Session& s, const testsupport::Frame& f) { HandleRequest(s, f, false); });
  // kCall and kCall16 share one path; only kCall16 answers are reshaped by AsRows.
  server_.SetHandler(kCall, [this](testsupport::Session& s, const testsupport::Frame& f) { HandleRequest(s, f, true); });
  server_.SetHandler(kCall16, [this](testsupport::Session& s, const testsupport::Frame& f) { HandleRequest(s, f, true); });
}

Node::~Node() {
  // Thaw runs first so any handler blocked in a freeze wakes and returns before the server stops.
  Thaw();
  Stop();
}

Status Node::Start() { return server_.Start(); }
void Node::Stop() { server_.Stop(); }
void Node::StopListening() { server_.StopListening(); }
Status Node::StartListening() { return server_.Start(); }
void Node::CloseConnections() { server_.CloseAllConnections(); }
std::string Node::Address() const { return server_.Address(); }

Outcome Node::Eval(std::string_view code, std::string_view args) {
  std::lock_guard lock(lua_mu_);
  // The storages are re-sent on every Eval and Call, so the model sees each storage's current
  // Address().
  RefreshStoragesLocked();
  return engine_.Eval(code, args);
}

Outcome Node::Call(std::string_view name, std::string_view args) {
  std::lock_guard lock(lua_mu_);
  RefreshStoragesLocked();
  return engine_.Call(name, args);
}

size_t Node::Handled() const {
  std::lock_guard lock(handled_mu_);
  return handled_;
}

bool Node::WaitHandled(size_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(handled_mu_);
  // seen is a count taken from Handled(). The result is true once at least one more request has
  // finished, and false on timeout.
  return handled_cv_.wait_for(lock, timeout, [&] { return handled_ > seen; });
}

void Node::HandleRequest(testsupport::Session& session, const testsupport::Frame& frame, bool call) {
  // requests_ counts arrivals. Finished counts completions on every exit, including injected
  // failures and dropped replies; a delayed reply counts when it is scheduled, not when it is
  // sent.
  ++requests_;
  // Counted once the request's work is done, whichever way it ends.
  struct Finished {
    Node* node;
    ~Finished() {
      {
        std::lock_guard lock(node->handled_mu_);
        ++node->handled_;
      }
      node->handled_cv_.notify_all();
    }
  } finished{this};
  std::chrono::milliseconds delay{0};
  {
    std::unique_lock lock(faults_mu_);
    // Every new request blocks here while the node is frozen. Pending injected failures answer any
    // request, eval or call, with the configured error without running code.
    frozen_cv_.wait(lock, [&] { return !frozen_; });
    delay = delay_;
    if (fail_next_ > 0) {
      --fail_next_;
      session.ReplyError(frame.sync, fail_code_, fail_message_);
      return;
    }
  }
  // Re-encoding the arguments loses nothing the code could see: every
  // number arrives as a Lua number or a 64-bit integer either way.
  std::string args;
  // The tuple body is re-packed from the decoded object; an absent tuple leaves args empty,
  // meaning no arguments.
  if (const ::msgpack::object* t = frame.BodyKey(kKeyTuple)) {
    ::msgpack::sbuffer buf;
    Packer pk(buf);
    pk.pack(*t);
    args.assign(buf.data(), buf.size());
  }
  Outcome out;
  if (call) {
    // A missing function name becomes "", which Call answers as "Procedure '' is not defined".
    out = Call(frame.BodyStr(kKeyFunctionName).value_or(""), args);
    if (out.ok && frame.code == kCall16) out.data = AsRows(out.data);
  } else {
    out = Eval(frame.BodyStr(kKeyExpr).value_or(""), args);
  }
  if (out.committed) {
    std::unique_lock lock(faults_mu_);
    // Dropping takes precedence over freezing: the session closes without a reply and
    // replies_dropped_ counts it.
    if (drop_after_commit_ > 0) {
      --drop_after_commit_;
      ++replies_dropped_;
      session.Close();
      return;
    }
    // The first skip committing requests pass through, and the next one freezes. With skip 2, the
    // third commit freezes that handler until Thaw, and new requests block at entry meanwhile.
    if (freeze_after_commit_ && freeze_skip_ > 0) {
      --freeze_skip_;
    } else if (freeze_after_commit_) {
      freeze_after_commit_ = false;
      frozen_ = true;
      // The notify lets WaitFrozen return; the wait then releases faults_mu_ until Thaw clears
      // frozen_.
      frozen_cv_.notify_all();
      frozen_cv_.wait(lock, [&] { return !frozen_; });
    }
  }
  uint64_t sync = frame.sync;
  // out is moved in and sync copied so the reply can also run later, after this frame is gone.
  auto reply = [out = std::move(out), sync](testsupport::Session& s) {
    if (out.ok) {
      s.ReplyData(sync, out.data);
    } else {
      s.ReplyError(sync, out.code, out.message);
    }
  };
  if (delay.count() > 0) {
    // The shared pointer keeps the session alive until the delayed reply runs.
    auto self = session.shared_from_this();
    server_.After(delay, [self, reply] { reply(*self); });
    return;
  }
  reply(session);
}

void Node::FailNextEvals(int n, uint32_t code, std::string message) {
  std::lock_guard lock(faults_mu_);
  // This replaces any earlier count instead of adding to it, so 0 cancels pending failures.
  fail_next_ = n;
  fail_code_ = code;
  fail_message_ = std::move(message);
}

void Node::DropReplyAfterNextCommit() {
  std::lock_guard lock(faults_mu_);
  // This adds to the count, so N calls drop the replies of the next N committing requests.
  ++drop_after_commit_;
}

void Node::SetReadOnly(bool read_only) {
  std::lock_guard lock(lua_mu_);
  engine_.SetSetting("read_only", testsupport::PackBool(read_only));
}

void Node::FreezeAfterNextCommit(size_t skip) {
  std::lock_guard lock(faults_mu_);
  freeze_after_commit_ = true;
  freeze_skip_ = skip;
}

bool Node::WaitFrozen(std::chrono::milliseconds timeout) {
  std::unique_lock lock(faults_mu_);
  return frozen_cv_.wait_for(lock, timeout, [&] { return frozen_; });
}

void Node::Thaw() {
  {
    std::lock_guard lock(faults_mu_);
    // Clearing freeze_after_commit_ also cancels a freeze that has been armed but not yet
    // triggered.
    frozen_ = false;
    freeze_after_commit_ = false;
  }
  frozen_cv_.notify_all();
}

void Node::SetReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(faults_mu_);
  delay_ = delay;
}

std::string Node::Dump() {
  std::lock_guard lock(lua_mu_);
  return engine_.Dump();
}

std::string Node::DumpText(std::string_view space) {
  std::lock_guard lock(lua_mu_);
  return engine_.DumpText(space);
}

std::vector<std::string> Node::LogLines() {
  std::lock_guard lock(lua_mu_);
  return engine_.LogLines();
}

void Node::SetTopology(const std::vector<TopologyEntry>& topology) {
  ::msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_array(static_cast<uint32_t>(topology.size()));
  for (const auto& t : topology) {
    // Each entry is a 5-key map: four text pairs plus a roles array.
    pk.pack_map(5);
    PackTextPairs(pk, {{"uuid", t.uuid}, {"name", t.name}, {"uri", t.uri}, {"master_uuid", t.master_uuid}});
    PackStr(pk, "roles");
    pk.pack_array(static_cast<uint32_t>(t.roles.size()));
    for (const auto& r : t.roles) PackStr(pk, r);
  }
  std::lock_guard lock(lua_mu_);
  engine_.SetSetting("topology", std::string_view(buf.data(), buf.size()));
}

void Node::SetStorages(std::vector<Node*> storages, bool uri_as_table) {
  std::lock_guard lock(lua_mu_);
  storages_ = std::move(storages);
  uri_as_table_ = uri_as_table;
  RefreshStoragesLocked();
}

void Node::RefreshStoragesLocked() {
  // Callers hold lua_mu_. With no storages nothing is sent, so the model keeps whatever storages
  // setting it had before.
  if (storages_.empty()) return;
  ::msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_array(static_cast<uint32_t>(storages_.size()));
  for (size_t i = 0; i < storages_.size(); ++i) {
    const NodeOptions& o = storages_[i]->options();
    // 7 keys: five text pairs, uri_as_table and a 1-based index that the storage lambda maps back
    // to storages_.
    pk.pack_map(7);
    PackTextPairs(pk, {{"name", o.replicaset_name},
                       {"uuid", o.replicaset_uuid},
                       {"instance_uuid", o.instance_uuid},
                       {"instance_name", o.instance_name},
                       {"uri", storages_[i]->Address()}});
    PackStr(pk, "uri_as_table");
    pk.pack(uri_as_table_);
    PackStr(pk, "index");
    pk.pack_uint64(i + 1);
  }
  engine_.SetSetting("storages", std::string_view(buf.data(), buf.size()));
}

void Node::SetBuckets(const std::vector<std::string>& owners) {
  std::lock_guard lock(lua_mu_);
  engine_.SetSetting("buckets", PackStrings(owners));
}

void Node::SetPartialBucketAnswers(int calls) {
  std::lock_guard lock(lua_mu_);
  engine_.SetSetting("partial_answers", testsupport::PackUint(static_cast<uint64_t>(calls)));
}

}  // namespace gxr::testsupport
