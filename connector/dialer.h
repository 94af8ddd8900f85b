#pragma once
// Dialer: turns an address and DialOpts into one established, authenticated
// stream to a database server.
//
// KlDialer::Dial picks the transport (TCP, Unix-domain socket or "ssl"),
// connects with DialOpts::DialTimeout, wraps the stream in per-call I/O
// deadlines (IoTimeout) and 128 KiB read and write buffers, reads the
// 128-byte greeting, negotiates with an ID request, checks the server against
// RequiredProtocol and authenticates (chap-sha1, or pap-sha256 over "ssl"
// only). The whole handshake (greeting, ID, AUTH) also runs under one
// deadline of DialTimeout from the start of the dial, so a server that
// accepts and stays silent fails the dial even without an IoTimeout.
//
// Errors: each failed step is wrapped with its text ("failed to dial",
// "failed to read greeting", "failed to identify", "invalid server protocol",
// "failed to authenticate"); the cause stays reachable, so a server error
// (korvel::Error with its number) can be found with gxr::Error::As. No error
// text ever contains the password.
//
// The "ssl" transport: when the TLS transport's header connector/ssl_dial.h
// is part of the tree, the dialer calls, in namespace gxr::korvel,
//   gxr::Result<std::unique_ptr<NetConn>> SslDialTimeout(
//       const gxr::Context& ctx, std::string_view network,
//       std::string_view address, gxr::Duration timeout, const SslOpts& opts);
// which must open the TLS stream (using DialSocket of net_conn.h for the raw
// socket) and return it as a NetConn with independent read and write
// deadlines. Without that header "ssl" fails with "ssl transport is not
// available".
//
// Ownership: a Dial result (Conn) owns its stream and closes it on Close and
// on destruction. Thread-safety: Dial may run on many threads at once (the
// dialer keeps no state). A Conn is for one reading thread and one writing
// thread at a time; Close may be called from any thread and wakes both.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "connector/constants.h"
#include "connector/frame.h"
#include "connector/net_conn.h"

namespace gxr::korvel {

// Durations inside the connector: signed 64-bit nanoseconds, 0 = not set.
using Nanos = int64_t;
inline Duration ToDuration(Nanos n) { return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(n)); }

// TLS files and ciphers; an empty text means the item is not set.
struct SslOpts {
  std::string KeyFile;
  std::string CertFile;
  std::string CaFile;
  std::string Ciphers;
};

struct DialOpts {
  Nanos DialTimeout = 0;            // connect timeout; also bounds the handshake
  Nanos IoTimeout = 0;              // deadline before every read and write; <= 0: none
  std::string Transport;            // "" (TCP or Unix socket) or "ssl"
  SslOpts Ssl;
  ProtocolInfo RequiredProtocol;    // minimum version and features; Auth not checked
  ::gxr::korvel::Auth Auth = ::gxr::korvel::Auth::kAuto;  // kAuto: the server's ID answer decides
  std::string User;                 // empty: no authentication at all
  std::string Password;
};

// The server's greeting: its first 64 bytes, kept verbatim.
struct Greeting {
  std::string Version;
};

// An established stream. As a ByteReader it feeds `read` (frame.h).
class Conn : public ByteReader {
 public:
  virtual ~Conn() = default;
  // Shuts the stream down (waking blocked reads and writes); nothing is
  // flushed. Idempotent.
  virtual Status Close() = 0;
  // Writes the buffered bytes out. Writing thread only.
  virtual Status Flush() = 0;
  virtual ::gxr::korvel::Greeting Greeting() const = 0;
  virtual std::string LocalAddr() const = 0;
  virtual ::gxr::korvel::ProtocolInfo ProtocolInfo() const = 0;
  // Reads up to `n` bytes (at least one) through the read buffer. Reading
  // thread only.
  Result<size_t> Read(char* buf, size_t n) override = 0;
  // The bytes already read from the stream and not yet taken by Read: the
  // next Read of at most that many bytes does not touch the stream. Reading
  // thread only. Streams without a read buffer keep the default (none).
  virtual std::string_view Buffered() const { return {}; }
  virtual std::string RemoteAddr() const = 0;
  // Buffers `bytes` (writing out full buffers). Writing thread only. Fails
  // with "wrong length written" when fewer bytes were taken without an error.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens one stream. `ctx` interrupts the dial when it ends (the
  // connection's Close cancels it); it does not limit the stream afterwards.
  virtual Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view address,
                                             const DialOpts& opts) = 0;
};

// The default dialer. Stateless.
class KlDialer final : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view address,
                                     const DialOpts& opts) override;
};

// KlDialer with a connect timeout of its own in place of the DialTimeout a
// caller passes: a connection derives that one from its reconnect interval
// (500 ms without reconnects, half the interval, at most 5 s), which is no
// measure of how long a server may take to accept and log a client in. The
// timeout bounds the connect and the handshake as DialTimeout does.
// Immutable.
class TimeoutDialer final : public Dialer {
 public:
  explicit TimeoutDialer(Nanos timeout) : timeout_(timeout) {}
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view address,
                                     const DialOpts& opts) override;
  Nanos timeout() const { return timeout_; }

 private:
  const Nanos timeout_;
};

// Size of the read and write buffers of a dialed stream.
inline constexpr size_t kDialBufferSize = 128 * 1024;

// ---- Handshake steps, exposed for tests and the replication client ----------

struct NetworkAddress {
  std::string network;  // "tcp" or "unix"
  std::string address;
};
// "./x" and "/x" -> unix; "unix://", "unix:", "unix/:" -> unix with the rest;
// "tcp://", "tcp:" -> tcp with the rest; anything else -> tcp as given.
NetworkAddress ParseAddress(std::string_view address);

// The version text and the salt text (bytes 64..107) of a 128-byte greeting
// read from `conn`.
struct GreetingParts {
  std::string version;
  std::string salt;
};
Result<GreetingParts> ReadGreeting(Conn& conn);

// chap-sha1 scramble: SHA-1(password) XOR SHA-1(salt[0..20) + SHA-1(SHA-1(password))).
// Fails with "scrambling failure: ..." when the salt text (trailing blanks
// ignored) is not Base64 or decodes to fewer than 20 bytes.
Result<std::string> Scramble(std::string_view salt_text, std::string_view password);

// "protocol version %d is not supported", "protocol feature %s is not
// supported", "protocol features %s are not supported".
Status CheckProtocolInfo(const ProtocolInfo& required, const ProtocolInfo& server);

}  // namespace gxr::korvel
