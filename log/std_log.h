#pragma once
// The process's standard log: plain lines on standard error with the local
// date and time in front ("2006/01/02 15:04:05 ") and a line end added when
// the text has none. Used by the connector's default logger, the program
// entries (banners, fatal start-up errors, prompts) and the default
// key/value logger.
//
//   gxr::log::Std().Printf("Initiating {}", what);
//   gxr::log::Std().Fatalf("Config init: {}", err.ToString());   // exit 1
//
// Thread-safety: every method is thread-safe; each line is written with one
// write call under a lock, so lines of concurrent callers never mix.

#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace gxr::log {

class StdLogger {
 public:
  using Writer = std::function<void(std::string_view line)>;
  using ExitFn = std::function<void(int status)>;

  // Writes to standard error; Fatal ends the process with log::ExitProcess(1).
  StdLogger();
  // Writes each finished line (prefix and line end included) to `writer`;
  // Fatal calls `exit` (which must not return; if it does, the process
  // aborts). Either may be null for the default.
  StdLogger(Writer writer, ExitFn exit);

  // Writes `text` as one line.
  void Print(std::string_view text);
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) {
    Print(fmt::format(f, std::forward<A>(a)...));
  }
  // Writes `text`, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view text);
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    Fatal(fmt::format(f, std::forward<A>(a)...));
  }

  // "2006/01/02 15:04:05 " for a local time.
  static std::string Prefix(std::chrono::system_clock::time_point t);

 private:
  std::mutex mu_;
  Writer writer_;  // guarded by mu_ while writing
  ExitFn exit_;
};

// The process's standard log (standard error). Never null.
StdLogger& Std();

}  // namespace gxr::log
