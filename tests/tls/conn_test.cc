// TLS client connections against an in-process OpenSSL server.
#include "tls/conn.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "tests/tls/tls_fixtures.h"
#include "tls/errors.h"
#include "tls/socket.h"

namespace gxr::tls {
namespace {

using testing::KeyAndCert;
using testing::ServerOptions;
using testing::TestPki;
using testing::TlsServer;

const TestPki& Pki() {
  static const TestPki pki;  // shared by every test; files removed at exit
  return pki;
}

// A TLS 1.2 context that trusts `ca`, verifying the peer, like the
// connector's dial makes.
std::shared_ptr<Ctx> ClientCtx(const KeyAndCert* ca) {
  auto ctx = Ctx::NewCtxWithVersion(static_cast<int>(SslVersion::kTLSv1_2));
  EXPECT_TRUE(ctx.ok());
  (*ctx)->SetMinProtoVersion(kTLS12Version);
  (*ctx)->SetMaxProtoVersion(kTLS12Version);
  if (ca != nullptr) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store((*ctx)->native()), ca->cert.native());
  }
  (*ctx)->SetVerify(kVerifyPeer | kVerifyFailIfNoPeerCert, nullptr);
  return *ctx;
}

ServerOptions ServerWith(const KeyAndCert& id) {
  ServerOptions o;
  o.identity = &id;
  return o;
}

std::string ReadExactly(Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    IoResult r = c.Read(std::span<char>(out.data() + got, n - got));
    if (!r.ok()) {
      ADD_FAILURE() << "read: " << r.status.error().ToString();
      break;
    }
    got += r.n;
  }
  out.resize(got);
  return out;
}

TEST(TlsConn, RightCaConnectsWithTls12AndEchoes) {
  TlsServer server(ServerWith(Pki().server), TlsServer::Echo());
  auto conn = DialTimeout("tcp", "localhost:" + std::to_string(server.port()),
                          std::chrono::seconds(10), ClientCtx(&Pki().ca), 0);
  ASSERT_TRUE(conn.ok()) << conn.error().ToString();
  Conn& c = **conn;
  EXPECT_EQ(c.GetVersion(), "TLSv1.2");
  EXPECT_TRUE(c.CurrentCipher().ok());
  IoResult w = c.Write("hello");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.n, 5u);
  EXPECT_EQ(ReadExactly(c, 5), "hello");
  // Empty buffers never reach the library.
  EXPECT_EQ(c.Read(std::span<char>()).n, 0u);
  EXPECT_TRUE(c.Write("").ok());

  auto chain = c.PeerCertificateChain();
  ASSERT_TRUE(chain.ok());
  ASSERT_FALSE(chain->empty());
  auto state = c.GetConnectionState();
  EXPECT_TRUE(state.certificate_error.ok());
  EXPECT_TRUE(state.certificate.VerifyHostname("localhost").ok());
  EXPECT_FALSE(state.session_reused);
  EXPECT_EQ(c.VerifyResult(), X509_V_OK);

  EXPECT_TRUE(c.Close().ok());
  EXPECT_TRUE(c.Close().ok());  // a second Close answers no error
  IoResult after = c.Write("x");
  EXPECT_EQ(after.n, 0u);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.status.error().SameAs(ConnectionClosedError()));
  char b[4];
  EXPECT_TRUE(c.Read(b).status.error().SameAs(EofError()));
  EXPECT_EQ(c.PeerCertificate().error().ToString(), "connection closed");
  EXPECT_EQ(c.PeerCertificateChain().error().ToString(), "connection closed");
  EXPECT_TRUE(c.Handshake().error().SameAs(UnexpectedEofError()));
  EXPECT_EQ(server.ServerNames(), std::vector<std::string>{"localhost"});
}

TEST(TlsConn, HandshakeFailures) {
  struct Case {
    const char* name;
    const KeyAndCert* server_id;
    const KeyAndCert* trusted;  // null: the default trust locations
    bool default_ctx;
    std::string want;  // prefix of the error text
  } cases[] = {
      {"wrong CA", &Pki().server, &Pki().ca2, false, "SSL errors: "},
      {"self-signed without CA", &Pki().self_signed, nullptr, false, "SSL errors: "},
      {"no context: default trust", &Pki().server, nullptr, true, "SSL errors: "},
      {"wrong host name", &Pki().other_server, &Pki().ca, false, "host validation error"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TlsServer server(ServerWith(*tc.server_id), TlsServer::Echo());
    std::shared_ptr<Ctx> ctx;
    if (!tc.default_ctx) {
      ctx = ClientCtx(tc.trusted);
      if (tc.trusted == nullptr) {
        ASSERT_TRUE(ctx->SetDefaultVerifyPaths().ok());
      }
    }
    auto conn = DialTimeout("tcp", "localhost:" + std::to_string(server.port()),
                            std::chrono::seconds(10), ctx, 0);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().ToString().rfind(tc.want, 0), 0u) << conn.error().ToString();
    if (tc.want == "host validation error") {
      EXPECT_TRUE(conn.error().SameAs(HostMismatchError()));
    } else {
      EXPECT_NE(conn.error().ToString().find("certificate verify failed"), std::string::npos)
          << conn.error().ToString();
    }
  }
}

TEST(TlsConn, HostCheckCanBeSkipped) {
  TlsServer server(ServerWith(Pki().other_server), TlsServer::Echo());
  auto conn = DialTimeout("tcp", "localhost:" + std::to_string(server.port()),
                          std::chrono::seconds(10), ClientCtx(&Pki().ca),
                          kInsecureSkipHostVerify | kDisableSNI);
  ASSERT_TRUE(conn.ok()) << conn.error().ToString();
  // The echo shows the server finished its side of the handshake.
  ASSERT_TRUE((*conn)->Write("ping").ok());
  EXPECT_EQ(ReadExactly(**conn, 4), "ping");
  EXPECT_TRUE((*conn)->Close().ok());
  EXPECT_EQ(server.ServerNames(), std::vector<std::string>{""});
}

TEST(TlsConn, IpLiteralsSendNoServerNameAndCheckTheAddress) {
  for (bool v6 : {false, true}) {
    ServerOptions o = ServerWith(Pki().server);
    o.ipv6 = v6;
    TlsServer server(o, TlsServer::Echo());
    auto conn = DialTimeout("tcp", server.Address(), std::chrono::seconds(10),
                            ClientCtx(&Pki().ca), 0);
    ASSERT_TRUE(conn.ok()) << server.Address() << ": " << conn.error().ToString();
    EXPECT_TRUE((*conn)->VerifyHostname(v6 ? "[::1]" : "127.0.0.1").ok());
    ASSERT_TRUE((*conn)->Write("ping").ok());
    EXPECT_EQ(ReadExactly(**conn, 4), "ping");
    EXPECT_TRUE((*conn)->Close().ok());
    EXPECT_EQ(server.ServerNames(), std::vector<std::string>{""}) << server.Address();
  }
}

TEST(TlsConn, Tls13OnlyServerFails) {
  ServerOptions o = ServerWith(Pki().server);
  o.min_version = TLS1_3_VERSION;
  TlsServer server(o, TlsServer::Echo());
  auto conn = DialTimeout("tcp", "localhost:" + std::to_string(server.port()),
                          std::chrono::seconds(10), ClientCtx(&Pki().ca), 0);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().ToString().rfind("SSL errors: ", 0), 0u) << conn.error().ToString();
}

TEST(TlsConn, SilentPeerFailsTheDialAtTheTimeout) {
  TlsServer server([](int fd) {
    char b[256];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
  auto start = Clock::now();
  auto conn = DialTimeout("tcp", "127.0.0.1:" + std::to_string(server.port()),
                          std::chrono::milliseconds(200), ClientCtx(&Pki().ca), 0);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().Is(TimeoutError())) << conn.error().ToString();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));  // a safety net: the timeout is 0.2 s
}

TEST(TlsConn, DialErrorsPassThrough) {
  EXPECT_EQ(DialTimeout("tcp", "localhost", std::chrono::seconds(1), nullptr, 0)
                .error()
                .ToString(),
            "address localhost: missing port in address");
  // A closed port: the connect error, nothing else.
  auto listener = DialTimeout("tcp", "127.0.0.1:1", std::chrono::seconds(1), nullptr, 0);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().ToString().rfind("dial tcp 127.0.0.1:1: connect: ", 0), 0u)
      << listener.error().ToString();
}

// The peer ends the stream in the two ways a peer can; Read answers end of
// stream both times and the connection is closed.
TEST(TlsConn, PeerCloseGivesEndOfStream) {
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close notification" : "TCP close");
    Notification go;
    TlsServer server(ServerWith(Pki().server), [&, notify](SSL* ssl, int fd) {
      if (ssl == nullptr) return;
      SSL_write(ssl, "bye", 3);
      go.WaitForNotification();
      if (notify) {
        SSL_shutdown(ssl);
      } else {
        ::shutdown(fd, SHUT_RDWR);
      }
    });
    auto conn = DialTimeout("tcp", "localhost:" + std::to_string(server.port()),
                            std::chrono::seconds(10), ClientCtx(&Pki().ca), 0);
    ASSERT_TRUE(conn.ok()) << conn.error().ToString();
    EXPECT_EQ(ReadExactly(**conn, 3), "bye");
    go.Notify();
    char b[16];
    IoResult r = (*conn)->Read(b);
    EXPECT_EQ(r.n, 0u);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status.error().SameAs(EofError())) << r.status.error().ToString();
    EXPECT_TRUE((*conn)->Write("x").status.error().SameAs(ConnectionClosedError()));
    EXPECT_TRUE((*conn)->Close().ok());
  }
}

TEST(TlsConn, ReadsWhileAnotherThreadWritesOneMiB) {
  TlsServer server(ServerWith(Pki().server), TlsServer::Echo());
  auto conn = DialTimeout("tcp", "localhost:" + std::to_string(server.port()),
                          std::chrono::seconds(10), ClientCtx(&Pki().ca), 0);
  ASSERT_TRUE(conn.ok()) << conn.error().ToString();
  Conn& c = **conn;
  constexpr size_t kTotal = 1 << 20;
  std::string payload(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) payload[i] = static_cast<char>(i * 131 + 7);
  std::string echoed;
  std::thread writer([&] {
    size_t off = 0;
    while (off < kTotal) {
      size_t n = std::min<size_t>(64 * 1024 + 3, kTotal - off);
      IoResult w = c.Write(std::string_view(payload).substr(off, n));
      ASSERT_TRUE(w.ok()) << w.status.error().ToString();
      off += w.n;
    }
  });
  echoed = ReadExactly(c, kTotal);
  writer.join();
  EXPECT_TRUE(echoed == payload);
  EXPECT_TRUE(c.Close().ok());
}

TEST(TlsConn, TwoReadersShareOneFill) {
  Notification go;
  TlsServer server(ServerWith(Pki().server), [&](SSL* ssl, int) {
    if (ssl == nullptr) return;
    go.WaitForNotification();
    std::string data(2000, 'a');
    SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    char b[16];
    SSL_read(ssl, b, sizeof b);  // until the client closes
  });
  auto conn = DialTimeout("tcp", "localhost:" + std::to_string(server.port()),
                          std::chrono::seconds(10), ClientCtx(&Pki().ca), 0);
  ASSERT_TRUE(conn.ok()) << conn.error().ToString();
  Conn& c = **conn;
  std::atomic<size_t> total{0};
  Notification got;
  auto reader = [&] {
    char b[1000];
    IoResult r = c.Read(b);
    if (r.ok()) {
      total += r.n;
      got.Notify();
    }
  };
  std::thread r1(reader), r2(reader);
  go.Notify();
  // Both readers return: either with data or, once the connection is closed
  // below, with end of stream.
  got.WaitForNotification();
  EXPECT_TRUE(c.Close().ok());
  r1.join();
  r2.join();
  EXPECT_GT(total.load(), 0u);
}

// A raw stream whose writes and close fail.
class Broken : public StreamConn {
 public:
  IoResult Read(std::span<char>) override { return {0, EofError()}; }
  IoResult Write(std::string_view) override { return {0, Error(Code::kUnknown, "write broke")}; }
  Status Close() override { return Error(Code::kUnknown, "close broke"); }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  Status SetDeadline(std::optional<TimePoint>) override { return OkStatus(); }
  Status SetReadDeadline(std::optional<TimePoint>) override { return OkStatus(); }
  Status SetWriteDeadline(std::optional<TimePoint>) override { return OkStatus(); }
};

TEST(TlsConn, CloseJoinsShutdownAndRawCloseErrors) {
  auto conn = Conn::Client(std::make_unique<Broken>(), ClientCtx(&Pki().ca));
  ASSERT_TRUE(conn.ok());
  // The handshake never ran: the library refuses the shutdown.
  Status s = (*conn)->Close();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ToString(), "SSL errors: SSL routines::shutdown while in init\nclose broke");
  EXPECT_TRUE((*conn)->Close().ok());
}

// A library call whose write BIO fails without a retry flag, an error queue
// entry or errno (SSL_ERROR_SYSCALL with nothing to say) must still fail,
// not pass for a success.
TEST(TlsConn, LibraryFailureWithoutErrnoEndsTheCall) {
  for (bool handshake : {true, false}) {
    SCOPED_TRACE(handshake ? "handshake" : "write");
    auto conn = Conn::Client(std::make_unique<Broken>(), ClientCtx(&Pki().ca));
    ASSERT_TRUE(conn.ok());
    BIO* wbio = SSL_get_wbio((*conn)->native());
    void* pump = BIO_get_data(wbio);
    BIO_set_data(wbio, nullptr);  // the pump callbacks now answer -1
    Status s = handshake ? (*conn)->Handshake() : (*conn)->Write("x").status;
    BIO_set_data(wbio, pump);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().SameAs(UnexpectedEofError())) << s.error().ToString();
  }
}

// The connector pins its contexts to TLS 1.2 and must learn when the
// library refuses the pin.
TEST(TlsCtx, PinProtoVersion) {
  auto ctx = Ctx::NewCtx();
  ASSERT_TRUE(ctx.ok());
  ASSERT_TRUE((*ctx)->PinProtoVersion(kTLS12Version).ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*ctx)->native()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version((*ctx)->native()), TLS1_2_VERSION);
  Status bad = (*ctx)->PinProtoVersion(0x7777);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(), "unable to limit the protocol to version 0x7777");
}

// Over a real socket: a raw stream whose deadline setter fails, either when
// the handshake's deadline is set or when it is cleared afterwards.
TEST(TlsConn, CreateSessionReportsDeadlineFailures) {
  class RefusingDeadlines final : public StreamConn {
   public:
    RefusingDeadlines(std::unique_ptr<StreamConn> s, bool refuse_set, int* closes)
        : s_(std::move(s)), refuse_set_(refuse_set), closes_(closes) {}
    IoResult Read(std::span<char> b) override { return s_->Read(b); }
    IoResult Write(std::string_view d) override { return s_->Write(d); }
    Status Close() override {
      ++*closes_;
      return s_->Close();
    }
    std::string LocalAddr() const override { return s_->LocalAddr(); }
    std::string RemoteAddr() const override { return s_->RemoteAddr(); }
    Status SetDeadline(std::optional<TimePoint> t) override {
      if (t.has_value() == refuse_set_) return Refused();
      return s_->SetDeadline(t);
    }
    Status SetReadDeadline(std::optional<TimePoint> t) override { return s_->SetReadDeadline(t); }
    Status SetWriteDeadline(std::optional<TimePoint> t) override { return s_->SetWriteDeadline(t); }
    static const Error& Refused() {
      static const Error e(Code::kInternal, "deadline refused");
      return e;
    }

   private:
    std::unique_ptr<StreamConn> s_;
    const bool refuse_set_;
    int* const closes_;
  };
  TlsServer server(ServerWith(Pki().server), TlsServer::Echo());
  for (bool refuse_set : {true, false}) {
    SCOPED_TRACE(refuse_set ? "setting" : "clearing");
    auto raw = DialStream("tcp", "localhost:" + std::to_string(server.port()), std::chrono::seconds(10));
    ASSERT_TRUE(raw.ok());
    int closes = 0;
    auto stream = std::make_unique<RefusingDeadlines>(std::move(raw).value(), refuse_set, &closes);
    auto conn = CreateSession(std::move(stream), 0, "localhost", ClientCtx(&Pki().ca), std::nullopt,
                              Clock::now() + std::chrono::seconds(10));
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().SameAs(RefusingDeadlines::Refused())) << conn.error().ToString();
    EXPECT_EQ(closes, 1);
  }
}

// The raw stream of a connection whose peer stopped reading: it announces
// the first write that cannot complete (more bytes than the peer can leave
// unread), and like the connector's sockets it lets no new deadline end a
// write that already waits: only Close does.
class StalledPeerStream final : public StreamConn {
 public:
  StalledPeerStream(std::unique_ptr<StreamConn> s, size_t bound) : s_(std::move(s)), bound_(bound) {}
  IoResult Read(std::span<char> b) override { return s_->Read(b); }
  IoResult Write(std::string_view d) override {
    // One writer at a time (the output pump's op lock). The handshake's
    // bytes count too, which is harmless: the test's one large write
    // exceeds `bound` on its own.
    written_ += d.size();
    if (written_ > bound_) blocked.Notify();
    return s_->Write(d);
  }
  Status Close() override { return s_->Close(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  Status SetDeadline(std::optional<TimePoint>) override { return OkStatus(); }
  Status SetReadDeadline(std::optional<TimePoint>) override { return OkStatus(); }
  Status SetWriteDeadline(std::optional<TimePoint>) override { return OkStatus(); }

  Notification blocked;

 private:
  std::unique_ptr<StreamConn> s_;
  const size_t bound_;
  size_t written_ = 0;
};

// Close from another thread while a write waits for a peer that finished
// the handshake and then stopped reading: Close returns (the notification
// is skipped, not waited for) and the write fails.
TEST(TlsConn, CloseReturnsWhileAWriteWaitsForAPeerThatStoppedReading) {
  // Only turns a hang into a failure; a sound Close returns at once.
  constexpr auto kWatchdog = std::chrono::seconds(30);
  ServerOptions o = ServerWith(Pki().server);
  o.receive_buffer = 64 * 1024;
  TlsServer server(o, [](SSL* ssl, int fd) {
    if (ssl != nullptr) testing::WaitForHangUp(fd);
  });
  auto raw = DialStream("tcp", "localhost:" + std::to_string(server.port()), std::chrono::seconds(10));
  ASSERT_TRUE(raw.ok());
  const size_t bound = testing::MaxUnreadBytes(o.receive_buffer);
  auto stream = std::make_unique<StalledPeerStream>(std::move(raw).value(), bound);
  StalledPeerStream& s = *stream;
  auto conn = CreateSession(std::move(stream), 0, "localhost", ClientCtx(&Pki().ca), std::nullopt);
  ASSERT_TRUE(conn.ok()) << conn.error().ToString();
  Conn& c = **conn;

  // One write larger than the peer can leave unread, so that the write
  // which waits is known.
  IoResult last;
  std::thread writer([&] { last = c.Write(std::string(bound + (1 << 20), 'x')); });
  EXPECT_TRUE(s.blocked.WaitForNotificationWithTimeout(kWatchdog));
  Status closed_with;
  Notification closed;
  std::thread closer([&] {
    closed_with = c.Close();
    closed.Notify();
  });
  if (!closed.WaitForNotificationWithTimeout(kWatchdog)) {
    ADD_FAILURE() << "Close is still blocked behind the write";
    server.Stop();  // the peer goes away, which frees the write
  }
  closer.join();
  writer.join();
  EXPECT_TRUE(closed_with.ok()) << closed_with.error().ToString();
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(last.status.error().SameAs(ClosedConnError())) << last.status.error().ToString();
}

// A write gave up at its deadline on a peer that stopped reading, leaving
// the socket full and nobody writing: Close tries the notification within a
// short deadline of its own, and giving up on it is no failure of Close.
TEST(TlsConn, CloseAfterAWriteGaveUpOnAStalledPeer) {
  ServerOptions o = ServerWith(Pki().server);
  o.receive_buffer = 64 * 1024;
  TlsServer server(o, [](SSL* ssl, int fd) {
    if (ssl != nullptr) testing::WaitForHangUp(fd);
  });
  auto conn = DialTimeout("tcp", "localhost:" + std::to_string(server.port()), std::chrono::seconds(10),
                          ClientCtx(&Pki().ca), 0);
  ASSERT_TRUE(conn.ok()) << conn.error().ToString();
  Conn& c = **conn;
  ASSERT_TRUE(c.SetWriteDeadline(Clock::now() + std::chrono::milliseconds(200)).ok());
  IoResult w = c.Write(std::string(testing::MaxUnreadBytes(o.receive_buffer) + (1 << 20), 'x'));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.status.error().SameAs(TimeoutError())) << w.status.error().ToString();
  Status closed = c.Close();
  EXPECT_TRUE(closed.ok()) << closed.error().ToString();
}

TEST(TlsConn, StaleErrorQueueEntriesDoNotLeakIntoErrors) {
  TlsServer server(ServerWith(Pki().server), TlsServer::Echo());
  // Leave an unrelated entry in this thread's queue before the dial.
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  auto conn = DialTimeout("tcp", "localhost:" + std::to_string(server.port()),
                          std::chrono::seconds(10), ClientCtx(&Pki().ca2), 0);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().ToString().find("already in hash table"), std::string::npos)
      << conn.error().ToString();
}

TEST(TlsConn, SessionResumesWithTicketStoreAndCallbacks) {
  struct Keys : TicketKeyManager {
    TicketKey key;
    std::atomic<int> lookups{0};
    Keys() {
      key.name.fill(7);
      key.cipher_key.assign(32, 'k');
      key.hmac_key.assign(32, 'h');
    }
    std::optional<TicketKey> Current() override { return key; }
    bool Expired(const TicketName&) override { return false; }
    std::optional<TicketKey> Lookup(const TicketName& n) override {
      ++lookups;
      if (n == key.name) return key;
      return std::nullopt;
    }
    std::optional<TicketKey> New() override { return key; }
    bool ShouldRenew(const TicketName&) override { return false; }
  };
  auto keys = std::make_shared<Keys>();
  auto server_ctx = Ctx::NewCtx();
  ASSERT_TRUE(server_ctx.ok());
  ASSERT_TRUE((*server_ctx)->UseCertificate(Pki().server.cert).ok());
  ASSERT_TRUE((*server_ctx)->UsePrivateKey(Pki().server.key).ok());
  (*server_ctx)->SetTicketStore(TicketStore{EVP_aes_256_cbc(), EVP_sha256(), keys});
  std::atomic<int> sni_calls{0};
  (*server_ctx)->SetTLSExtServernameCallback([&](Ssl& ssl) {
    EXPECT_EQ(ssl.GetServername(), "localhost");
    ++sni_calls;
    return SSL_TLSEXT_ERR_OK;
  });
  // The server side runs the library directly over our context.
  auto serve = [&](int fd) {
    SSL* ssl = SSL_new((*server_ctx)->native());
    SSL_set_fd(ssl, fd);
    SSL_set_accept_state(ssl);
    if (SSL_do_handshake(ssl) == 1) {
      char b[8];
      while (SSL_read(ssl, b, sizeof b) > 0) {
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  };
  TlsServer server(serve);
  std::string addr = "localhost:" + std::to_string(server.port());
  auto first = DialTimeout("tcp", addr, std::chrono::seconds(10), ClientCtx(&Pki().ca), 0);
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  auto session = (*first)->GetSession();
  ASSERT_TRUE(session.ok()) << session.error().ToString();
  EXPECT_FALSE((*first)->SessionReused());
  ASSERT_TRUE((*first)->Close().ok());

  auto raw = DialStream("tcp", addr, std::chrono::seconds(10));
  ASSERT_TRUE(raw.ok());
  auto second = CreateSession(std::move(raw).value(), 0, "localhost", ClientCtx(&Pki().ca),
                              *session);
  ASSERT_TRUE(second.ok()) << second.error().ToString();
  EXPECT_TRUE((*second)->SessionReused());
  EXPECT_GE(keys->lookups.load(), 1);
  EXPECT_EQ(sni_calls.load(), 2);
  EXPECT_TRUE((*second)->Close().ok());

  auto bad_raw = DialStream("tcp", addr, std::chrono::seconds(10));
  ASSERT_TRUE(bad_raw.ok());
  auto bad = CreateSession(std::move(bad_raw).value(), 0, "localhost", ClientCtx(&Pki().ca),
                           std::string_view("not a session"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString().rfind("unable to load session: SSL errors: ", 0), 0u)
      << bad.error().ToString();
}

// A verify callback decides the handshake, set on the connection or on its
// context (both go through the library's verify bridge).
TEST(TlsConn, VerifyCallbackOfConnectionOrContext) {
  TlsServer server(ServerWith(Pki().server), TlsServer::Echo());
  for (bool on_ctx : {false, true}) {
    for (bool accept : {true, false}) {
      SCOPED_TRACE(std::string(on_ctx ? "context" : "connection") + (accept ? ", accepts" : ", refuses"));
      auto raw = DialStream("tcp", "localhost:" + std::to_string(server.port()),
                            std::chrono::seconds(10));
      ASSERT_TRUE(raw.ok());
      int calls = 0;
      VerifyCallback cb = [&](bool ok, CertificateStoreCtx& store) {
        ++calls;
        EXPECT_TRUE(ok);
        EXPECT_TRUE(store.Err().ok());
        EXPECT_TRUE(store.GetCurrentCert());
        return accept;
      };
      std::shared_ptr<Ctx> ctx = ClientCtx(&Pki().ca);
      if (on_ctx) ctx->SetVerifyCallback(cb);
      auto conn = Conn::Client(std::move(raw).value(), ctx);
      ASSERT_TRUE(conn.ok());
      Conn& c = **conn;
      EXPECT_EQ(c.CurrentCipher().error().ToString(), "session not established");
      EXPECT_EQ(c.PeerCertificateChain().error().ToString(), "no peer certificates found");
      if (!on_ctx) c.SetVerifyCallback(cb);
      EXPECT_EQ(c.VerifyMode(), kVerifyPeer | kVerifyFailIfNoPeerCert);
      Status hs = c.Handshake();
      EXPECT_EQ(hs.ok(), accept) << (hs.ok() ? "" : hs.error().ToString());
      EXPECT_GE(calls, 1);
      if (!on_ctx) {
        // Removing the callback keeps the mode.
        c.SetVerifyCallback(nullptr);
        EXPECT_EQ(c.VerifyMode(), kVerifyPeer | kVerifyFailIfNoPeerCert);
        EXPECT_FALSE(c.GetVerifyCallback());
      }
      (void)c.Close();
    }
  }
}

}  // namespace
}  // namespace gxr::tls
