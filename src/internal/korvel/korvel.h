#pragma once
// Korvel: a handle of one database instance used by both programs.
//
// A handle keeps the instance's address, credentials and TLS options and
// opens one connector connection with the programs' fixed options (see
// ConnectOpts): no request timeout, reconnects 2 s apart at most 5 times,
// 10 s for each dial to connect and log in, no schema load, TLS ("ssl")
// only when TLS options are set. The gateway makes
// one per described source instance and closes it at once; the destination
// keeps its handles for routers and storages and reconnects them with
// Connect.
//
//   Korvel k("db1:3301", "user", "secret", utils::FindKorvelSslOpts(list, "db1:3301"));
//   GXR_RETURN_IF_ERROR(k.Connect());
//   auto conn = k.Conn();   // use for requests; may be kept while in use
//
// Ownership: the handle owns its connection and is the only one that closes
// it (Connect closes a connection it replaces, Close and the destructor close
// the current one). Conn() hands out a shared reference so that a request
// running on another thread keeps the connection object alive while the
// owner replaces or closes it; such a request then fails with the
// connector's "using closed connection" instead of touching freed memory.
//
// Thread-safety: the owner runs Connect, Close and changes to Host, User,
// Pass and the TLS options on one thread at a time. IsConnected and Conn()
// may be called from any thread, also while the owner connects. Connect and
// IsConnected block on the network (IsConnected waits for one PING answer).
// Nothing here logs; the password never appears in an error text.
//
// The destination also asks an instance for its sharding roles (IsRouter,
// IsStorage: one evaluation of ShardingRolesCode() each) and whether it is
// writable (IsRW). These block on one request and may be called from any
// thread once the handle is connected.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "connector/conn_opts.h"
#include "connector/connector.h"
#include "src/internal/korvel/ssl_opts.h"

namespace gxr::internal_korvel {

// Pause between reconnect attempts and their number (see ConnectOpts).
inline constexpr int64_t kReconnectDelayNanos = 2'000'000'000;
inline constexpr uint64_t kMaxReconnects = 5;
// How long each dial may take to connect and log in: the connection would
// derive 1 s from the reconnect pause, which an instance that is busy for
// a moment runs out.
inline constexpr int64_t kDialTimeoutNanos = 10'000'000'000;

// The sharding roles of an instance as ShardingRolesCode() reports them (map
// keys "is_router" and "is_storage").
struct shardingRolesInfo {
  bool IsRouter = false;
  bool IsStorage = false;
};

// Server-side helpers shared by the destination's scripts: `major`, the
// server's major version (from _KORVEL: the text before the first "-", then
// before the first "."), and `has_role(roles, name)`, which reads a role list
// given as a list of names or as a map of name -> flag.
const std::string& ShardingLuaHelpers();

// The code that reports an instance's sharding roles, for both generations of
// the server: on major version 3 from the instance configuration's
// 'sharding.roles', before that from the roles of the instance's replicaset in
// the cluster framework's topology. Takes no arguments; returns one map
// {is_router = <bool>, is_storage = <bool>}.
const std::string& ShardingRolesCode();

class Korvel {
 public:
  // A handle with no connection. `ssl_opts` nullopt means a plain connection.
  Korvel(std::string host, std::string user, std::string pass,
         std::optional<SslOpts> ssl_opts = std::nullopt);
  // Closes the connection, if any.
  ~Korvel();
  Korvel(const Korvel&) = delete;
  Korvel& operator=(const Korvel&) = delete;

  // The instance's address as the connector takes it, the user name and the
  // password. Changed only by the owner, never while Connect runs.
  std::string Host;
  std::string User;
  std::string Pass;

  // True when the handle has a connection and it answers a PING with
  // response code 0. Blocks until the answer (or the connection's failure).
  bool IsConnected() const;

  // Nothing when IsConnected. Otherwise closes the current connection (its
  // result is ignored) and connects to Host with ConnectOpts(). A failure is
  // returned unchanged and the handle keeps its closed connection, so the
  // next IsConnected answers false. With reconnects on, the connector may
  // return a connection that is still dialling in the background; IsConnected
  // tells when it is up.
  Status Connect();

  // Closes the current connection, if any, and forgets it.
  Status Close();

  // The current connection: null before the first successful Connect and
  // after Close; after a failed Connect, the closed old one.
  std::shared_ptr<korvel::Connector> Conn() const;

  const std::optional<SslOpts>& ssl_opts() const { return ssl_opts_; }
  // Replaces the TLS options used by the next Connect. Owner only.
  Korvel& SetSslOpts(std::optional<SslOpts> opts);

  // Whether the instance is a skein router / storage. Fails with "not
  // connected to the instance" when IsConnected is false, with the
  // evaluation's error, with "unexpected empty response" when the answer has
  // no result, and with a decoding error when the result is not the roles
  // map.
  Result<bool> IsRouter() const;
  Result<bool> IsStorage() const;
  Result<shardingRolesInfo> getShardingRolesInfo() const;

  // True when connected and "box.info.ro" answers false. Any failure, or a
  // first result that is not a boolean, gives false.
  bool IsRW() const;

  // The connection options Connect uses for this handle.
  korvel::Opts ConnectOpts() const;

 private:
  std::optional<SslOpts> ssl_opts_;

  mutable std::mutex mu_;
  // Shared with callers of Conn() (see the file comment); guarded by mu_.
  std::shared_ptr<korvel::Connector> conn_;
};

}  // namespace gxr::internal_korvel
