#pragma once
// TLS options of a database handle, picked from the configured list.
//
// The configuration's `ssl_opts` list pairs an address pattern with TLS
// files; the entry that applies to an address is the last one in file order
// whose pattern is empty or matches it. FindKorvelSslOpts turns that entry
// into the options a database handle (internal/korvel/korvel.h) dials with.
//
// Thread-safety: stateless; may be called from any thread.

#include <optional>
#include <string_view>

#include "src/internal/config/config.h"
#include "src/internal/korvel/ssl_opts.h"

namespace gxr::utils {

// The TLS options for `uri`: the key, certificate and CA files and the cipher
// list of the entry that applies (see config::Find); nullopt when no entry
// applies, which means a plain connection.
std::optional<internal_korvel::SslOpts> FindKorvelSslOpts(const config::SslOptsSlice& list,
                                                          std::string_view uri);

}  // namespace gxr::utils
