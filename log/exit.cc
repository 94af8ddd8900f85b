#include "log/exit.h"

#include <unistd.h>

#include <cstdio>

#include "log/logger.h"

namespace gxr::log {

void ExitProcess(int status) {
  L().Sync();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace gxr::log
