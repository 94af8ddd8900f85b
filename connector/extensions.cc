/*
 * Installs the decoders of the database's five MessagePack extension types in the msgpack
 * registry, once per process however often it is called.
 */
#include "connector/extensions.h"

#include <mutex>

#include "connector/datetime/datetime.h"
#include "connector/datetime/interval.h"
#include "connector/decimal/decimal.h"
#include "connector/errors.h"
#include "connector/uuid/uuid.h"
#include "msgpack/extension.h"

namespace gxr::korvel {

void RegisterExtensions() {
  static std::once_flag once;
  // If the lambda throws, call_once leaves the flag unset and the next call retries all five
  // registrations.
  std::call_once(once, [] {
    msgpack::RegisterExtension(decimal::kExtType, &decimal::DecodeDecimalPayload);
    msgpack::RegisterExtension(uuid::kExtType, &uuid::DecodeUUIDPayload);
    msgpack::RegisterExtension(kBoxErrorExtType, &DecodeBoxErrorPayload);
    msgpack::RegisterExtension(datetime::kDatetimeExtType, &datetime::DecodeDatetimePayload);
    msgpack::RegisterExtension(datetime::kIntervalExtType, &datetime::DecodeIntervalPayload);
  });
}

}  // namespace gxr::korvel
