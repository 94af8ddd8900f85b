// The connector's "ssl" transport against a TLS front of the scripted BXP
// test server.
//
// The test server's header comes first: it names ::msgpack unqualified,
// which the project's own gxr::msgpack would hide.
#include "tests/support/bxp_test_server.h"
// (keep the order above)
#include "connector/ssl_dial.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "connector/dialer.h"
#include "connector/errors.h"
#include "tests/tls/tls_fixtures.h"

namespace gxr::korvel {
namespace {

using tls::testing::ServerOptions;
using tls::testing::TestPki;
using tls::testing::TlsServer;

SslOpts S(std::string ca, std::string cert = "", std::string key = "", std::string ciphers = "") {
  SslOpts o;
  o.KeyFile = std::move(key);
  o.CertFile = std::move(cert);
  o.CaFile = std::move(ca);
  o.Ciphers = std::move(ciphers);
  return o;
}

const TestPki& Pki() {
  static const TestPki pki;
  return pki;
}

class SslDialTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bxp_.Start().ok()); }

  ServerOptions Front(const tls::testing::KeyAndCert& id) {
    ServerOptions o;
    o.identity = &id;
    return o;
  }

  DialOpts Opts(SslOpts ssl) {
    DialOpts o;
    o.DialTimeout = 10'000'000'000;
    o.Transport = "ssl";
    o.Ssl = std::move(ssl);
    o.User = "test";
    o.Password = "test-secret";
    return o;
  }

  testsupport::BxpTestServer bxp_;
};

TEST_F(SslDialTest, ReadsGreetingAndAuthenticatesWithCaFileOnly) {
  TlsServer front(Front(Pki().server), TlsServer::Proxy(bxp_.Address()));
  KlDialer dialer;
  auto conn = dialer.Dial(Context(), "localhost:" + std::to_string(front.port()),
                          Opts(S(Pki().Path("ca.pem"))));
  ASSERT_TRUE(conn.ok()) << conn.error().ToString();
  EXPECT_EQ((*conn)->Greeting().Version.rfind("Korvel", 0), 0u);
  EXPECT_TRUE((*conn)->Close().ok());
}

// The two texts of the AUTH tuple the server received last, or "" each.
std::pair<std::string, std::string> LastAuthTuple(const testsupport::BxpTestServer& server) {
  std::pair<std::string, std::string> out;
  for (const testsupport::Frame& f : server.Received()) {
    if (f.code != static_cast<uint32_t>(kCodeAuth)) continue;
    const ::msgpack::object* t = f.BodyKey(0x21);
    if (t == nullptr || t->type != ::msgpack::type::ARRAY || t->via.array.size != 2) return {};
    auto text = [](const ::msgpack::object& o) {
      return o.type == ::msgpack::type::STR ? std::string(o.via.str.ptr, o.via.str.size) : std::string();
    };
    out = {text(t->via.array.ptr[0]), text(t->via.array.ptr[1])};
  }
  return out;
}

TEST_F(SslDialTest, PapSha256AuthenticatesOverSsl) {
  testsupport::ServerOptions so;
  so.auth_method = "pap-sha256";
  testsupport::BxpTestServer pap(so);
  ASSERT_TRUE(pap.Start().ok());
  // A server that announces pap-sha256 (followed by default, or asked for)
  // and one that announces chap-sha1 while the client asks for pap-sha256.
  struct Case {
    const char* name;
    testsupport::BxpTestServer* server;
    Auth auth;
  } cases[] = {
      {"announced", &pap, Auth::kAuto},
      {"announced and asked for", &pap, Auth::kPapSha256},
      {"asked for", &bxp_, Auth::kPapSha256},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.server->ClearReceived();
    TlsServer front(Front(Pki().server), TlsServer::Proxy(tc.server->Address()));
    const std::string addr = "localhost:" + std::to_string(front.port());
    KlDialer dialer;
    DialOpts o = Opts(S(Pki().Path("ca.pem")));
    o.Auth = tc.auth;
    auto conn = dialer.Dial(Context(), addr, o);
    ASSERT_TRUE(conn.ok()) << conn.error().ToString();
    EXPECT_EQ(LastAuthTuple(*tc.server), std::make_pair(std::string("pap-sha256"), std::string("test-secret")));
    EXPECT_TRUE((*conn)->Close().ok());

    // The server checks the password it is sent.
    o.Password = "not-the-secret";
    auto refused = dialer.Dial(Context(), addr, o);
    ASSERT_FALSE(refused.ok());
    const korvel::Error* err = refused.error().As<korvel::Error>();
    ASSERT_NE(err, nullptr) << refused.error().ToString();
    EXPECT_EQ(err->code, 47u);
    EXPECT_EQ(LastAuthTuple(*tc.server).first, "pap-sha256");
  }
}

TEST_F(SslDialTest, ClientCertificateWithChain) {
  ServerOptions o = Front(Pki().server);
  o.client_ca_pem = Pki().ca.cert_pem;
  TlsServer front(o, TlsServer::Proxy(bxp_.Address()));
  std::string addr = "localhost:" + std::to_string(front.port());
  KlDialer dialer;
  auto conn = dialer.Dial(Context(), addr,
                          Opts(S(Pki().Path("ca.pem"), Pki().Path("client_chain.pem"), Pki().Path("client.key"))));
  ASSERT_TRUE(conn.ok()) << conn.error().ToString();
  EXPECT_TRUE((*conn)->Close().ok());
  // Without a certificate the server refuses.
  auto refused = dialer.Dial(Context(), addr, Opts(S(Pki().Path("ca.pem"))));
  EXPECT_FALSE(refused.ok());
}

TEST(SslCreateContext, ThreeBlockFileGivesCertificateAndChainInOrder) {
  auto ctx = SslCreateContext(S(Pki().Path("ca.pem"), Pki().Path("client_chain.pem"), Pki().Path("client.key")));
  ASSERT_TRUE(ctx.ok()) << ctx.error().ToString();
  SSL_CTX* native = (*ctx)->native();
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(native), Pki().client.cert.native()), 0);
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get_extra_chain_certs(native, &chain);
  ASSERT_EQ(sk_X509_num(chain), 2);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), Pki().ca.cert.native()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), Pki().ca2.cert.native()), 0);
  EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(native), TLS1_2_VERSION);
}

TEST(SslCreateContext, Failures) {
  Pki().WriteFile("nopem.pem", "no blocks here\n");
  struct Case {
    const char* name;
    SslOpts opts;
    std::string want_prefix;
  } cases[] = {
      {"no PEM block", S("", Pki().Path("nopem.pem")),
       "No PEM certificate found in " + Pki().Path("nopem.pem")},
      {"missing cert file", S("", Pki().Path("missing.pem")),
       "open " + Pki().Path("missing.pem") + ": "},
      {"key of another certificate",
       S("", Pki().Path("client.pem"), Pki().Path("server.key")),
       "key file " + Pki().Path("server.key") + ": SSL errors: "},
      {"missing CA file", S(Pki().Path("missing.pem")), "CA file " + Pki().Path("missing.pem") + ": SSL errors: "},
      {"CA file without PEM", S(Pki().Path("nopem.pem")), "CA file " + Pki().Path("nopem.pem") + ": SSL errors: "},
      {"bogus cipher list", S(Pki().Path("ca.pem"), "", "", "BOGUS-CIPHER"),
       "SSL errors: SSL routines::no cipher match"},
      {"one bogus name in a list",
       S(Pki().Path("ca.pem"), "", "", "ECDHE-ECDSA-AES128-GCM-SHA256:BOGUS"),
       "SSL errors: SSL routines::no cipher match"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ctx = SslCreateContext(tc.opts);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().ToString().rfind(tc.want_prefix, 0), 0u) << ctx.error().ToString();
  }
  EXPECT_TRUE(SslCreateContext(S(Pki().Path("ca.pem"), "", "", "ECDHE-ECDSA-AES128-GCM-SHA256:!aNULL:@STRENGTH"))
                  .ok());
  // An empty list keeps the library's default.
  EXPECT_TRUE(SslCreateContext(S(Pki().Path("ca.pem"))).ok());
}

// An encrypted key file fails the context without prompting, also when a
// terminal is there and the right pass phrase is typed in.
TEST(SslCreateContext, EncryptedKeyNeverPrompts) {
  const SslOpts opts = S("", "", Pki().Path("encrypted.key"));
  tls::testing::TerminalRun run = tls::testing::RunWithTerminal(
      [&] {
        auto ctx = SslCreateContext(opts);
        return ctx.ok() ? std::string("loaded") : ctx.error().ToString();
      },
      "secret");
  EXPECT_EQ(run.terminal, "");
  EXPECT_EQ(run.result.rfind("key file " + Pki().Path("encrypted.key") + ": failed reading private key: SSL errors: ", 0),
            0u)
      << run.result;
}

TEST_F(SslDialTest, FailuresAreWrappedAsDialFailures) {
  TlsServer front(Front(Pki().server), TlsServer::Proxy(bxp_.Address()));
  std::string addr = "localhost:" + std::to_string(front.port());
  KlDialer dialer;
  auto wrong_ca = dialer.Dial(Context(), addr, Opts(S(Pki().Path("ca2.pem"))));
  ASSERT_FALSE(wrong_ca.ok());
  EXPECT_EQ(wrong_ca.error().ToString().rfind("failed to dial: SSL errors: ", 0), 0u)
      << wrong_ca.error().ToString();
  auto bogus = dialer.Dial(Context(), addr,
                           Opts(S(Pki().Path("ca.pem"), "", "", "BOGUS")));
  ASSERT_FALSE(bogus.ok());
  EXPECT_EQ(bogus.error().ToString(), "failed to dial: SSL errors: SSL routines::no cipher match");
}

}  // namespace
}  // namespace gxr::korvel
