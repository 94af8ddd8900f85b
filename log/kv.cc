/*
 * Implements KvLogger and its two handlers. A logger checks its handler's level, puts the fields
 * bound with With before the record's own and passes the record on; StdKvHandler renders it as a
 * "LEVEL msg key=value" line on the standard log, and RecordingKvHandler stores it under a lock.
 * The process default logger sits in a ProcessValue, so DefaultKv returns a copy and SetDefaultKv
 * swaps it under that value's lock.
 */
#include "log/kv.h"

#include <cctype>

#include "base/base64.h"
#include "log/internal/encode.h"
#include "log/internal/process_value.h"
#include "log/std_log.h"

namespace gxr::log {
namespace {

// Every level above warn, whatever it is, prints as ERROR.
std::string_view UpperLevel(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    default: return "ERROR";
  }
}

// Empty text, and any byte that would break key=value splitting or is not printable ASCII (space
// and controls, '=', '"', DEL, bytes 0x80 and up), forces JSON quoting, so a b is written inside
// double quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    internal::AppendJsonString(out, s);
  } else {
    out += s;
  }
}

// Strings, durations ("1.5s"), times and base64 bytes get their own text; everything else is
// rendered as JSON first, so 5 stays 5 while an object, which contains quotes, is quoted again as
// a string. Base64 ending in '=' padding is quoted too.
void AppendKvValue(std::string& out, const Field::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    AppendText(out, *s);
  } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&v)) {
    out += fmt::format("{}s", static_cast<double>(d->count()) / 1e9);
  } else if (const auto* t = std::get_if<std::chrono::system_clock::time_point>(&v)) {
    out += internal::Iso8601(*t);
  } else if (const auto* b = std::get_if<Bytes>(&v)) {
    AppendText(out, Base64Encode(b->data));
  } else {
    std::string json;
    internal::AppendJsonValue(json, v);
    AppendText(out, json);
  }
}

}  // namespace

KvLogger KvLogger::With(std::vector<Field> fields) const {
  // Without a handler nothing is ever logged, and without fields the child would equal this
  // logger, so a copy is returned.
  if (handler_ == nullptr || fields.empty()) return *this;
  KvLogger child(handler_);
  // A fresh vector of the parent's bound fields followed by the new ones; the parent's shared
  // vector is never modified, so existing copies keep their fields.
  auto all = std::make_shared<std::vector<Field>>();
  if (bound_) *all = *bound_;
  for (auto& f : fields) all->push_back(std::move(f));
  child.bound_ = std::move(all);
  return child;
}

void KvLogger::Log(Level level, std::string_view msg, std::vector<Field> fields) const {
  if (!Enabled(level)) return;
  // Bound fields are copied per record so they come first, as KvHandler::Handle promises.
  if (bound_ && !bound_->empty()) {
    std::vector<Field> all = *bound_;
    for (auto& f : fields) all.push_back(std::move(f));
    handler_->Handle(level, msg, all);
  } else {
    handler_->Handle(level, msg, fields);
  }
}

void RecordingKvHandler::Handle(Level level, std::string_view msg, const std::vector<Field>& fields) {
  std::lock_guard lock(mu_);
  records_.push_back(KvRecord{level, std::string(msg), fields});
}

std::vector<KvRecord> RecordingKvHandler::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::string StdKvHandler::Format(Level level, std::string_view msg, const std::vector<Field>& fields) {
  std::string out(UpperLevel(level));
  out += ' ';
  out += msg;
  for (const auto& f : fields) {
    out += ' ';
    AppendText(out, f.key);
    out += '=';
    AppendKvValue(out, f.value);
  }
  return out;
}

void StdKvHandler::Handle(Level level, std::string_view msg, const std::vector<Field>& fields) {
  Std().Print(Format(level, msg, fields));
}

namespace {
internal::ProcessValue<KvLogger>& TheDefaultKv() {
  // Never destroyed: used until the process ends.
  static auto* v = new internal::ProcessValue<KvLogger>(KvLogger(std::make_shared<StdKvHandler>()));
  return *v;
}
}  // namespace

KvLogger DefaultKv() { return TheDefaultKv().Get(); }

KvLogger SetDefaultKv(KvLogger logger) { return TheDefaultKv().Swap(std::move(logger)); }

}  // namespace gxr::log
