#pragma once
// The process-wide structured logger.
//
// A Logger writes levelled entries with typed fields to one or more sinks,
// in JSON or console form:
//
//   gxr::log::L().Info("Started streaming", log::String("Replica set", uuid));
//   auto tls = gxr::log::L().Named("openssl");          // child "openssl"
//   auto w = tls.With({log::String("uuid", id)});       // child with fields
//   w.Errorf("bad reply {}", code);                     // formatted message
//
// Entry keys: "level", "ts", "logger" (the name, children joined with "."),
// "caller" (short "dir/file.cc:line"), "msg", the context fields (With) and
// the call's fields in order, and last "stacktrace" (from error level on, or
// from warn on in development mode). Times are ISO 8601 local times
// ("2006-01-02T15:04:05.000+0200", "Z" for UTC); durations are seconds as
// a number; level names are lower case ("debug", "info", "warn", "error",
// "dpanic", "panic", "fatal").
//
// Console form: the same values separated by tabs, the fields as one JSON
// object after the message, the stack trace on the following lines.
//
// Sampling (when enabled): per second, per level and message, the first 100
// entries are written, then every 100th; the rest are dropped.
//
// Levels that end something: Fatal writes the entry and ends the process with
// status 1; Panic writes it and aborts; DPanic aborts only in development
// mode and otherwise logs like Error.
//
// Ownership: a Logger is a cheap value (one shared pointer). Its sinks (open
// files) live as long as any Logger made from the same Build does, so outputs
// of a replaced process logger are closed when the last copy goes away.
// Standard output and standard error are never closed.
//
// Thread-safety: every method of Logger is thread-safe; entries are written
// whole (one write per sink per entry, under the sink's lock).

#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace gxr::log {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(Level level);

// ---------------------------------------------------------------------------
// Fields

// Raw bytes; written as standard Base64.
struct Bytes {
  std::string data;
};

// One typed key/value pair of an entry.
struct Field {
  using Value = std::variant<std::monostate,                          // null
                             std::string,                             // text
                             int64_t, uint64_t, bool, double,         // numbers
                             std::chrono::nanoseconds,                // seconds as a number
                             std::chrono::system_clock::time_point,   // ISO 8601 text
                             Bytes,                                   // Base64 text
                             nlohmann::json>;                         // any JSON value
  std::string key;
  Value value;
};

inline Field String(std::string_view key, std::string_view v) {
  return {std::string(key), std::string(v)};
}

// Bytes of a peer's text (a name in a request, a header) that go into a log
// entry or an answer; the rest is cut, so a peer cannot fill the logs.
inline constexpr size_t kMaxPeerText = 64;
// `text` as it may go into a log entry or an answer: its first kMaxPeerText
// bytes, followed by its length when it is longer.
std::string PeerText(std::string_view text);
template <class T>
  requires(std::is_integral_v<T> && std::is_signed_v<T>)
Field Int(std::string_view key, T v) {
  return {std::string(key), static_cast<int64_t>(v)};
}
template <class T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
Field Uint(std::string_view key, T v) {
  return {std::string(key), static_cast<uint64_t>(v)};
}
inline Field Bool(std::string_view key, bool v) { return {std::string(key), v}; }
inline Field Float(std::string_view key, double v) { return {std::string(key), v}; }
template <class Rep, class Period>
Field Duration(std::string_view key, std::chrono::duration<Rep, Period> d) {
  return {std::string(key), std::chrono::duration_cast<std::chrono::nanoseconds>(d)};
}
inline Field Time(std::string_view key, std::chrono::system_clock::time_point t) {
  return {std::string(key), t};
}
inline Field Binary(std::string_view key, std::string_view data) {
  return {std::string(key), Bytes{std::string(data)}};
}
// Any JSON value: lists, maps (keys sorted), numbers, null...
inline Field Any(std::string_view key, nlohmann::json v) { return {std::string(key), std::move(v)}; }
// The error's text under "error".
inline Field Err(const Error& e) { return {"error", e.ToString()}; }
// The error's text under `key`.
inline Field NamedErr(std::string_view key, const Error& e) { return {std::string(key), e.ToString()}; }

// ---------------------------------------------------------------------------
// Sinks and settings

// Where encoded entries go. Write receives one whole entry (with its line
// end). Implementations must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view entry) = 0;
  virtual Status Sync() = 0;
};

// A sink that keeps entries in memory (tests).
class MemorySink : public Sink {
 public:
  Status Write(std::string_view entry) override;
  Status Sync() override { return OkStatus(); }
  // Entries written so far, each without its final line end.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

enum class Encoding { kJson, kConsole };

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// How to build a logger. The defaults are the production preset: info
// level, JSON, sampling on, stack traces from error level on, outputs
// "stderr", errors of the logger itself on "stderr".
struct Settings {
  Level level = Level::kInfo;
  bool development = false;  // stack traces from warn on; DPanic aborts
  Encoding encoding = Encoding::kJson;
  bool sampling = true;
  // "stdout", "stderr" or a file path (opened for appending, created when
  // missing). An empty path fails the build.
  std::vector<std::string> output_paths = {"stderr"};
  std::vector<std::string> error_output_paths = {"stderr"};
  // Source of entry times and of sampling periods; system clock when unset.
  WallClock clock;
  // Exit hook of Fatal; null = log::ExitProcess(status). Tests may replace it
  // (the hook must not return; if it does, the process aborts).
  std::function<void(int status)> exit_for_test;
};

// ---------------------------------------------------------------------------
// Logger

namespace internal {
struct LoggerState;
}

// The message of an entry, with the caller's location captured implicitly.
struct Msg {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& s, std::source_location l = std::source_location::current())  // NOLINT: implicit
      : text(s), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// A compile-time checked format string with the caller's location.
template <class... Args>
struct FormatLoc {
  template <class S>
  consteval FormatLoc(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger();

  // A child whose name is this name + "." + `name` (or `name` when this one
  // has none).
  Logger Named(std::string_view name) const;
  // A child that adds `fields` to every entry.
  Logger With(std::vector<Field> fields) const;

  bool Enabled(Level level) const;
  const std::string& Name() const;

  void Log(Level level, Msg msg, std::vector<Field> fields) const;

  template <class... F>
  void Debug(Msg m, F&&... f) const { LogIf(Level::kDebug, m, std::forward<F>(f)...); }
  template <class... F>
  void Info(Msg m, F&&... f) const { LogIf(Level::kInfo, m, std::forward<F>(f)...); }
  template <class... F>
  void Warn(Msg m, F&&... f) const { LogIf(Level::kWarn, m, std::forward<F>(f)...); }
  template <class... F>
  void Error(Msg m, F&&... f) const { LogIf(Level::kError, m, std::forward<F>(f)...); }
  template <class... F>
  void DPanic(Msg m, F&&... f) const { LogIf(Level::kDPanic, m, std::forward<F>(f)...); }
  // Writes the entry, then aborts.
  template <class... F>
  [[noreturn]] void Panic(Msg m, F&&... f) const {
    Log(Level::kPanic, m, {std::forward<F>(f)...});
    Terminate(Level::kPanic);
  }
  // Writes the entry, then ends the process with status 1.
  template <class... F>
  [[noreturn]] void Fatal(Msg m, F&&... f) const {
    Log(Level::kFatal, m, {std::forward<F>(f)...});
    Terminate(Level::kFatal);
  }

  // Formatted-message forms (fmt syntax): Infof("got {} rows", n).
  template <class... A>
  void Debugf(FormatLoc<std::type_identity_t<A>...> f, A&&... a) const {
    LogfIf(Level::kDebug, f.loc, f.fmt, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(FormatLoc<std::type_identity_t<A>...> f, A&&... a) const {
    LogfIf(Level::kInfo, f.loc, f.fmt, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(FormatLoc<std::type_identity_t<A>...> f, A&&... a) const {
    LogfIf(Level::kWarn, f.loc, f.fmt, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(FormatLoc<std::type_identity_t<A>...> f, A&&... a) const {
    LogfIf(Level::kError, f.loc, f.fmt, std::forward<A>(a)...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatLoc<std::type_identity_t<A>...> f, A&&... a) const {
    std::string text = fmt::format(f.fmt, std::forward<A>(a)...);
    Log(Level::kFatal, Msg(text, f.loc), {});
    Terminate(Level::kFatal);
  }

  // Flushes every sink.
  void Sync() const;

 private:
  friend Result<Logger> BuildWithSinks(const Settings&, std::vector<std::shared_ptr<Sink>>);
  explicit Logger(std::shared_ptr<const internal::LoggerState> s) : state_(std::move(s)) {}

  template <class... F>
  void LogIf(Level level, Msg m, F&&... f) const {
    if (Enabled(level)) Log(level, m, {std::forward<F>(f)...});
  }
  template <class... A>
  void LogfIf(Level level, std::source_location loc, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(level)) return;
    std::string text = fmt::format(f, std::forward<A>(a)...);
    Log(level, Msg(text, loc), {});
  }
  [[noreturn]] void Terminate(Level level) const;

  std::shared_ptr<const internal::LoggerState> state_;
};

// Builds a logger, opening every output path. Fails with
// "open sink \"<path>\": <reason>" for an output that cannot be opened.
Result<Logger> Build(const Settings& settings);
// As Build, with the given sinks in place of settings.output_paths (tests).
Result<Logger> BuildWithSinks(const Settings& settings, std::vector<std::shared_ptr<Sink>> sinks);

// The process logger. Before the first ReplaceGlobals it writes nothing.
// Thread-safe; returns a copy, so a concurrent replacement never tears an
// entry: it goes to the old or to the new logger.
Logger L();
// Installs `logger` as the process logger; returns the previous one.
Logger ReplaceGlobals(Logger logger);

}  // namespace gxr::log
