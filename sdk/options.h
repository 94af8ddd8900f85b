#pragma once
// Options of a replicaset streamer (NewReplicasetStreamer, streamer.h).
//
// Fields marked "not used" are accepted and ignored. Durations of 0 take the
// defaults named beside them. A plain value; the streamer keeps a copy.

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "connector/dialer.h"
#include "log/kv.h"

namespace gxr::sdk {

struct Options {
  // Dial timeout of both connections of each instance (the client
  // connection and the replication connection): it bounds connecting and
  // the greeting, ID and AUTH exchanges; 0: 10 s.
  Duration ConnectTimeout{};
  Duration QueryTimeout{};  // not used
  // Credentials of both the connector connection and the replication
  // connection of each instance.
  std::string User;
  std::string Password;
  // Transport of both connections: "" (plain) or "ssl", with its files.
  std::string Transport;
  std::string SslKeyFile;
  std::string SslCertFile;
  std::string SslCaFile;
  std::string SslCiphers;
  // The UUID under which the replicas follow the source; empty: a new
  // time-based UUID per instance.
  std::string UUID;
  // Follow as an anonymous replica (no JOIN).
  bool Anonymous = false;
  bool Autodiscovery = false;  // not used
  // The connector connection's maximum reconnects, and the replica driver's
  // extra attempts (0, or a negative number: 3 for the driver).
  int64_t ReconnectAttempts = 0;
  // The connector connection's reconnect interval (0: no reconnect).
  Duration ReconnectTimeout{};
  // The replica driver's pause between attempts; 0: 1 s.
  Duration ReconnectSleep{};
  int64_t FailoverAttempts = 0;  // not used
  Duration FailoverTimeout{};    // not used
  Duration FailoverSleep{};      // not used
  // On a write-ahead-log gap, fetch a snapshot and go on instead of failing.
  bool ForceSubscribe = false;
  // Where the streamer logs; the default logger drops every record.
  log::KvLogger Logger;

  // The I/O deadline of every read and write on the replication
  // connections; 0: 10 s. Lets tests reach the deadline quickly.
  Duration IoTimeoutForTest{};
  // The dialer of the connector connections; null: the default dialer with
  // ConnectTimeout. Lets tests see or change each dial.
  std::shared_ptr<korvel::Dialer> DialerForTest;
};

}  // namespace gxr::sdk
