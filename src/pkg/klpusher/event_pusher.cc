#include "src/pkg/klpusher/event_pusher.h"

#include "log/exit.h"

namespace gxr::klpusher {

void DefaultFatal(std::string_view msg, std::vector<log::Field> fields) {
  log::L().Log(log::Level::kFatal, msg, std::move(fields));
  log::ExitProcess(1);
}

}  // namespace gxr::klpusher
