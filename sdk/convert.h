#pragma once
// Conversion of any change event into the change-capture record.
//
// Stateless; thread-safe.

#include "sdk/event.h"

namespace gxr::sdk {

// A new CDCEvent holding the 27 data fields of `ev` (LSN through After),
// with `spaceSchema` as its field map and no error. StartLSN, Error, String
// and the decoders of `ev` are not called. Never fails.
CDCEvent ConvertEvent(const Event& ev, SpaceSchemaRef spaceSchema);

}  // namespace gxr::sdk
