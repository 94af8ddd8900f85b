#pragma once
// MessagePack extension values and the process-wide registry of their
// decoders.
//
// An extension value (the database's decimal, UUID, error stack, datetime,
// interval) is an object deriving from ExtValue. A Value holds it through a
// std::shared_ptr<const ExtValue>: values are immutable once built and are
// shared by every copy of the Value that holds them, which keeps copying
// decoded tuples cheap.
//
// The registry maps an extension type number to the function that turns a
// payload into an ExtValue. It is filled once at program start (see
// gxr::korvel::RegisterExtensions()) and only read afterwards; lookups are
// lock-free and safe from any thread, registration is serialised internally
// and may run concurrently with lookups.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace gxr::msgpack {

// Base of every registered extension value type.
class ExtValue {
 public:
  virtual ~ExtValue() = default;
  // The extension type number written in the ext header.
  virtual int8_t ExtType() const = 0;
  // The payload only (no ext header). May fail for values that cannot be
  // represented on the wire.
  virtual gxr::Result<std::string> EncodePayload() const = 0;
  // Default text form (what printing a value shows).
  virtual std::string ToString() const = 0;
  // Value equality with another extension value (false for other types).
  virtual bool Equals(const ExtValue& other) const = 0;
};

// Turns one payload (ext header already removed) into a value. Must not keep
// `payload`, which points into the decoder's buffer.
using ExtDecoder =
    std::function<gxr::Result<std::shared_ptr<const ExtValue>>(std::string_view payload)>;

// Registers (or replaces) the decoder of extension type `type`. Meant to be
// called at start-up before any decoding; a replaced decoder stays alive so a
// concurrent lookup never sees a destroyed function.
void RegisterExtension(int8_t type, ExtDecoder decoder);

// The decoder registered for `type`, or nullptr. The pointer stays valid for
// the life of the process.
const ExtDecoder* FindExtension(int8_t type);

}  // namespace gxr::msgpack
