#pragma once
// What a process used, read from /proc, for the benchmarks' "per operation"
// figures: its CPU time, the high-water mark of its resident memory and the
// voluntary context switches of its threads. The process is this one or
// another one on this machine (a child under measurement), named by its id.
//
// Linux keeps these counts per thread. A process's own status file shows
// the switches of its main thread only, and a thread's counts vanish from
// /proc when it ends; ThreadWakeups therefore reads every thread's status
// and keeps each thread's last count.

#include <dirent.h>
#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace gxr::bench {

// The /proc folder of process `pid`; 0 is this process.
inline std::string ProcDir(pid_t pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }

// The number after `key` (e.g. "VmHWM:") in a /proc status file; nullopt
// when the file or the line is missing.
inline std::optional<uint64_t> StatusField(const std::string& file, const std::string& key) {
  std::ifstream status(file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return std::nullopt;
}

// User + system time of process `pid`, every thread (those that ended
// included); -1 when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in(ProcDir(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces: fields are counted from the
  // last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return -1;
  std::istringstream fields(stat.substr(close + 2));
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The high-water mark of process `pid`'s resident memory (VmHWM), in MiB,
// since it started or since the last ResetPeakRss.
inline double PeakRssMiB(pid_t pid = 0) {
  return static_cast<double>(StatusField(ProcDir(pid) + "/status", "VmHWM:").value_or(0)) / 1024.0;
}

// Resets this process's high-water mark, after handing the heap that
// earlier work freed back to the system.
inline void ResetPeakRss() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Voluntary context switches of every thread of a process since this
// object was made: each is a thread that went to sleep (a futex, socket or
// timer wait) and was woken again. Sample() reads every thread's count; a
// thread that ends between two samples loses the switches it made after
// the earlier one, so a long measurement samples now and then.
class ThreadWakeups {
 public:
  explicit ThreadWakeups(pid_t pid) : dir_(ProcDir(pid) + "/task") {
    Read(start_);
    last_ = start_;
  }
  void Sample() { Read(last_); }
  // Switches since construction, as of the last Sample().
  uint64_t Count() const {
    uint64_t n = 0;
    for (const auto& [tid, count] : last_) {
      // A thread first seen after the start began with no switches.
      const auto at_start = start_.find(tid);
      n += count - (at_start == start_.end() ? 0 : at_start->second);
    }
    return n;
  }

 private:
  void Read(std::map<std::string, uint64_t>& into) const {
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // A thread that ended while being read keeps its last count.
      const std::optional<uint64_t> n = StatusField(dir_ + "/" + e->d_name + "/status", "voluntary_ctxt_switches:");
      if (n) into[e->d_name] = *n;
    }
    closedir(d);
  }

  const std::string dir_;
  std::map<std::string, uint64_t> start_;  // thread id -> count at construction
  std::map<std::string, uint64_t> last_;   // thread id -> count at the last sample
};

}  // namespace gxr::bench
