/*
 * Scripts one source instance for change-capture tests by registering handlers on a BxpTestServer:
 * an ID handler that counts the connection and rejects the request, fixed UUID answers, an
 * oldest-vclock answer read from the ReplicationServer's served log, and space formats built from
 * the options. Handlers capture `this`, so they touch `options_`, `replication_` and the
 * connection counter on session threads. `mu_` guards the counter and `cv_` wakes waiters whenever
 * a tracked connection ends.
 */
#include "tests/support/cdc_server.h"

#include <optional>
#include <utility>

#include "tests/support/source_wal.h"

namespace gxr::testsupport {
namespace {

constexpr uint32_t kCodeId = 73;
constexpr uint32_t kErrUnknownRequestType = 48;
constexpr uint32_t kErrNoSuchSpace = 36;
// Body key whose value is the EVAL argument array.
constexpr uint64_t kKeyTuple = 0x21;

std::string OneString(const std::string& s) {
  // Wraps the text as a one-element array, the single return value of an EVAL.
  return Pack([&](msgpack::packer<msgpack::sbuffer>& pk) {
    pk.pack_array(1);
    pk.pack(s);
  });
}

// The first element of the EVAL arguments as text.
std::optional<std::string> FirstArgText(const Frame& f) {
  const msgpack::object* args = f.BodyKey(kKeyTuple);
  // A missing, non-array or empty argument list yields nullopt, which the caller treats as an
  // unknown space.
  if (args == nullptr || args->type != msgpack::type::ARRAY || args->via.array.size == 0) {
    return std::nullopt;
  }
  const msgpack::object& a = args->via.array.ptr[0];
  // Both string and binary encodings are accepted as the space name.
  if (a.type == msgpack::type::STR) return std::string(a.via.str.ptr, a.via.str.size);
  if (a.type == msgpack::type::BIN) return std::string(a.via.bin.ptr, a.via.bin.size);
  return std::nullopt;
}

// A vclock as the server's Lua encoder writes the table {[id] = lsn}: keys
// 1..n (with holes up to a sparse limit) make an array, anything else (a
// key 0, a far key) a map.
std::string LuaVclock(const VclockMap& vclock) {
  // The map is ordered, so the last key is the largest id; an empty vclock gives 0 and packs an
  // empty array.
  const uint64_t max = vclock.empty() ? 0 : vclock.rbegin()->first;
  // Example: {1:5, 3:7} has max 3, so it packs [5, nil, 7]; {1:5, 50:9} has max 50, above 10 and
  // above twice its 2 entries, so it packs a map; any key 0 forces a map.
  const bool array = !vclock.contains(0) && (max <= 10 || max <= 2 * vclock.size());
  return Pack([&](msgpack::packer<msgpack::sbuffer>& pk) {
    // The outer one-element array holds the EVAL's single return value.
    pk.pack_array(1);
    if (!array) {
      pk.pack_map(static_cast<uint32_t>(vclock.size()));
      for (const auto& [id, lsn] : vclock) {
        pk.pack_uint64(id);
        pk.pack_uint64(lsn);
      }
      return;
    }
    pk.pack_array(static_cast<uint32_t>(max));
    for (uint64_t id = 1; id <= max; ++id) {
      auto it = vclock.find(id);
      if (it == vclock.end()) {
        pk.pack_nil();
      } else {
        pk.pack_uint64(it->second);
      }
    }
  });
}

}  // namespace

CdcInstance::CdcInstance(CdcInstanceOptions options) : options_(std::move(options)) {
  server_ = std::make_unique<BxpTestServer>(options_.server);
  replication_ = std::make_unique<ReplicationServer>(*server_);
  // Every ID request starts counting its connection, and the reply mimics a server that doesn't
  // know the request.
  server_->SetHandler(kCodeId, [this](Session& s, const Frame& f) {
    Track(s);
    s.ReplyError(f.sync, kErrUnknownRequestType, "Unknown request type 73", false);
  });
  server_->SetEvalHandler(kCdcReplicasetUUIDExpr, answers::Data(OneString(options_.replicaset_uuid)));
  server_->SetEvalHandler(kCdcInstanceUUIDExpr, answers::Data(OneString(options_.instance_uuid)));
  server_->SetEvalHandler(kCdcOldestVClockExpr, [this](Session& s, const Frame& f) {
    // With no served log the answer is an empty table.
    std::shared_ptr<Wal> wal = replication_->ServedWal();
    s.ReplyData(f.sync, LuaVclock(wal ? wal->Oldest() : VclockMap{}));
  });
  AnswerSpaceFormats(kSpaceFormatExpr);
}

CdcInstance::~CdcInstance() {
  // Session threads run handlers that use replication_: they end first.
  server_->Stop();
  replication_.reset();
  server_.reset();
}

Status CdcInstance::Start() { return server_->Start(); }

void CdcInstance::Track(Session& s) {
  {
    std::lock_guard lock(mu_);
    ++open_;
  }
  // Ends with the session's connection (or the server's stop).
  s.Spawn([this](const Context& ctx) {
    // Blocks until the session's context ends, so the count drops only when the connection is
    // gone.
    ctx.WaitDone();
    std::lock_guard lock(mu_);
    --open_;
    // Wakes every WaitOpenConnections caller so each re-checks its own target.
    cv_.notify_all();
  });
}

size_t CdcInstance::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool CdcInstance::WaitOpenConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns false when `timeout` passes while the count is still not `n`.
  return cv_.wait_for(lock, timeout, [&] { return open_ == n; });
}

void CdcInstance::AnswerSpaceFormats(const std::string& expression) {
  server_->SetEvalHandler(expression, [this](Session& s, const Frame& f) {
    std::optional<std::string> name = FirstArgText(f);
    const SpaceDef* found = nullptr;
    for (const SpaceDef& sp : options_.server.spaces) {
      // Keeps the last space with a matching name when names repeat.
      if (name.has_value() && sp.name == *name) found = &sp;
    }
    if (found == nullptr) {
      // A missing name gives the message "Space '' does not exist".
      s.ReplyError(f.sync, kErrNoSuchSpace, "Space '" + name.value_or("") + "' does not exist");
      return;
    }
    s.ReplyData(f.sync, Pack([&](msgpack::packer<msgpack::sbuffer>& pk) {
      pk.pack_array(1);
      pk.pack_array(static_cast<uint32_t>(found->fields.size()));
      for (const FieldDef& fd : found->fields) {
        // Looks up "space.field", e.g. "users.email", to decide whether the entry gets a third
        // key.
        auto nullable = options_.nullable.find(found->name + "." + fd.name);
        const bool has_nullable = nullable != options_.nullable.end();
        pk.pack_map(has_nullable ? 3 : 2);
        pk.pack(std::string("name"));
        pk.pack(fd.name);
        pk.pack(std::string("type"));
        pk.pack(fd.type);
        if (has_nullable) {
          pk.pack(std::string("is_nullable"));
          pk.pack(nullable->second);
        }
      }
    }));
  });
}

}  // namespace gxr::testsupport
