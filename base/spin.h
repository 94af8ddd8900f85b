#pragma once
// Busy-waiting helpers for the short waits in which a sleep and a wake-up
// would cost more than the wait itself.

namespace gxr {

// Tells the processor that this thread is polling (x86 PAUSE, Arm YIELD), so
// that it spends less power and yields pipeline resources to a sibling.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `done` up to `polls` times, relaxing between polls; returns whether
// it came true.
template <class Pred>
bool SpinUntil(Pred done, int polls) {
  for (int i = 0; i < polls; ++i) {
    if (done()) return true;
    CpuRelax();
  }
  return done();
}

}  // namespace gxr
