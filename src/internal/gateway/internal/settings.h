#pragma once
// Helpers private to the gateway service.

#include "base/context.h"
#include "base/error.h"
#include "src/internal/config/config.h"
#include "src/internal/retry/retry.h"

namespace gxr::gateway::internal {

// The refusal of a streaming request that names no replicaset.
inline constexpr char kNoReceivers[] = "the request names no receiver: a streaming call needs at least one";

// The `gateway` section of the current configuration (an empty one when the
// configuration has none), read whole at this moment.
config::Gateway Settings();

// The retry rule of the streams with the section's settings.
retry::Options RetryOptions(const config::Gateway& cfg);

// The error of an ended context (ContextCanceled() if it reports none).
Error ContextError(const Context& ctx);

}  // namespace gxr::gateway::internal
