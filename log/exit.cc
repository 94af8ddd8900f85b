#include "log/exit.h"

#include <cstdio>
#include <cstdlib>

#include "log/logger.h"

namespace gxr::log {

void ExitProcess(int status) {
  L().Sync();
  std::fflush(nullptr);
  // _Exit rather than _exit: the thread sanitizer takes _exit for an
  // ordinary end and reports the threads this exit leaves behind.
  std::_Exit(status);
}

}  // namespace gxr::log
