#pragma once
// The one way this tree ends the process on purpose (a fatal log line, a
// bad command line, a stop signal): whatever the process logger and the C
// streams hold is written out first, then the process ends at once with
// `status`. No destructor or exit handler runs, so threads that are still
// working cannot trip over state being torn down under them.
//
// Thread-safety: may be called from any thread.

namespace gxr::log {

[[noreturn]] void ExitProcess(int status);

}  // namespace gxr::log
