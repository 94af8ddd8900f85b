#pragma once
// Handshake request I/O of the dialer, also used by the connection to
// re-register watched keys directly on a new stream before it is published.
//
// Requests are framed with request id 0 and no stream into a throw-away
// buffer, written and flushed; answers are read as one frame and decoded
// whole (header and body). The request id of an answer is not looked at.
//
// Not thread-safe: the caller owns the stream exclusively while it runs
// these (the dial, or the publishing step of a reconnect). They block on the
// stream's I/O, bounded by its deadlines.

#include <memory>
#include <string_view>

#include "base/result.h"
#include "connector/dialer.h"
#include "connector/request.h"
#include "connector/response.h"

namespace gxr::korvel::internal {

// "pack error: ...", "write error: ...", "flush error: ...".
Status WriteRequest(Conn& conn, const Request& req);
// "read error: ...", "decode response header error: ...", "decode response
// body error: ..."; a server error answer is returned as it is (korvel::Error).
Result<std::shared_ptr<Response>> ReadResponse(Conn& conn);
// ID: the server's offer; an empty offer when the server does not know ID
// (error 48).
Result<ProtocolInfo> Identify(Conn& conn);
// AUTH with `method` (chap-sha1, or pap-sha256 only over "ssl").
Status Authenticate(Conn& conn, std::string_view salt, Auth method, const DialOpts& opts);

}  // namespace gxr::korvel::internal
