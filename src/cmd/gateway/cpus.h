#pragma once
// The processor limit of the program (`max_cpu`).

#include <cstdint>

namespace gxr::cmd {

// Lets every thread of the process, and the threads they start later, run
// on at most `max_cpu` processors (0 or fewer: every processor the process
// was allowed at start-up). Takes the first processors of that start-up
// set, so a later call with a larger limit (a reload) gives them back.
// Runs on the main thread; failures to change a thread that has just ended
// are ignored.
void SetMaxCPU(int64_t max_cpu);

}  // namespace gxr::cmd
