#pragma once
// Base64: the text form of raw bytes wherever this tree writes them as text
// (log fields, change-event texts): the standard alphabet, padded with '='.
//
// Thread-safety: a pure function.

#include <string>
#include <string_view>

namespace gxr {

// "" for no bytes; "Zm8=" for "fo".
std::string Base64Encode(std::string_view bytes);

}  // namespace gxr
