#pragma once
// JSON helpers of the change event's text form (CDCEvent::String), exposed
// for tests and for other text forms of events in this tree.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "base/result.h"
#include "msgpack/value.h"
#include "sdk/event.h"

namespace gxr::sdk::internal {

// A JSON string literal of `text`; bytes that are not valid UTF-8 become
// U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// RFC 3339 with as many fraction digits as needed (up to nine, none for a
// whole second) and the zone's offset ("Z" for a zero offset).
std::string FormatRfc3339Nano(Time t, const absl::TimeZone& zone);

// A JSON form of a decoded value: nil null, booleans, integers and finite
// floats as numbers, texts as strings, byte strings as Base64, arrays,
// maps as objects with keys sorted by their bytes (text keys as they are,
// integer keys in decimal), extension values as the string of their text
// form. Fails for a NaN or infinite float ("unsupported value: NaN") and for
// map keys of other kinds ("unsupported map key type").
Status AppendJsonValue(std::string& out, const msgpack::Value& v);

}  // namespace gxr::sdk::internal
