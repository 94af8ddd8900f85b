#pragma once
// Test set-up for code that opens connector connections with the default
// number of shards (4 per usable processor): publishing a stream holds every
// shard's two locks at once, and ThreadSanitizer tracks at most 64 locks held
// by one thread. Under it, the calling thread (and the threads it starts
// afterwards) use at most 4 processors; elsewhere this does nothing.

#include <sched.h>

namespace gxr::testsupport {

inline void LimitProcessorsUnderThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < 4; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &limited);
      ++kept;
    }
  }
  (void)sched_setaffinity(0, sizeof limited, &limited);
#endif
}

}  // namespace gxr::testsupport
