/*
 * Implements the handle's connection life cycle. Connect reuses a connection that answers a PING,
 * and otherwise closes it and dials a fresh one with ConnectOpts. The new connection is then
 * swapped in under mu_. Conn and Close take the pointer under the same lock, so a reference a
 * caller already holds stays valid across a swap or a close.
 */
#include "src/internal/korvel/korvel.h"

#include <memory>
#include <utility>

#include "connector/connection.h"
#include "connector/dialer.h"

namespace gxr::internal_korvel {

Korvel::Korvel(std::string host, std::string user, std::string pass,
               std::optional<SslOpts> ssl_opts)
    : Host(std::move(host)), User(std::move(user)), Pass(std::move(pass)),
      ssl_opts_(std::move(ssl_opts)) {}

// A destructor cannot return a status, so Close's result is dropped here.
Korvel::~Korvel() { (void)Close(); }

korvel::Opts Korvel::ConnectOpts() const {
  korvel::Opts opts;
  opts.Auth = korvel::Auth::kAuto;
  opts.Timeout = 0;
  opts.Reconnect = kReconnectDelayNanos;
  opts.MaxReconnects = kMaxReconnects;
  opts.Dialer = std::make_shared<korvel::TimeoutDialer>(kDialTimeoutNanos);
  opts.User = User;
  opts.Pass = Pass;
  opts.SkipSchema = true;
  if (ssl_opts_) {
    opts.Transport = "ssl";
    opts.Ssl = *ssl_opts_;
  }
  return opts;
}

std::shared_ptr<korvel::Connector> Korvel::Conn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

bool Korvel::IsConnected() const {
  std::shared_ptr<korvel::Connector> conn = Conn();
  if (!conn) return false;
  auto resp = conn->Ping();
  // A failed ping, a null response and a nonzero response code all count as not connected.
  return resp.ok() && *resp != nullptr && (*resp)->code == 0;
}

Status Korvel::Connect() {
  if (IsConnected()) return OkStatus();
  if (std::shared_ptr<korvel::Connector> old = Conn()) {
    // The closed connection stays the handle's until a new one replaces it.
    (void)old->Close();
  }
  GXR_ASSIGN_OR_RETURN(std::unique_ptr<korvel::Connection> fresh,
                       korvel::Connection::Connect(Host, ConnectOpts()));
  std::shared_ptr<korvel::Connector> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(conn_, std::shared_ptr<korvel::Connector>(std::move(fresh)));
  }
  // `replaced` goes here, outside the lock: destroying a connection joins its
  // threads.
  return OkStatus();
}

Status Korvel::Close() {
  std::shared_ptr<korvel::Connector> conn;
  {
    std::lock_guard lock(mu_);
    // Moving the pointer out leaves conn_ null, so a second Close (or the destructor after Close)
    // returns OK without closing anything.
    conn = std::move(conn_);
  }
  if (!conn) return OkStatus();
  return conn->Close();
}

}  // namespace gxr::internal_korvel
