/*
 * Turns a destination config section into a factory that makes started klpusher pushers. Each call
 * of the returned lambda checks that routers are configured, then makes a pusher for the given
 * schema. It applies the writer, buffer, credential and SSL settings, connects the pusher to the
 * routers and starts it.
 */
#include "src/internal/destination/pusher_factory.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "src/internal/retry/retry.h"
#include "src/pkg/klpusher/pusher.h"
#include "src/pkg/klpusher/schema/transformer.h"

namespace gxr::destination {

PusherFactory ClusterPusherFactory(config::Destination cfg, FatalHandler fatal) {
  return [cfg = std::move(cfg), fatal = std::move(fatal)](
             const Context& ctx, klpusher::SourceSchema schema) -> Result<std::unique_ptr<klpusher::EventPusher>> {
    if (!cfg.SkeinRouters.has_value() || !cfg.SkeinRouters->Hosts.has_value()) {
      return Error(Code::kInvalidArgument, "skein_routers is not configured");
    }
    std::unique_ptr<klpusher::Pusher> p = klpusher::Pusher::NewPusher(ctx, std::move(schema));
    klpusher::writer::Options writer;
    writer.retry = retry::Options::FromMillis(cfg.StartRetryDelay, cfg.MaxRetryDelay, cfg.RetryAttempts);
    // Zero or negative settings are raised to 1, e.g. CommitGroupSize 0 gives groups of 1;
    // BufferSize is clamped the same way.
    writer.commit_group_size = static_cast<size_t>(std::max<int64_t>(1, cfg.CommitGroupSize));
    p->SetSchemaTransformer(std::make_shared<klpusher::schema::DefaultTransformer>())
        .SetLogger(log::L())
        .SetWriterOptions(std::move(writer))
        .SetBufferSize(static_cast<size_t>(std::max<int64_t>(1, cfg.BufferSize)))
        .SetUser(cfg.SkeinRouters->User)
        .SetPass(cfg.SkeinRouters->Pass)
        .SetSslOpts(cfg.SslOpts);
    // An empty handler is not installed, so the pusher keeps its own fatal behaviour.
    if (fatal) p->SetFatal(fatal);
    GXR_RETURN_IF_ERROR_WRAP(p->ConnectRouters(*cfg.SkeinRouters->Hosts), "klpusher.ConnectRouters");
    if (Status s = p->StartPusher(); !s.ok()) {
      // A pusher whose start failed is stopped before the error is returned.
      p->StopPusher();
      return Error::Wrap("klpusher.StartPusher", s.error());
    }
    return std::unique_ptr<klpusher::EventPusher>(std::move(p));
  };
}

}  // namespace gxr::destination
