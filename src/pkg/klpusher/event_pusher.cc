/*
 * Supplies the default fatal handler and the fallback batch push, which sends events one at a time
 * through Push.
 */
#include "src/pkg/klpusher/event_pusher.h"

#include "log/exit.h"

namespace gxr::klpusher {

void DefaultFatal(std::string_view msg, std::vector<log::Field> fields) {
  log::L().Log(log::Level::kFatal, msg, std::move(fields));
  log::ExitProcess(1);
}

Status EventPusher::PushEvents(std::span<const std::shared_ptr<const Event>> events, size_t* pushed) {
  *pushed = 0;
  for (const std::shared_ptr<const Event>& event : events) {
    GXR_RETURN_IF_ERROR(Push(event));
    // Counts only events that succeeded, so after a failure `*pushed` equals the failed event's
    // index.
    ++*pushed;
  }
  return OkStatus();
}

}  // namespace gxr::klpusher
