/*
 * Builds structured loggers over shared cores and writes their entries. A Core holds the settings,
 * sinks and per-second sampling counters of one Build; each Logger holds a LoggerState pointing at
 * that core with its own name and pre-encoded With fields, so Named and With copy only the state.
 * Log checks the level, samples, encodes one JSON or tab-separated line with an optional stack
 * trace, writes it to every sink and reports sink failures to the error sinks. The global logger
 * starts empty and drops everything until ReplaceGlobals installs one.
 */
#include "log/logger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <unordered_map>

#include "log/exit.h"
#include "log/internal/encode.h"
#include "log/internal/process_value.h"

namespace gxr::log {

// Longer text keeps its first kMaxPeerText bytes followed by "... (N bytes)", N being the full
// length.
std::string PeerText(std::string_view text) {
  if (text.size() <= kMaxPeerText) return std::string(text);
  return fmt::format("{}... ({} bytes)", text.substr(0, kMaxPeerText), text.size());
}
namespace internal {

// A descriptor sink; closes the descriptor unless it is a standard stream.
class FdSink : public Sink {
 public:
  // With `owned` false the destructor leaves the descriptor open; OpenSink passes false only for
  // the shared stdout and stderr sinks.
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }
  Status Write(std::string_view entry) override {
    // The lock keeps concurrent entries from interleaving within one write loop.
    std::lock_guard lock(mu_);
    // write may take fewer bytes than asked, so the loop resends the rest; an interrupted call
    // retries, and any other error returns at once with part of the entry possibly written.
    while (!entry.empty()) {
      ssize_t n = ::write(fd_, entry.data(), entry.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", errno);
      }
      entry.remove_prefix(static_cast<size_t>(n));
    }
    return OkStatus();
  }
  Status Sync() override {
    std::lock_guard lock(mu_);
    // Pipes and terminals cannot be synced; that is not an error.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return ErrnoError("sync", errno);
    return OkStatus();
  }

 private:
  std::mutex mu_;
  const int fd_;
  const bool owned_;
};

namespace {

std::shared_ptr<Sink> StdStream(int fd) {
  // One sink per standard stream, shared by every logger, so that their
  // entries are written under one lock.
  static auto* out = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDOUT_FILENO, false));
  static auto* err = new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDERR_FILENO, false));
  return fd == STDOUT_FILENO ? *out : *err;
}

Result<std::shared_ptr<Sink>> OpenSink(const std::string& path) {
  if (path == "stdout") return StdStream(STDOUT_FILENO);
  if (path == "stderr") return StdStream(STDERR_FILENO);
  // Opened for appending, created if absent with mode 0666 minus the umask, and closed on exec so
  // child processes do not inherit it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error::Wrap(fmt::format("open sink \"{}\"", path), ErrnoError("open " + path, errno));
  }
  return std::shared_ptr<Sink>(std::make_shared<FdSink>(fd, true));
}

std::string ShortCaller(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", file, loc.line());
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  // Frames 0-2 are this function, Log and the level method.
  for (int i = 3; i < n; ++i) {
    std::string_view sym = symbols != nullptr ? symbols[i] : "?";
    std::string name;
    // Symbol lines look like "binary(symbol+offset) [address]"; the text between '(' and '+' is
    // demangled, falling back to the raw symbol, or "?" when there is none.
    size_t open = sym.find('(');
    size_t plus = sym.find('+', open == std::string_view::npos ? 0 : open);
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      std::string mangled(sym.substr(open + 1, plus - open - 1));
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      name = status == 0 && demangled != nullptr ? demangled : mangled;
      std::free(demangled);
    } else {
      name = "?";
    }
    if (!out.empty()) out += '\n';
    out += name;
    out += "\n\t";
    out += sym;
  }
  // backtrace_symbols returns one allocation for the whole array, so a single free releases every
  // string.
  std::free(symbols);
  return out;
}

}  // namespace

// Shared by every logger made from one build: the sinks, the level and the
// sampling counters.
struct Core {
  Level level = Level::kInfo;
  bool development = false;
  Encoding encoding = Encoding::kJson;
  bool sampling = true;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::vector<std::shared_ptr<Sink>> error_sinks;
  WallClock clock;
  std::function<void(int)> exit_fn;

  // Entries with the same level and message counted within one wall-clock second.
  struct Count {
    int64_t tick = 0;
    uint64_t n = 0;
  };
  mutable std::mutex sample_mu;
  mutable std::unordered_map<std::string, Count> counts;  // guarded by sample_mu

  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;
  static constexpr size_t kMaxKeys = 4096;

  // True when the entry passes sampling.
  bool Sample(Level lvl, std::string_view msg, std::chrono::system_clock::time_point now) const {
    if (!sampling) return true;
    // The whole second of `now`, so every counter restarts each second.
    int64_t tick = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string key;
    key.reserve(msg.size() + 2);
    // The key is the level as one character, a unit separator, then the message, so equal messages
    // at different levels count apart.
    key += static_cast<char>(static_cast<int>(lvl) + '0' + 1);
    key += '\x1f';
    key += msg;
    std::lock_guard lock(sample_mu);
    if (counts.size() >= kMaxKeys && counts.find(key) == counts.end()) {
      // Forget counters of earlier periods so distinct messages cannot grow
      // the table without bound.
      std::erase_if(counts, [tick](const auto& kv) { return kv.second.tick != tick; });
    }
    Count& c = counts[key];
    if (c.tick != tick) {
      c.tick = tick;
      c.n = 0;
    }
    ++c.n;
    // The first 100 entries per key and second pass, then every 100th: counts 101 to 199 are
    // dropped, 200 and 300 pass.
    if (c.n <= kFirst) return true;
    return (c.n - kFirst) % kThereafter == 0;
  }

  // A failing sink does not stop the others; its error goes, timestamped, to every error sink,
  // whose own failures are ignored.
  void Write(const std::string& entry) const {
    for (const auto& s : sinks) {
      Status st = s->Write(entry);
      if (!st.ok()) {
        std::string line = fmt::format("{} write error: {}\n",
                                       internal::Iso8601(std::chrono::system_clock::now()),
                                       st.error().ToString());
        for (const auto& e : error_sinks) (void)e->Write(line);
      }
    }
  }
};

// Copied whole by Named and With; the core is shared, not copied.
struct LoggerState {
  std::shared_ptr<const Core> core;
  std::string name;
  std::string context;  // encoded `"k":v` fragments of With fields, comma-joined
};

namespace {

void AppendFields(std::string& out, const std::vector<Field>& fields) {
  for (const auto& f : fields) {
    // A comma goes in only when `out` already holds something, so context "a":1 plus field b=2
    // becomes "a":1,"b":2.
    if (!out.empty()) out += ',';
    internal::AppendJsonString(out, f.key);
    out += ':';
    internal::AppendJsonValue(out, f.value);
  }
}

}  // namespace
}  // namespace internal

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  return "unknown";
}

Status MemorySink::Write(std::string_view entry) {
  std::lock_guard lock(mu_);
  buf_ += entry;
  return OkStatus();
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on newlines; the final newline adds no empty line, "a\n\nb\n" gives "a", "" and "b",
  // and an empty buffer gives no lines.
  while (start < buf_.size()) {
    size_t end = buf_.find('\n', start);
    if (end == std::string::npos) end = buf_.size();
    lines.push_back(buf_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

Logger::Logger() = default;

Logger Logger::Named(std::string_view name) const {
  if (!state_) return Logger();
  auto s = std::make_shared<internal::LoggerState>(*state_);
  if (name.empty()) return Logger(std::move(s));
  // Names nest with dots: Named("a").Named("b") gives "a.b".
  s->name = s->name.empty() ? std::string(name) : s->name + "." + std::string(name);
  return Logger(std::move(s));
}

Logger Logger::With(std::vector<Field> fields) const {
  if (!state_) return Logger();
  auto s = std::make_shared<internal::LoggerState>(*state_);
  // The fields are encoded once here and reused by every entry of the child.
  internal::AppendFields(s->context, fields);
  return Logger(std::move(s));
}

bool Logger::Enabled(Level level) const {
  if (!state_) return false;
  // Entries that end the process are always written.
  return level >= state_->core->level || level >= Level::kDPanic;
}

const std::string& Logger::Name() const {
  static const std::string kEmpty;
  return state_ ? state_->name : kEmpty;
}

void Logger::Log(Level level, Msg msg, std::vector<Field> fields) const {
  if (!Enabled(level)) return;
  const internal::Core& core = *state_->core;
  // A settings clock, when given, replaces the system clock for both the timestamp and sampling.
  auto now = core.clock ? core.clock() : std::chrono::system_clock::now();
  // Sampling runs before any encoding, so a dropped entry costs only the counter update.
  if (!core.Sample(level, msg.text, now)) return;

  // Stack traces start at error level, or at warn in development mode.
  Level stack_from = core.development ? Level::kWarn : Level::kError;
  std::string stack = level >= stack_from ? internal::StackTrace() : std::string();
  std::string ts = internal::Iso8601(now);
  std::string caller = internal::ShortCaller(msg.loc);

  std::string all_fields = state_->context;
  internal::AppendFields(all_fields, fields);

  std::string out;
  out.reserve(128 + msg.text.size() + all_fields.size() + stack.size());
  // JSON keys come in the fixed order level, ts, logger, caller, msg, then the fields and
  // stacktrace; logger is left out for an unnamed logger.
  if (core.encoding == Encoding::kJson) {
    out += "{\"level\":";
    internal::AppendJsonString(out, LevelName(level));
    out += ",\"ts\":";
    internal::AppendJsonString(out, ts);
    if (!state_->name.empty()) {
      out += ",\"logger\":";
      internal::AppendJsonString(out, state_->name);
    }
    out += ",\"caller\":";
    internal::AppendJsonString(out, caller);
    out += ",\"msg\":";
    internal::AppendJsonString(out, msg.text);
    if (!all_fields.empty()) {
      out += ',';
      out += all_fields;
    }
    if (!stack.empty()) {
      out += ",\"stacktrace\":";
      internal::AppendJsonString(out, stack);
    }
    out += "}\n";
  } else {
    out += ts;
    out += '\t';
    out += LevelName(level);
    if (!state_->name.empty()) {
      out += '\t';
      out += state_->name;
    }
    out += '\t';
    out += caller;
    out += '\t';
    out += msg.text;
    if (!all_fields.empty()) {
      out += "\t{";
      out += all_fields;
      out += '}';
    }
    out += '\n';
    if (!stack.empty()) {
      out += stack;
      out += '\n';
    }
  }
  core.Write(out);
  // Every sink is synced to storage after anything above error level.
  if (level > Level::kError) Sync();  // entries that may end the process
  // In development a dpanic entry aborts once it is written and synced.
  if (level == Level::kDPanic && core.development) std::abort();
}

void Logger::Sync() const {
  if (!state_) return;
  for (const auto& s : state_->core->sinks) (void)s->Sync();
}

// Fatal ends through the test hook when set, which must not return, or through ExitProcess with
// status 1; every other level aborts.
void Logger::Terminate(Level level) const {
  Sync();
  if (level == Level::kFatal) {
    if (state_ && state_->core->exit_fn) {
      state_->core->exit_fn(1);
      std::abort();  // the hook must not return
    }
    ExitProcess(1);
  }
  std::abort();
}

Result<Logger> BuildWithSinks(const Settings& settings, std::vector<std::shared_ptr<Sink>> sinks) {
  auto core = std::make_shared<internal::Core>();
  core->level = settings.level;
  core->development = settings.development;
  core->encoding = settings.encoding;
  core->sampling = settings.sampling;
  core->sinks = std::move(sinks);
  core->clock = settings.clock;
  core->exit_fn = settings.exit_for_test;
  // The first error sink that fails to open returns its error, and no logger is made.
  for (const auto& path : settings.error_output_paths) {
    GXR_ASSIGN_OR_RETURN(auto sink, internal::OpenSink(path));
    core->error_sinks.push_back(std::move(sink));
  }
  auto state = std::make_shared<internal::LoggerState>();
  state->core = std::move(core);
  return Logger(std::move(state));
}

// Output paths are opened in order; a failure returns at once, releasing the sinks opened so far.
Result<Logger> Build(const Settings& settings) {
  std::vector<std::shared_ptr<Sink>> sinks;
  for (const auto& path : settings.output_paths) {
    GXR_ASSIGN_OR_RETURN(auto sink, internal::OpenSink(path));
    sinks.push_back(std::move(sink));
  }
  return BuildWithSinks(settings, std::move(sinks));
}

namespace {
internal::ProcessValue<Logger>& TheGlobal() {
  // Starts as a stateless Logger, which drops every entry until ReplaceGlobals installs a built
  // one.
  static auto* g = new internal::ProcessValue<Logger>(Logger());  // never destroyed: used until the process ends
  return *g;
}
}  // namespace

// Returns a copy, so a later ReplaceGlobals does not affect a logger already fetched.
Logger L() { return TheGlobal().Get(); }

Logger ReplaceGlobals(Logger logger) {
  // The previous one is returned; it is released (and its files closed) with its last copy.
  return TheGlobal().Swap(std::move(logger));
}

}  // namespace gxr::log
