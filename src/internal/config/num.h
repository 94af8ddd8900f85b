#pragma once
// The integer narrowing helpers live in package utils (num.h there); this
// name stays for the callers not moved yet.

#include "src/internal/utils/num.h"

namespace gxr::config {

using utils::Num2int32;
using utils::Num2uint32;
using utils::Num2uint64;

}  // namespace gxr::config
