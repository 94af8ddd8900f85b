#pragma once
// Integers decoded from MessagePack as fixed-width numbers.
//
// The value may be an integer of any width and signedness; it is widened
// with its own signedness and its low 32 bits are kept (a signed 8-bit -1
// gives 4294967295 as uint32 and -1 as int32). Any other value, nil
// included, gives an error:
//   "failed to convert num to uint32: Unknown id type: <type>"
// Num2uint64 keeps all 64 bits the same way (a signed -1 gives
// 18446744073709551615).
// Stateless; thread-safe.

#include <cstdint>

#include "base/result.h"
#include "msgpack/value.h"

namespace gxr::utils {

Result<uint32_t> Num2uint32(const msgpack::Value& value);
Result<int32_t> Num2int32(const msgpack::Value& value);
Result<uint64_t> Num2uint64(const msgpack::Value& value);

}  // namespace gxr::utils
