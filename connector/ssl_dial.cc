#include "connector/ssl_dial.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tls/conn.h"
#include "tls/errors.h"
#include "tls/library.h"
#include "tls/socket.h"

namespace gxr::korvel {
namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return ErrnoError("open " + path, errno != 0 ? errno : ENOENT);
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return ErrnoError("read " + path, errno != 0 ? errno : EIO);
  return ss.str();
}

// The dialer's socket as the TLS connection's raw stream. Its deadlines
// count for calls that start after they are set (see NetConn); the TLS
// connection relies on nothing more: its Close sets the deadline of its own
// write and wakes other threads by closing the socket.
class RawStream final : public tls::StreamConn {
 public:
  // Shared with the dial's cancel callback, which may close it meanwhile.
  explicit RawStream(std::shared_ptr<NetConn> raw) : raw_(std::move(raw)) {}

  tls::IoResult Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    Result<size_t> r = raw_->Read(buf.data(), buf.size());
    if (r.ok()) return {*r, OkStatus()};
    // The TLS layer recognises the end of stream by identity.
    if (r.error().SameAs(EofError())) return {0, tls::EofError()};
    return {0, r.error()};
  }
  tls::IoResult Write(std::string_view data) override {
    Status s = raw_->Write(data.data(), data.size());
    return {s.ok() ? data.size() : 0, s};
  }
  Status Close() override { return raw_->Close(); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  Status SetDeadline(std::optional<TimePoint> t) override {
    raw_->SetReadDeadline(t);
    raw_->SetWriteDeadline(t);
    return OkStatus();
  }
  Status SetReadDeadline(std::optional<TimePoint> t) override {
    raw_->SetReadDeadline(t);
    return OkStatus();
  }
  Status SetWriteDeadline(std::optional<TimePoint> t) override {
    raw_->SetWriteDeadline(t);
    return OkStatus();
  }

 private:
  std::shared_ptr<NetConn> raw_;
};

// The TLS connection as the dialer's stream.
class TlsNetConn final : public NetConn {
 public:
  explicit TlsNetConn(std::unique_ptr<tls::Conn> conn) : conn_(std::move(conn)) {}
  ~TlsNetConn() override { (void)conn_->Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    tls::IoResult r = conn_->Read(std::span<char>(buf, n));
    if (r.ok()) return r.n;
    if (r.status.error().SameAs(tls::EofError())) return EofError();
    return r.status.error();
  }
  Status Write(const char* buf, size_t n) override {
    tls::IoResult r = conn_->Write(std::string_view(buf, n));
    if (r.ok()) return OkStatus();
    if (r.status.error().SameAs(tls::ConnectionClosedError())) return ClosedConnError();
    return r.status;
  }
  Status Close() override { return conn_->Close(); }
  void SetReadDeadline(std::optional<TimePoint> d) override { (void)conn_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<TimePoint> d) override { (void)conn_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  std::unique_ptr<tls::Conn> conn_;
};

}  // namespace

namespace {

// The certificate and chain of `blocks` set on `ctx`.
Status UseCertificates(tls::Ctx& ctx, const std::vector<std::string_view>& blocks) {
  GXR_ASSIGN_OR_RETURN(tls::Certificate cert, tls::LoadCertificateFromPEM(blocks[0]));
  GXR_RETURN_IF_ERROR(ctx.UseCertificate(cert));
  for (size_t i = 1; i < blocks.size(); ++i) {
    GXR_ASSIGN_OR_RETURN(tls::Certificate chain_cert, tls::LoadCertificateFromPEM(blocks[i]));
    GXR_RETURN_IF_ERROR(ctx.AddChainCertificate(chain_cert));
  }
  return OkStatus();
}

Status UseKey(tls::Ctx& ctx, std::string_view pem) {
  GXR_ASSIGN_OR_RETURN(tls::PrivateKey key, tls::LoadPrivateKeyFromPEM(pem));
  return ctx.UsePrivateKey(key);
}

}  // namespace

// The errors of the TLS library do not say which file they are about: each
// file step names its file (a failure to read it already does).

Status SslLoadCert(tls::Ctx& ctx, const std::string& path) {
  GXR_ASSIGN_OR_RETURN(std::string pem, ReadWholeFile(path));
  std::vector<std::string_view> blocks = tls::SplitPEM(pem);
  if (blocks.empty()) return Error(Code::kInvalidArgument, "No PEM certificate found in " + path);
  if (Status s = UseCertificates(ctx, blocks); !s.ok()) return Error::Wrap("certificate file " + path, s.error());
  return OkStatus();
}

Status SslLoadKey(tls::Ctx& ctx, const std::string& path) {
  GXR_ASSIGN_OR_RETURN(std::string pem, ReadWholeFile(path));
  if (Status s = UseKey(ctx, pem); !s.ok()) return Error::Wrap("key file " + path, s.error());
  return OkStatus();
}

Status SslLoadCa(tls::Ctx& ctx, const std::string& path) {
  if (Status s = ctx.LoadVerifyLocations(path, ""); !s.ok()) return Error::Wrap("CA file " + path, s.error());
  return OkStatus();
}

Result<std::shared_ptr<tls::Ctx>> SslCreateContext(const SslOpts& opts) {
  GXR_ASSIGN_OR_RETURN(std::shared_ptr<tls::Ctx> ctx,
                       tls::Ctx::NewCtxWithVersion(static_cast<int>(tls::SslVersion::kTLSv1_2)));
  GXR_RETURN_IF_ERROR(ctx->PinProtoVersion(tls::kTLS12Version));
  if (!opts.CertFile.empty()) GXR_RETURN_IF_ERROR(SslLoadCert(*ctx, opts.CertFile));
  if (!opts.KeyFile.empty()) GXR_RETURN_IF_ERROR(SslLoadKey(*ctx, opts.KeyFile));
  if (!opts.CaFile.empty()) {
    GXR_RETURN_IF_ERROR(SslLoadCa(*ctx, opts.CaFile));
  } else {
    GXR_RETURN_IF_ERROR(ctx->SetDefaultVerifyPaths());
  }
  ctx->SetVerify(tls::kVerifyPeer | tls::kVerifyFailIfNoPeerCert, nullptr);
  if (!opts.Ciphers.empty()) GXR_RETURN_IF_ERROR(ctx->SetCipherList(opts.Ciphers));
  return ctx;
}

Result<std::unique_ptr<NetConn>> SslDialTimeout(const Context& ctx, std::string_view network,
                                                std::string_view address, Duration timeout,
                                                const SslOpts& opts) {
  GXR_ASSIGN_OR_RETURN(auto host_port, tls::SplitHostPort(address));
  std::optional<TimePoint> deadline;
  if (timeout > Duration::zero()) deadline = Clock::now() + timeout;
  GXR_ASSIGN_OR_RETURN(std::shared_ptr<tls::Ctx> tls_ctx, SslCreateContext(opts));
  GXR_ASSIGN_OR_RETURN(std::unique_ptr<NetConn> socket, DialSocket(ctx, network, address, timeout));
  std::shared_ptr<NetConn> raw(std::move(socket));
  // An ending context interrupts the handshake by closing the socket; the
  // registration ends before this function returns.
  auto on_cancel = ctx.OnCancel([raw] { (void)raw->Close(); });
  auto conn = tls::CreateSession(std::make_unique<RawStream>(raw), 0, host_port.first,
                                 std::move(tls_ctx), std::nullopt, deadline);
  on_cancel.reset();
  if (!conn.ok()) {
    if (ctx.Done()) return ctx.Err().error();
    return conn.error();
  }
  return std::unique_ptr<NetConn>(new TlsNetConn(std::move(conn).value()));
}

}  // namespace gxr::korvel
