// Sources, the sources table and the two unary calls.
#include <fmt/format.h>

#include <algorithm>

#include "log/logger.h"
#include "src/internal/gateway/gateway.h"
#include "src/internal/gateway/internal/settings.h"
#include "src/internal/korvel/korvel.h"
#include "src/internal/utils/event_conversion.h"
#include "src/internal/utils/ssl_opts.h"

namespace gxr::gateway {

// Copies the entry's URI and credentials; the TLS fields are set only when FindKorvelSslOpts finds
// an entry for this URI.
Source MakeSource(const config::Korvel& entry, const config::SslOptsSlice& ssl_opts) {
  Source s;
  s.URI = entry.Uri;
  s.Options.User = entry.User;
  s.Options.Password = entry.Password;
  s.Options.Anonymous = true;
  s.Options.ReconnectAttempts = 1;
  if (auto ssl = utils::FindKorvelSslOpts(ssl_opts, entry.Uri)) {
    s.Options.Transport = "ssl";
    s.Options.SslKeyFile = ssl->KeyFile;
    s.Options.SslCertFile = ssl->CertFile;
    s.Options.SslCaFile = ssl->CaFile;
    s.Options.SslCiphers = ssl->Ciphers;
  }
  return s;
}

Result<std::unique_ptr<sdk::ReplicasetStreamer>> DefaultStreamerFactory(const Source& source) {
  // The streamer gets a list holding just this source's URI.
  auto s = sdk::ReplicasetCDC::NewReplicasetStreamer({source.URI}, source.Options);
  if (!s.ok()) return s.error();
  return std::unique_ptr<sdk::ReplicasetStreamer>(std::move(s).value());
}

Result<klpusher::schema::Space> DefaultSpaceFormatReader(const Source& source, const std::string& name,
                                                         uint32_t id) {
  // TLS settings are rebuilt from the source's options only when MakeSource chose the ssl
  // transport; otherwise the handle connects without them.
  std::optional<internal_korvel::SslOpts> ssl;
  if (source.Options.Transport == "ssl") {
    ssl.emplace();
    ssl->KeyFile = source.Options.SslKeyFile;
    ssl->CertFile = source.Options.SslCertFile;
    ssl->CaFile = source.Options.SslCaFile;
    ssl->Ciphers = source.Options.SslCiphers;
  }
  internal_korvel::Korvel handle(source.URI, source.Options.User, source.Options.Password, ssl);
  GXR_RETURN_IF_ERROR(handle.Connect());
  // The format is read before the handle is closed, and the close's own error is ignored, so only
  // this read decides the result.
  auto space = klpusher::schema::NewSpace(name, id, {klpusher::schema::FetchFields(handle.Conn())});
  (void)handle.Close();
  return space;
}

// Rebuilds the table from scratch by probing each configured instance in order. An instance whose
// probe fails is listed as unreached and its error is joined into one kUnavailable error. The new
// table, holding only the instances that answered, still replaces the old one.
Status Gateway::updateSources(const Context& ctx) {
  log::L().Debug("updateSources start");
  struct Done {
    ~Done() { log::L().Debug("updateSources done"); }
  } done;
  const config::Gateway cfg = internal::Settings();
  auto table = std::make_shared<SourcesTable>();
  std::vector<std::string> errors;
  std::vector<std::string> unreached;
  std::map<std::string, std::string> reached;  // URI -> replicaset
  if (cfg.StreamInstances) {
    for (const config::Korvel& entry : *cfg.StreamInstances) {
      // Cancellation returns before anything is installed, so the previous table and lists stay as
      // they were.
      if (ctx.Done()) return internal::ContextError(ctx);
      Source source = MakeSource(entry, cfg.SslOpts);
      auto probe = deps_.streamer_factory(source);
      if (!probe.ok()) {
        log::L().Warn("VEVUVI.NewReplicasetStreamer", log::Err(probe.error()));
        errors.push_back(probe.error().ToString());
        unreached.push_back(source.URI);
        continue;
      }
      // The probe only tells the replicaset; it is closed at once.
      const std::string uuid = (*probe)->GetReplicasetUUID();
      // Several URIs that report the same UUID share one table entry, in configuration order.
      reached[source.URI] = uuid;
      (*table)[uuid].push_back(std::move(source));
    }
  }
  {
    std::lock_guard lock(sources_mu_);
    sources_ = std::move(table);
    unreached_ = std::move(unreached);
    // replicaset_of_ is merged, not replaced: a URI keeps the replicaset it last reported even
    // while it is unreached, which InstancesOf relies on.
    for (auto& [uri, uuid] : reached) replicaset_of_[uri] = std::move(uuid);
  }
  if (!errors.empty()) {
    return Error(Code::kUnavailable, fmt::format("updateSources: [{}]", fmt::join(errors, " ")));
  }
  return OkStatus();
}

// Callers get a shared pointer that keeps the table alive across a later replacement; before the
// first update they get one shared empty table.
std::shared_ptr<const SourcesTable> Gateway::Sources() const {
  std::lock_guard lock(sources_mu_);
  if (sources_) return sources_;
  static const std::shared_ptr<const SourcesTable> kEmpty = std::make_shared<const SourcesTable>();
  return kEmpty;
}

// Returns the reached sources of `uuid` and the unreached URIs that last reported `uuid` or were
// never reached. A URI never reached is therefore listed under every UUID asked for.
std::pair<std::vector<Source>, std::vector<std::string>> Gateway::InstancesOf(const std::string& uuid) const {
  std::lock_guard lock(sources_mu_);
  std::pair<std::vector<Source>, std::vector<std::string>> out;
  if (sources_) {
    if (auto found = sources_->find(uuid); found != sources_->end()) out.first = found->second;
  }
  for (const std::string& uri : unreached_) {
    auto seen = replicaset_of_.find(uri);
    if (seen == replicaset_of_.end() || seen->second == uuid) out.second.push_back(uri);
  }
  return out;
}

ReplicasetResponse Gateway::Replicasets(const Context& call) {
  log::L().Debug("GetReplicasets start");
  // A failed update is only logged: the reply still lists the replicasets the reachable instances
  // reported.
  if (Status s = updateSources(call); !s.ok()) log::L().Warn("updateSources", log::Err(s.error()));
  ReplicasetResponse resp;
  // The table is held for the loop: a call running at the same time may
  // replace it, and a range over *Sources() would keep no reference to it.
  const std::shared_ptr<const SourcesTable> table = Sources();
  for (const auto& [uuid, sources] : *table) resp.add_replicasetuuids(uuid);
  log::L().Debug("GetReplicasets done");
  return resp;
}

// Builds one wire space per replicated space name across all sources. A source whose streamer
// cannot be opened is skipped, but a failed format read fails the whole call.
Result<SpacesResponse> Gateway::Schema(const Context& call) {
  log::L().Debug("GetSchema start");
  struct Done {
    ~Done() { log::L().Debug("GetSchema done"); }
  } done;
  if (Status s = updateSources(call); !s.ok()) log::L().Warn("updateSources", log::Err(s.error()));
  // Keyed by name, so the reply lists the spaces in name order.
  std::map<std::string, ::gxr::Space> kept;
  const std::shared_ptr<const SourcesTable> table = Sources();  // held: see Replicasets
  for (const auto& [uuid, sources] : *table) {
    for (const Source& source : sources) {
      if (call.Done()) return internal::ContextError(call);
      sdk::Schema schema;
      {
        auto streamer = deps_.streamer_factory(source);
        if (!streamer.ok()) {
          log::L().Warn("VEVUVI.NewReplicasetStreamer", log::Err(streamer.error()));
          continue;
        }
        schema = (*streamer)->GetSchema();
      }  // the streamer is closed here, before the formats are read
      for (const auto& [name, space] : schema.Spaces) {
        // The first source that has a space of this name wins.
        if (!utils::IsReplicatedSpace(space.ID, name) || kept.contains(name)) continue;
        auto format = deps_.space_format_reader(source, name, space.ID);
        if (!format.ok()) return format.error();
        ::gxr::Space wire;
        wire.set_name(name);
        wire.set_id(space.ID);
        std::vector<klpusher::schema::Field> fields;
        if (format->Fields) {
          for (const auto& [field_name, field] : *format->Fields) fields.push_back(field);
        }
        // The fields come out of a map by key, so they are sorted by Index to go out in tuple
        // order: indexes 2, 0, 1 become 0, 1, 2.
        std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
        for (const auto& f : fields) {
          ::gxr::Field* wf = wire.add_fields();
          wf->set_name(f.Name);
          wf->set_typekl(f.Type);
          wf->set_isnullable(f.IsNullable);
          wf->set_index(static_cast<uint32_t>(f.Index));
        }
        kept.emplace(name, std::move(wire));
      }
    }
  }
  SpacesResponse resp;
  for (auto& [name, space] : kept) *resp.add_spaces() = std::move(space);
  return resp;
}

}  // namespace gxr::gateway
