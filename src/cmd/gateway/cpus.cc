#include "src/cmd/gateway/cpus.h"

#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>

namespace gxr::cmd {
namespace {

// The processors the process was allowed when first asked.
const cpu_set_t& StartupSet() {
  static const cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    if (sched_getaffinity(0, sizeof s, &s) != 0) {
      for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &s);
    }
    return s;
  }();
  return set;
}

}  // namespace

void SetMaxCPU(int64_t max_cpu) {
  const cpu_set_t& all = StartupSet();
  cpu_set_t want;
  CPU_ZERO(&want);
  int64_t taken = 0;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (!CPU_ISSET(i, &all)) continue;
    if (max_cpu > 0 && taken == max_cpu) break;
    CPU_SET(i, &want);
    ++taken;
  }
  // The affinity is per thread: change every thread that runs now.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    if (tid > 0) sched_setaffinity(tid, sizeof want, &want);
  }
  if (ec) sched_setaffinity(0, sizeof want, &want);
}

}  // namespace gxr::cmd
