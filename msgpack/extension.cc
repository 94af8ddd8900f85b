#include "msgpack/extension.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace gxr::msgpack {
namespace {

struct Registry {
  std::array<std::atomic<const ExtDecoder*>, 256> slots{};
  std::mutex mu;
  // Every decoder ever registered, kept alive for the life of the process so
  // that a pointer handed out by FindExtension never dangles. Guarded by mu.
  std::vector<std::unique_ptr<ExtDecoder>> owned;
};

Registry& GetRegistry() {
  // Intentionally never destroyed: decoding may run during static
  // destruction of other objects.
  static Registry* registry = new Registry();
  return *registry;
}

size_t SlotOf(int8_t type) { return static_cast<uint8_t>(type); }

}  // namespace

void RegisterExtension(int8_t type, ExtDecoder decoder) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.owned.push_back(std::make_unique<ExtDecoder>(std::move(decoder)));
  r.slots[SlotOf(type)].store(r.owned.back().get(), std::memory_order_release);
}

const ExtDecoder* FindExtension(int8_t type) {
  return GetRegistry().slots[SlotOf(type)].load(std::memory_order_acquire);
}

}  // namespace gxr::msgpack
