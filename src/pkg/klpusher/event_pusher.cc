#include "src/pkg/klpusher/event_pusher.h"

#include <cstdlib>

namespace gxr::klpusher {

void DefaultFatal(std::string_view msg, std::vector<log::Field> fields) {
  log::L().Log(log::Level::kFatal, msg, std::move(fields));
  log::L().Sync();
  std::_Exit(1);
}

}  // namespace gxr::klpusher
