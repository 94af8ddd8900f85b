#pragma once
// TLS options of a database handle (korvel.h): key, certificate and CA files
// and the cipher list; an empty text means the item is not used. The same
// record the connector's "ssl" transport dials with, so a handle passes it on
// unchanged.

#include "connector/dialer.h"

namespace gxr::internal_korvel {

using SslOpts = ::gxr::korvel::SslOpts;

}  // namespace gxr::internal_korvel
