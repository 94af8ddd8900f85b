/*
 * Implements the dialing path: DialTransport opens a raw NetConn by network and transport, and
 * KlDialer::Dial wraps it in a buffered KvlConn and drives the handshake steps in a fixed order:
 * greeting, identify, protocol check, then authentication only when a user is set. TimeoutDialer
 * replaces the caller's connect timeout with its own before handing off to KlDialer. Inside
 * KvlConn the reader state and the writer state are kept apart, and SetDeadline combines the
 * per-call IoTimeout with the absolute handshake deadline, taking whichever comes first. The
 * handshake deadline is cleared once the dial succeeds; otherwise every read and write after that
 * instant would fail. Scramble and Base64DecodeStrict turn the greeting's salt text and the
 * password into the chap-sha1 answer.
 */
#include "connector/dialer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "connector/internal/handshake.h"

#if __has_include("connector/ssl_dial.h")
#include "connector/ssl_dial.h"
// Defined only when the TLS header exists; DialTransport tests it to decide whether "ssl" can be
// dialed at all.
#define GXR_KORVEL_HAVE_SSL_DIAL 1
#endif

namespace gxr::korvel {
namespace {

// The stream made by KlDialer: a NetConn under per-call deadlines and
// 128 KiB read and write buffers. During the handshake every read and write
// also honours one absolute deadline (the connect timeout measured from the
// start of the dial).
class KvlConn final : public Conn {
 public:
  KvlConn(std::unique_ptr<NetConn> net, Nanos io_timeout)
      : net_(std::move(net)), io_timeout_(io_timeout), rbuf_(kDialBufferSize, '\0') {
    wbuf_.reserve(kDialBufferSize);
  }
  // The result of closing is ignored here, as a destructor cannot report it.
  ~KvlConn() override { (void)net_->Close(); }

  Status Close() override { return net_->Close(); }

  Status Flush() override {
    if (wbuf_.empty()) return OkStatus();
    // The buffer is cleared even when the write fails, so bytes from a failed flush are dropped,
    // not retried.
    SetDeadline(/*read=*/false);
    Status st = net_->Write(wbuf_.data(), wbuf_.size());
    wbuf_.clear();
    return st;
  }

  ::gxr::korvel::Greeting Greeting() const override { return greeting_; }
  std::string LocalAddr() const override { return net_->LocalAddr(); }
  ::gxr::korvel::ProtocolInfo ProtocolInfo() const override { return info_; }
  std::string RemoteAddr() const override { return net_->RemoteAddr(); }

  // The unread span rpos_..rend_ of the read buffer; it is empty once Read has drained it.
  std::string_view Buffered() const override { return {rbuf_.data() + rpos_, rend_ - rpos_}; }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    // The stream is touched only when the buffer is drained. Otherwise Read returns what is
    // buffered, even if that is less than n: with 10 bytes buffered and n = 100, it returns 10
    // without reading.
    if (rpos_ == rend_) {
      // Large reads bypass the buffer, as there is nothing to gain from a copy.
      if (n >= rbuf_.size()) {
        SetDeadline(/*read=*/true);
        return net_->Read(buf, n);
      }
      SetDeadline(/*read=*/true);
      // On error rpos_ and rend_ stay equal, so the next call tries to refill again.
      GXR_ASSIGN_OR_RETURN(size_t got, net_->Read(rbuf_.data(), rbuf_.size()));
      rpos_ = 0;
      rend_ = got;
    }
    const size_t take = std::min(n, rend_ - rpos_);
    std::memcpy(buf, rbuf_.data() + rpos_, take);
    rpos_ += take;
    return take;
  }

  Result<size_t> Write(std::string_view bytes) override {
    const size_t total = bytes.size();
    while (!bytes.empty()) {
      // The min keeps the subtraction from going below zero.
      const size_t room = kDialBufferSize - std::min(kDialBufferSize, wbuf_.size());
      // A full buffer is flushed, and the loop then recomputes room from the emptied buffer.
      if (room == 0) {
        GXR_RETURN_IF_ERROR(Flush());
        continue;
      }
      // Example with 1 KiB already buffered and a 200 KiB write: 127 KiB fill the buffer, the next
      // pass flushes it, and the remaining 73 KiB is smaller than the buffer, so it is buffered,
      // not written. Only a write of at least 128 KiB that finds the buffer empty skips it.
      if (wbuf_.empty() && bytes.size() >= kDialBufferSize) {
        // A large write with an empty buffer goes straight to the stream.
        SetDeadline(/*read=*/false);
        GXR_RETURN_IF_ERROR(net_->Write(bytes.data(), bytes.size()));
        return total;
      }
      const size_t take = std::min(room, bytes.size());
      wbuf_.append(bytes.data(), take);
      bytes.remove_prefix(take);
    }
    // The full length is reported even though bytes may still sit in wbuf_; they reach the stream
    // only through Flush or a later overflow.
    return total;
  }

  // Setters used by KlDialer::Dial while it builds the connection.
  void set_handshake_deadline(std::optional<TimePoint> d) { handshake_deadline_ = d; }
  void set_greeting(::gxr::korvel::Greeting g) { greeting_ = std::move(g); }
  void set_protocol_info(::gxr::korvel::ProtocolInfo p) { info_ = std::move(p); }

 private:
  // DeadlineIO: the deadline is set before every read and every write; the
  // result of setting it is ignored.
  void SetDeadline(bool read) {
    std::optional<TimePoint> d;
    if (io_timeout_ > 0) d = Clock::now() + ToDuration(io_timeout_);
    // The earlier deadline wins. With IoTimeout 2 s and a handshake deadline 500 ms from now, the
    // socket gets the 500 ms deadline.
    if (handshake_deadline_ && (!d || *handshake_deadline_ < *d)) d = handshake_deadline_;
    if (!d) {
      // Without any deadline the socket still needs the "none" setting once
      // (a previous handshake deadline must not linger).
      if (read) {
        // The flags make the "none" setting go to the socket only after a real deadline was set on
        // that side, not on every call.
        if (read_deadline_set_) net_->SetReadDeadline(std::nullopt);
        read_deadline_set_ = false;
      } else {
        if (write_deadline_set_) net_->SetWriteDeadline(std::nullopt);
        write_deadline_set_ = false;
      }
      return;
    }
    if (read) {
      net_->SetReadDeadline(d);
      read_deadline_set_ = true;
    } else {
      net_->SetWriteDeadline(d);
      write_deadline_set_ = true;
    }
  }

  std::unique_ptr<NetConn> net_;
  const Nanos io_timeout_;
  std::optional<TimePoint> handshake_deadline_;  // set only while dialing
  ::gxr::korvel::Greeting greeting_;
  ::gxr::korvel::ProtocolInfo info_;
  // Reader side (reading thread only).
  std::string rbuf_;
  // Keeps rpos_ <= rend_ <= rbuf_.size().
  size_t rpos_ = 0;
  size_t rend_ = 0;
  bool read_deadline_set_ = false;
  // Writer side (writing thread only).
  std::string wbuf_;
  bool write_deadline_set_ = false;
};

// substr clamps to the string's length, so an s shorter than p simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Accepts only the standard alphabet, with no whitespace, a length that is a multiple of 4, and
// '=' allowed only in the last two places. Empty input decodes to an empty string.
Result<std::string> Base64DecodeStrict(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return gxr::Error(Code::kInvalidArgument, "illegal base64 data: bad length");
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return gxr::Error(Code::kInvalidArgument, "illegal base64 data");
  }
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  // pad counts up to two trailing '=' characters. It also counts an '=' in the next-to-last place
  // alone, which the check below then rejects as misplaced.
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  // Any '=' before the padding fails, for example "ab=c" or "a===".
  if (std::find(text.begin(), text.end() - static_cast<std::ptrdiff_t>(pad), '=') !=
      text.end() - static_cast<std::ptrdiff_t>(pad)) {
    return gxr::Error(Code::kInvalidArgument, "illegal base64 data: misplaced padding");
  }
  std::string out(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included, so n counts the pad
  // bytes too. A last group ending in "==" gives n = 3 with pad = 2, which leaves one real byte
  // after the resize.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return gxr::Error(Code::kInvalidArgument, "illegal base64 data");
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Returns the raw binary digest, not hex text, sized by the length EVP reports.
std::string Sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<std::unique_ptr<NetConn>> DialTransport(const Context& ctx, std::string_view address,
                                               const DialOpts& opts) {
  const NetworkAddress na = ParseAddress(address);
  // A DialTimeout of 0 or less is passed on as a zero duration.
  const Duration timeout = opts.DialTimeout > 0 ? ToDuration(opts.DialTimeout) : Duration::zero();
  // An empty Transport dials a plain socket on the parsed network. "ssl" works only when the TLS
  // dial is compiled in, and any other text fails as an invalid argument.
  if (opts.Transport.empty()) return DialSocket(ctx, na.network, na.address, timeout);
  if (opts.Transport == "ssl") {
#ifdef GXR_KORVEL_HAVE_SSL_DIAL
    return SslDialTimeout(ctx, na.network, na.address, timeout, opts.Ssl);
#else
    return gxr::Error(Code::kUnimplemented, "ssl transport is not available");
#endif
  }
  return gxr::Error(Code::kInvalidArgument, "unsupported transport type: " + opts.Transport);
}

}  // namespace

NetworkAddress ParseAddress(std::string_view address) {
  // Leading '.' or '/' marks a filesystem path, so the whole text becomes the unix address.
  if (!address.empty() && (address[0] == '.' || address[0] == '/')) return {"unix", std::string(address)};
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"unix://", "unix"}, {"unix:", "unix"}, {"unix/:", "unix"}, {"tcp://", "tcp"}, {"tcp:", "tcp"}};
  for (const auto& [prefix, network] : kPrefixes) {
    if (StartsWith(address, prefix)) return {std::string(network), std::string(address.substr(prefix.size()))};
  }
  // For example, "localhost:3301" is dialed over tcp exactly as given.
  return {"tcp", std::string(address)};
}

Result<GreetingParts> ReadGreeting(Conn& conn) {
  std::string g(kGreetingSize, '\0');
  // ReadFull takes exactly kGreetingSize bytes, so a short greeting fails this step. The parts are
  // cut at fixed offsets.
  GXR_RETURN_IF_ERROR(ReadFull(conn, g.data(), g.size()));
  return GreetingParts{g.substr(kGreetingVersionOffset, kGreetingVersionSize),
                       g.substr(kGreetingSaltOffset, kGreetingSaltSize)};
}

Result<std::string> Scramble(std::string_view salt_text, std::string_view password) {
  // A salt shorter than its field is padded with blanks (and the line end);
  // they are not part of the Base64 text.
  while (!salt_text.empty() && (salt_text.back() == ' ' || salt_text.back() == '\n' ||
                                salt_text.back() == '\r' || salt_text.back() == '\0')) {
    salt_text.remove_suffix(1);
  }
  auto decoded = Base64DecodeStrict(salt_text);
  if (!decoded.ok()) return gxr::Error::Wrap("scrambling failure", decoded.error());
  const std::string& salt = *decoded;
  if (salt.size() < kScrambleSaltSize) {
    // A short salt would make the hash read past its end.
    return gxr::Error::Wrap("scrambling failure",
                            gxr::Error(Code::kInvalidArgument, "salt is too short: " + std::to_string(salt.size()) +
                                                                   " bytes, need " + std::to_string(kScrambleSaltSize)));
  }
  const std::string h1 = Sha1(password);
  const std::string h2 = Sha1(h1);
  // Only the first kScrambleSaltSize bytes of the decoded salt are hashed, even when the decoded
  // salt is longer.
  const std::string h3 = Sha1(salt.substr(0, kScrambleSaltSize) + h2);
  std::string out(kScrambleSaltSize, '\0');
  // The answer has kScrambleSaltSize bytes, each h1[i] XOR h3[i].
  for (size_t i = 0; i < kScrambleSaltSize; ++i) out[i] = static_cast<char>(h1[i] ^ h3[i]);
  return out;
}

Status CheckProtocolInfo(const ProtocolInfo& required, const ProtocolInfo& server) {
  // The version is checked first, so a server with too low a version reports only that, never its
  // missing features.
  if (server.version < required.version) {
    return gxr::Error(Code::kFailedPrecondition,
                      "protocol version " + std::to_string(required.version) + " is not supported");
  }
  std::vector<std::string> missing;
  // Features are reported in the order of required.features. Auth is not compared.
  for (ProtocolFeature f : required.features) {
    if (std::find(server.features.begin(), server.features.end(), f) == server.features.end()) {
      missing.push_back(ToString(f));
    }
  }
  if (missing.empty()) return OkStatus();
  if (missing.size() == 1) {
    return gxr::Error(Code::kFailedPrecondition, "protocol feature " + missing[0] + " is not supported");
  }
  std::string joined;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += missing[i];
  }
  return gxr::Error(Code::kFailedPrecondition, "protocol features " + joined + " are not supported");
}

Result<std::unique_ptr<Conn>> KlDialer::Dial(const Context& ctx, std::string_view address,
                                             const DialOpts& opts) {
  // The start is taken before connecting, so the handshake deadline includes connect time. With
  // DialTimeout 1 s and a 300 ms connect, the handshake gets the remaining 700 ms.
  const TimePoint start = Clock::now();
  auto net = DialTransport(ctx, address, opts);
  if (!net.ok()) return gxr::Error::Wrap("failed to dial", net.error());

  auto conn = std::make_unique<KvlConn>(std::move(*net), opts.IoTimeout);
  // The handshake runs under the connect timeout even when IoTimeout is 0,
  // so a silent server fails the dial instead of hanging it.
  if (opts.DialTimeout > 0) conn->set_handshake_deadline(start + ToDuration(opts.DialTimeout));
  // Close() of the owner cancels ctx: wake a handshake read that waits.
  auto cancel = ctx.OnCancel([c = conn.get()] { (void)c->Close(); });

  auto greeting = ReadGreeting(*conn);
  if (!greeting.ok()) return gxr::Error::Wrap("failed to read greeting", greeting.error());
  // Only the version text is kept on the connection; the salt is used once, for authentication.
  conn->set_greeting({greeting->version});

  auto server = internal::Identify(*conn);
  if (!server.ok()) return gxr::Error::Wrap("failed to identify", server.error());

  if (Status st = CheckProtocolInfo(opts.RequiredProtocol, *server); !st.ok()) {
    return gxr::Error::Wrap("invalid server protocol", st.error());
  }
  conn->set_protocol_info(*server);

  if (!opts.User.empty()) {
    Auth method = opts.Auth;
    // kAuto takes the method the server named in its ID answer, and falls back to chap-sha1 when
    // the server named none.
    if (method == Auth::kAuto) method = server->auth != Auth::kAuto ? server->auth : Auth::kChapSha1;
    if (Status st = internal::Authenticate(*conn, greeting->salt, method, opts); !st.ok()) {
      return gxr::Error::Wrap("failed to authenticate", st.error());
    }
  }
  // The callback is removed before the connection is returned, so a later end of ctx does not
  // close it.
  cancel.reset();
  // ctx may have ended during the handshake, and its callback may already have closed the stream;
  // the dial then fails rather than return that connection.
  if (ctx.Done()) return gxr::Error::Wrap("failed to dial", ctx.Err().error());
  // Clearing the deadline leaves only IoTimeout to govern later reads and writes.
  conn->set_handshake_deadline(std::nullopt);
  return std::unique_ptr<Conn>(std::move(conn));
}

Result<std::unique_ptr<Conn>> TimeoutDialer::Dial(const Context& ctx, std::string_view address,
                                                  const DialOpts& opts) {
  DialOpts timed = opts;
  // The caller's DialTimeout is always overwritten, even when timeout_ is 0.
  timed.DialTimeout = timeout_;
  return KlDialer().Dial(ctx, address, timed);
}

}  // namespace gxr::korvel
