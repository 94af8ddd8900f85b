#pragma once
// Names of the wire enum EventType.

#include <string>

#include "src/proto/gateway.pb.h"

namespace gxr {

// The value's name ("INSERT", ...), or its number in decimal for a value the
// schema does not name (9 gives "9"). Takes an int so that values read from
// the wire outside the enum's range can be named too.
std::string EventTypeName(int value);

}  // namespace gxr
