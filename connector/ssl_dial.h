#pragma once
// The connector's "ssl" transport: a TLS 1.2 client connection, built for
// one dial from SslOpts, used by the dialer like a plain socket.
//
// Every dial makes a fresh context (nothing is cached, so replaced files
// take effect at the next connect): TLS 1.2 only; the certificate file's
// first PEM block as own certificate and the further blocks as its chain, in
// file order; the private key; the CA file as trust, or the TLS library's
// default trust locations when none is given; the peer's chain always
// verified and its host name always checked; the cipher list when given (a
// list with a name the library does not know fails the dial).
//
// The raw socket comes from DialSocket; the TLS connection owns it from then
// on. The connect timeout bounds the connect and the TLS handshake; `ctx`
// ending interrupts either.
//
// Thread-safety: every function may run on many threads at once. The
// returned NetConn allows one reader and one writer at a time, plus Close
// from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "connector/dialer.h"
#include "connector/net_conn.h"
#include "tls/ctx.h"

namespace gxr::korvel {

Result<std::unique_ptr<NetConn>> SslDialTimeout(const Context& ctx, std::string_view network,
                                                std::string_view address, Duration timeout,
                                                const SslOpts& opts);

// The context of one dial (see above).
Result<std::shared_ptr<tls::Ctx>> SslCreateContext(const SslOpts& opts);
// The three file steps of the context (also used by the configuration
// check, so that a file the dial would refuse is refused at start). Every
// error names the file: "open <path>: ..." when it cannot be read, else
// "certificate file <path>: ...", "key file <path>: ...", "CA file
// <path>: ..." around the TLS library's error.
//
// Own certificate and chain from a PEM file; "No PEM certificate found in
// <path>" when the file holds no PEM block.
Status SslLoadCert(tls::Ctx& ctx, const std::string& path);
// Private key from a PEM file (an encrypted key is refused).
Status SslLoadKey(tls::Ctx& ctx, const std::string& path);
// Trusted certificates from a PEM file (a file only, no directory); a file
// without any certificate is refused.
Status SslLoadCa(tls::Ctx& ctx, const std::string& path);

}  // namespace gxr::korvel
