#pragma once
// Source: one configured source instance of the gateway, and the seams
// through which the gateway reaches source instances.
//
// The gateway is configured with a flat list of instances; it learns which
// replicaset each belongs to by opening a replicaset streamer for it (a
// probe) and keeps them grouped by replicaset UUID (SourcesTable). Streams
// and probes open streamers through a StreamerFactory and read space formats
// through a SpaceFormatReader; the defaults connect to the instance, tests
// pass fakes.
//
// Thread-safety: plain values and stateless functions; the factories must be
// callable from several threads at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "sdk/options.h"
#include "sdk/streamer.h"
#include "src/internal/config/config.h"
#include "src/pkg/klpusher/schema/space.h"

namespace gxr::gateway {

struct Source {
  std::string URI;
  // User and password of the entry, an anonymous replica with one
  // reconnect, and TLS ("ssl") when an ssl_opts entry applies to the URI.
  sdk::Options Options;
};

// The source of one `stream_instances` entry.
Source MakeSource(const config::Korvel& entry, const config::SslOptsSlice& ssl_opts);

// Replicaset UUID -> its sources in configuration order. Replaced whole,
// never changed in place.
using SourcesTable = std::map<std::string, std::vector<Source>>;

// Opens a streamer for one source. The caller owns the result; destroying it
// closes its connections.
using StreamerFactory =
    std::function<Result<std::unique_ptr<sdk::ReplicasetStreamer>>(const Source& source)>;

// Reads the format of the space `name` (id `id`) from `source`.
using SpaceFormatReader = std::function<Result<klpusher::schema::Space>(
    const Source& source, const std::string& name, uint32_t id)>;

// NewReplicasetStreamer for the source's one URI with its options.
Result<std::unique_ptr<sdk::ReplicasetStreamer>> DefaultStreamerFactory(const Source& source);

// Opens a database handle on the source's URI (with its credentials and TLS
// files), reads the space's format over it and closes it.
Result<klpusher::schema::Space> DefaultSpaceFormatReader(const Source& source,
                                                         const std::string& name, uint32_t id);

}  // namespace gxr::gateway
