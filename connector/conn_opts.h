#pragma once
// Options, events and log reports of a Connection (connection.h).
//
// Opts is a plain value; Connect keeps its own copy. Durations are signed
// 64-bit nanoseconds, 0 = not set. Objects an Opts refers to by pointer
// (Notify) must outlive every connection made with it; Dialer and Logger are
// shared with the caller.
//
// Thread-safety: Logger::Report and the default logger may be called from
// any connection thread at once; implementations must be thread-safe.

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/closable_queue.h"
#include "base/error.h"
#include "connector/constants.h"
#include "connector/dialer.h"

namespace gxr::korvel {

class Connection;

// RLimitAction values.
inline constexpr uint64_t kRLimitDrop = 1;  // fail a request at once when the limit is reached
inline constexpr uint64_t kRLimitWait = 2;  // make it wait for room

enum class ConnEventKind : int {
  kConnected = 1,
  kDisconnected = 2,
  kReconnectFailed = 3,
  kShutdown = 4,
  kClosed = 5,
};

struct ConnEvent {
  Connection* Conn = nullptr;  // not owned
  ConnEventKind Kind = ConnEventKind::kConnected;
  std::chrono::system_clock::time_point When;
};

enum class ConnLogKind : int {
  kReconnectFailed = 6,
  kLastReconnectFailed = 7,
  kUnexpectedResultId = 8,
  kWatchEventReadFailed = 9,
};

// What a report carries, by kind: 6 attempt + error; 7 error; 8 request_id
// (of the reply); 9 error.
struct ConnLogValues {
  uint64_t attempt = 0;
  uint64_t max_reconnects = 0;  // the connection's MaxReconnects (kind 6)
  std::optional<gxr::Error> error;
  uint32_t request_id = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Report(ConnLogKind kind, const Connection& conn, const ConnLogValues& values) = 0;
};

// Writes one line per report to the process's standard log:
//   6: "korvel: reconnect (%d/%d) to %s failed: %s"
//   7: "korvel: last reconnect to %s failed: %s, giving it up"
//   8: "korvel: connection %s got unexpected resultId (%d) in response"
//   9: "korvel: unable to parse watch event: %s"
class DefaultLogger final : public Logger {
 public:
  void Report(ConnLogKind kind, const Connection& conn, const ConnLogValues& values) override;
  // The line of a report, without the date prefix.
  static std::string Line(ConnLogKind kind, const Connection& conn, const ConnLogValues& values);
};

struct Opts {
  ::gxr::korvel::Auth Auth = ::gxr::korvel::Auth::kAuto;
  // Null: KlDialer. Shared because the caller may keep and reuse its dialer.
  std::shared_ptr<::gxr::korvel::Dialer> Dialer;
  // Request timeout, I/O deadline of every read and write, and basis of the
  // ping period; <= 0: none.
  Nanos Timeout = 0;
  // Pause between dial attempts (start to start); also sets the connect
  // timeout; <= 0: never reconnect.
  Nanos Reconnect = 0;
  // 0: retry without end; m > 0: at most m + 2 attempts per reconnect run.
  uint64_t MaxReconnects = 0;
  std::string User;
  std::string Pass;
  uint64_t RateLimit = 0;     // 0: no limit
  uint64_t RLimitAction = 0;  // kRLimitDrop or kRLimitWait when RateLimit > 0
  uint32_t Concurrency = 0;   // shards; see Connect
  bool SkipSchema = false;
  // Events are offered without waiting (dropped when the queue is full).
  // Not owned; must outlive the connection.
  ClosableQueue<ConnEvent>* Notify = nullptr;
  std::any Handle;
  // Null: DefaultLogger. Shared with the caller.
  std::shared_ptr<::gxr::korvel::Logger> Logger;
  std::string Transport;
  SslOpts Ssl;
  ProtocolInfo RequiredProtocolInfo;

  // A copy; ProtocolInfo already copies its feature list.
  Opts Clone() const { return *this; }
};

}  // namespace gxr::korvel
