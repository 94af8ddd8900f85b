#pragma once
// The client's pusher factory over the destination cluster: a klpusher
// Pusher with the section's settings, connected to its routers and started.
//
// Thread-safety: the factory may be called from any thread; each call makes
// an independent pusher.

#include "src/internal/config/config.h"
#include "src/internal/destination/client.h"

namespace gxr::destination {

// Errors of a made pusher: "skein_routers is not configured",
// "klpusher.ConnectRouters: ...", "klpusher.StartPusher: ..." (a pusher
// whose start failed is stopped before the error is returned). `fatal` ends
// the program on the pusher's unrecoverable failures.
PusherFactory ClusterPusherFactory(config::Destination cfg, FatalHandler fatal = nullptr);

}  // namespace gxr::destination
