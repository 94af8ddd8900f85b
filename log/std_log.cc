/*
 * Writes timestamped plain lines through a replaceable writer and exit hook. Print builds the
 * local-time prefix, appends the text and a line end, then hands the whole line to the writer
 * under the mutex, so concurrent lines never interleave. Fatal prints, calls the exit hook and
 * aborts if it returns.
 */
#include "log/std_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "log/exit.h"

namespace gxr::log {
namespace {

void WriteStderr(std::string_view line) {
  // Loops because write may take only part of the line; EINTR retries, and any other error drops
  // the rest.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

StdLogger::StdLogger() : StdLogger(nullptr, nullptr) {}

// A null writer or exit hook falls back to standard error and ExitProcess; the default constructor
// simply passes two nulls.
StdLogger::StdLogger(Writer writer, ExitFn exit)
    : writer_(writer ? std::move(writer) : Writer(WriteStderr)),
      exit_(exit ? std::move(exit) : ExitFn(ExitProcess)) {}

std::string StdLogger::Prefix(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void StdLogger::Print(std::string_view text) {
  std::string line = Prefix(std::chrono::system_clock::now());
  line += text;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  writer_(line);
}

void StdLogger::Fatal(std::string_view text) {
  Print(text);
  exit_(1);
  std::abort();  // the exit hook must not return
}

StdLogger& Std() {
  static auto* std_logger = new StdLogger();  // never destroyed: used until the process ends
  return *std_logger;
}

}  // namespace gxr::log
