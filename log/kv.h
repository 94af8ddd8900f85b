#pragma once
// The key/value log facility of the replication client.
//
// A KvLogger is a cheap value: a handler (where records go) plus fields
// bound with With. A default-constructed KvLogger has no handler and drops
// every record, so callers that were given "no logger" just keep the
// default one:
//
//   log::KvLogger logger = opts.logger.With({log::String("uuid", uuid)});
//   logger.Debug("heartbeat send error", log::String("error", err.ToString()));
//
// DefaultKv() is the process-wide default key/value logger; it writes to the
// standard log (std_log.h), one line per record:
//   "2006/01/02 15:04:05 ERROR <msg> key=value key2=\"quoted value\""
// at info level and above (debug records are dropped).
//
// Thread-safety: KvLogger is an immutable value; handlers must be
// thread-safe. DefaultKv/SetDefaultKv are thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace gxr::log {

// Receiver of key/value records. Implementations are thread-safe.
class KvHandler {
 public:
  virtual ~KvHandler() = default;
  virtual bool Enabled(Level level) const = 0;
  // `fields` holds the bound fields first, then the record's own.
  virtual void Handle(Level level, std::string_view msg, const std::vector<Field>& fields) = 0;
};

class KvLogger {
 public:
  // Drops every record.
  KvLogger() = default;
  // Records go to `handler` (shared by every copy and child; null drops).
  explicit KvLogger(std::shared_ptr<KvHandler> handler) : handler_(std::move(handler)) {}

  // A child that adds `fields` to every record.
  KvLogger With(std::vector<Field> fields) const;
  // True when records are dropped whatever their level.
  bool Discards() const { return handler_ == nullptr; }
  bool Enabled(Level level) const { return handler_ != nullptr && handler_->Enabled(level); }

  void Log(Level level, std::string_view msg, std::vector<Field> fields) const;
  template <class... F>
  void Debug(std::string_view msg, F&&... f) const { LogIf(Level::kDebug, msg, std::forward<F>(f)...); }
  template <class... F>
  void Info(std::string_view msg, F&&... f) const { LogIf(Level::kInfo, msg, std::forward<F>(f)...); }
  template <class... F>
  void Warn(std::string_view msg, F&&... f) const { LogIf(Level::kWarn, msg, std::forward<F>(f)...); }
  template <class... F>
  void Error(std::string_view msg, F&&... f) const { LogIf(Level::kError, msg, std::forward<F>(f)...); }

 private:
  template <class... F>
  void LogIf(Level level, std::string_view msg, F&&... f) const {
    if (Enabled(level)) Log(level, msg, {std::forward<F>(f)...});
  }
  std::shared_ptr<KvHandler> handler_;
  std::shared_ptr<const std::vector<Field>> bound_;  // null = none
};

// One record kept by RecordingKvHandler.
struct KvRecord {
  Level level;
  std::string msg;
  std::vector<Field> fields;
};

// Keeps every record at or above `min_level` in memory (tests).
class RecordingKvHandler : public KvHandler {
 public:
  explicit RecordingKvHandler(Level min_level = Level::kDebug) : min_level_(min_level) {}
  bool Enabled(Level level) const override { return level >= min_level_; }
  void Handle(Level level, std::string_view msg, const std::vector<Field>& fields) override;
  std::vector<KvRecord> Records() const;

 private:
  const Level min_level_;
  mutable std::mutex mu_;
  std::vector<KvRecord> records_;  // guarded by mu_
};

// Formats records as "LEVEL msg k=v ..." lines on the standard log.
class StdKvHandler : public KvHandler {
 public:
  explicit StdKvHandler(Level min_level = Level::kInfo) : min_level_(min_level) {}
  bool Enabled(Level level) const override { return level >= min_level_; }
  void Handle(Level level, std::string_view msg, const std::vector<Field>& fields) override;
  // The line without the standard log's prefix (exposed for tests).
  static std::string Format(Level level, std::string_view msg, const std::vector<Field>& fields);

 private:
  const Level min_level_;
};

// The process-wide default key/value logger (a StdKvHandler until replaced).
KvLogger DefaultKv();
// Replaces it; returns the previous one.
KvLogger SetDefaultKv(KvLogger logger);

}  // namespace gxr::log
