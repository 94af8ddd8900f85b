/*
 * Names an EventType value, or gives its decimal number when unnamed.
 */
#include "src/proto/event_type.h"

namespace gxr {

std::string EventTypeName(int value) {
  if (EventType_IsValid(value)) return EventType_Name(static_cast<EventType>(value));
  return std::to_string(value);
}

}  // namespace gxr
