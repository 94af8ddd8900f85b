/*
 * Looks up the configured TLS entry for an address and copies its key, certificate, CA file and
 * cipher list into the database handle's option type.
 */
#include "src/internal/utils/ssl_opts.h"

namespace gxr::utils {

std::optional<internal_korvel::SslOpts> FindKorvelSslOpts(const config::SslOptsSlice& list,
                                                          std::string_view uri) {
  std::optional<config::SslOpts> found = config::Find(list, uri);
  if (!found) return std::nullopt;
  internal_korvel::SslOpts opts;
  opts.KeyFile = found->KeyFile;
  opts.CertFile = found->CertFile;
  opts.CaFile = found->CaFile;
  opts.Ciphers = found->Ciphers;
  return opts;
}

}  // namespace gxr::utils
