// Certificates, keys, host checks and contexts.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tests/tls/tls_fixtures.h"
#include "tls/ctx.h"
#include "tls/errors.h"
#include "tls/library.h"

namespace gxr::tls {
namespace {

using testing::TestPki;

// Built once, on the first call, and shared by every test in this file; C++ guarantees that first
// construction happens on only one thread.
const TestPki& Pki() {
  static const TestPki pki;
  return pki;
}

// rfind starting at position 0 can only match at index 0, so the result is 0 exactly when s begins
// with prefix: "SSL errors: x" gives 0, while "x SSL errors: " gives npos. An empty prefix always
// matches.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

TEST(Certificate, LoadFromPEM) {
  // Empty input is rejected with its own message before the library sees it.
  EXPECT_EQ(LoadCertificateFromPEM("").error().ToString(), "empty pem block");
  auto from_key = LoadCertificateFromPEM(Pki().client.key_pem);
  ASSERT_FALSE(from_key.ok());
  EXPECT_TRUE(StartsWith(from_key.error().ToString(), "SSL errors: "));
  // Two certificates in a row: only the first block is loaded, which the X509_cmp against the
  // first CA shows.
  auto first = LoadCertificateFromPEM(Pki().ca.cert_pem + Pki().ca2.cert_pem);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(X509_cmp(first->native(), Pki().ca.cert.native()), 0);
  auto subject = first->GetSubjectName();
  ASSERT_TRUE(subject.ok());
  EXPECT_EQ(subject->GetEntry(NID_commonName), "gxr test CA");
  // An absent name entry answers nullopt, not an empty string.
  EXPECT_EQ(subject->GetEntry(NID_localityName), std::nullopt);
  EXPECT_EQ(first->GetVersion(), X509_VERSION_3);
  EXPECT_FALSE(first->GetSerialNumberHex().empty());
  auto pub = first->GetPublicKey();
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(pub->Equal(Pki().ca.key));
  EXPECT_FALSE(pub->Equal(Pki().ca2.key));
  // An absent extension answers an empty string rather than an error.
  EXPECT_EQ(Pki().server.cert.GetExtensionValue(NID_info_access), "");
  EXPECT_FALSE(Pki().server.cert.GetExtensionValue(NID_subject_alt_name).empty());
  // A SHA-256 digest of the certificate is always 32 bytes.
  EXPECT_EQ(Pki().server.cert.Hash(EvpSha256())->size(), 32u);
}

// An encrypted key never prompts for its pass phrase, not even with a
// terminal to prompt on and the right pass phrase typed in: loading fails
// with the library's error.
TEST(PrivateKey, EncryptedKeyNeverPrompts) {
  const std::string pem = Pki().encrypted_key_pem;
  // The loader runs with a terminal that has "secret" typed into it. An empty run.terminal below
  // means nothing was written to the terminal, so there was no prompt.
  testing::TerminalRun run = testing::RunWithTerminal(
      [&] {
        auto key = LoadPrivateKeyFromPEM(pem);
        return key.ok() ? std::string("loaded") : key.error().ToString();
      },
      "secret");
  EXPECT_EQ(run.terminal, "");
  EXPECT_TRUE(StartsWith(run.result, "failed reading private key: SSL errors: ")) << run.result;
}

TEST(PrivateKey, LoadFromPEM) {
  EXPECT_EQ(LoadPrivateKeyFromPEM("").error().ToString(), "empty pem block");
  // A certificate's PEM given as a key fails, and the library's error text is wrapped in a
  // key-specific prefix.
  auto from_cert = LoadPrivateKeyFromPEM(Pki().ca.cert_pem);
  ASSERT_FALSE(from_cert.ok());
  EXPECT_TRUE(StartsWith(from_cert.error().ToString(), "failed reading private key: SSL errors: "));
  auto key = LoadPrivateKeyFromPEM(Pki().client.key_pem);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->Equal(Pki().client.key));
  EXPECT_EQ(key->KeyType(), EVP_PKEY_EC);
  EXPECT_TRUE(key->MarshalPKCS1PrivateKeyPEM().ok());
  EXPECT_TRUE(key->MarshalPKCS1PrivateKeyDER().ok());
  auto pub_pem = key->MarshalPKIXPublicKeyPEM();
  ASSERT_TRUE(pub_pem.ok());
  EXPECT_TRUE(StartsWith(*pub_pem, "-----BEGIN PUBLIC KEY-----"));
  EXPECT_TRUE(key->MarshalPKIXPublicKeyDER().ok());
}

TEST(PrivateKey, SignAndVerify) {
  // ED25519 signs the message itself, so it takes no separate digest; m is nullptr for it and
  // SHA-256 for the other two key types.
  for (const char* type : {"EC", "RSA", "ED25519"}) {
    SCOPED_TRACE(type);
    PrivateKey key = TestPki::NewKey(type);
    bool ed = std::string(type) == "ED25519";
    Method m = ed ? nullptr : EvpSha256();
    auto sig = key.SignPKCS1v15(m, "payload");
    ASSERT_TRUE(sig.ok()) << sig.error().ToString();
    EXPECT_TRUE(key.VerifyPKCS1v15(m, "payload", *sig).ok());
    EXPECT_FALSE(key.VerifyPKCS1v15(m, "other", *sig).ok());
    // An empty signature is refused before the library is called, with its own message.
    EXPECT_EQ(key.VerifyPKCS1v15(m, "payload", "").error().ToString(),
              "verifypkcs1v15: 0-length sig");
    // Passing a digest with an ED25519 key is refused for both signing and verifying.
    if (ed) {
      EXPECT_EQ(key.SignPKCS1v15(EvpSha256(), "payload").error().ToString(),
                "signpkcs1v15: 0-length data or non-null digest");
      EXPECT_EQ(key.VerifyPKCS1v15(EvpSha256(), "payload", *sig).error().ToString(),
                "verifypkcs1v15: 0-length data or non-null digest");
    }
  }
}

TEST(Certificate, BuildingFailures) {
  auto cert = Certificate::New();
  ASSERT_TRUE(cert.ok());
  // SHA-1 is refused for signing, and the error names the digests to use instead.
  EXPECT_EQ(cert->Sign(Pki().ca.key, EvpMd::kSHA1).error().ToString(),
            "unsupported digest; you're probably looking for 'EVP_SHA256' or 'EVP_SHA512'");
  EXPECT_EQ(cert->AddExtension(NID_basic_constraints, "nonsense").error().ToString(),
            "failed to create x509v3 extension");
  // An empty serial is the number zero, which reads back in hex as "0".
  EXPECT_TRUE(cert->SetSerial("").ok());  // zero has no magnitude bytes
  EXPECT_EQ(cert->GetSerialNumberHex(), "0");
  // A custom extension stores the given bytes as they are and reads them back unchanged.
  EXPECT_TRUE(cert->AddCustomExtension(NID_netscape_comment, "raw bytes").ok());
  EXPECT_EQ(cert->GetExtensionValue(NID_netscape_comment), "raw bytes");
  auto name = cert->GetSubjectName();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->AddTextEntry("noSuchField", "x").error().ToString(),
            "failed to add x509 name text entry");
  // An unknown NID fails, and the error quotes the number.
  EXPECT_EQ(Nid2ShortName(999999).error().ToString(), "NID 999999 not found");
  EXPECT_EQ(*Nid2ShortName(NID_sha256), "SHA256");
  // AES-128-CBC: a 128-bit key is 16 bytes, and the IV and block are both 16 bytes.
  Cipher aes(EVP_aes_128_cbc());
  EXPECT_EQ(*aes.ShortName(), "AES-128-CBC");
  EXPECT_EQ(aes.KeySize(), 16);
  EXPECT_EQ(aes.IVSize(), 16);
  EXPECT_EQ(aes.BlockSize(), 16);
}

TEST(Certificate, HostChecks) {
  // A certificate for localhost, 127.0.0.1, ::1 and 10.0.0.1.
  auto c = TestPki::Issue("hosts", "DNS:localhost,IP:127.0.0.1,IP:::1,IP:10.0.0.1,email:a@b.c",
                          false, &Pki().ca);
  // SameAs compares against this shared error object, so only real mismatches match it; the text
  // alone would not show that.
  const Error& mismatch = HostMismatchError();
  struct Case {
    std::string host;
    const char* want;  // nullptr: ok
  } cases[] = {
      {"localhost", nullptr},
      {"[::1]", nullptr},
      {"::1", nullptr},
      {"10.0.0.1", nullptr},
      {"::ffff:10.0.0.1", nullptr},  // the mapped form is checked as IPv4
      {"127.0.0.1", nullptr},
      {"10.0.0.2", "host validation error"},
      {"[db1]", "host validation error"},   // not an address: a name, brackets kept
      {"[]", "host validation error"},
      {"[x", "host validation error"},
      {"fe80::1%eth0", "host validation error"},  // zones are not addresses here
      {"other.example", "host validation error"},
      {std::string("local\0host", 10), "hostname validation had an internal failure"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host);
    Status s = c.cert.VerifyHostname(tc.host);
    if (tc.want == nullptr) {
      EXPECT_TRUE(s.ok()) << s.error().ToString();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().ToString(), tc.want);
      // Only the mismatch cases are compared by identity. The embedded-NUL name fails with a
      // different error that is not a mismatch.
      if (std::string(tc.want) == "host validation error") {
        EXPECT_TRUE(s.error().SameAs(mismatch));
      }
    }
  }
  // Bracketed names and addresses with a zone are not parsed as IP addresses.
  EXPECT_FALSE(ParseIP("[db1]"));
  EXPECT_FALSE(ParseIP("fe80::1%eth0"));
  // The IPv4-mapped form parses to 16 bytes, yet the host check above still matches it against the
  // IPv4 entry 10.0.0.1.
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1")->size(), 16u);
  // Brackets are stripped only when they enclose something; "[]" stays as it is and is then
  // checked as a name.
  EXPECT_EQ(HostCandidate("[::1]"), "::1");
  EXPECT_EQ(HostCandidate("[]"), "[]");
  EXPECT_TRUE(c.cert.CheckEmail("a@b.c", 0).ok());
  EXPECT_TRUE(c.cert.CheckEmail("x@b.c", 0).error().SameAs(mismatch));
}

TEST(Ctx, CreationAndDialSettings) {
  // Version numbers that are not known protocol selectors are refused.
  for (int bad : {2, 7}) {
    EXPECT_EQ(Ctx::NewCtxWithVersion(bad).error().ToString(), "unknown ssl/tls version");
  }
  auto ctx = Ctx::NewCtx();
  ASSERT_TRUE(ctx.ok());
  Ctx& c = **ctx;
  // A new context already has the no-SSLv3 option set.
  EXPECT_NE(c.GetOptions() & kNoSSLv3, 0u);
  EXPECT_TRUE(StartsWith(c.SetCipherList("NO-SUCH-CIPHER").error().ToString(), "SSL errors: "));
  // One unknown name makes the whole list fail, even though HIGH is valid.
  EXPECT_TRUE(StartsWith(CheckCipherList("HIGH:TYPO").error().ToString(), "SSL errors: "));
  EXPECT_TRUE(c.SetCipherList("HIGH:!aNULL:-MD5:+RSA:@STRENGTH").ok());
  EXPECT_FALSE(c.LoadVerifyLocations(Pki().Path("missing.pem"), "").ok());
  EXPECT_TRUE(c.LoadVerifyLocations(Pki().Path("ca.pem"), "").ok());
  EXPECT_TRUE(c.SetDefaultVerifyPaths().ok());
  // Extra chain certificates keep the order they were added in: ca first, then ca2, as read back
  // from the library below.
  ASSERT_TRUE(c.AddChainCertificate(Pki().ca.cert).ok());
  ASSERT_TRUE(c.AddChainCertificate(Pki().ca2.cert).ok());
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get_extra_chain_certs(c.native(), &chain);
  ASSERT_EQ(sk_X509_num(chain), 2);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), Pki().ca.cert.native()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), Pki().ca2.cert.native()), 0);
  ASSERT_TRUE(c.UseCertificate(Pki().client.cert).ok());
  // The key must match the certificate set just above, so the certificate has to be set first.
  EXPECT_FALSE(c.UsePrivateKey(Pki().server.key).ok());  // not the certificate's key
  EXPECT_TRUE(c.UsePrivateKey(Pki().client.key).ok());
  EXPECT_TRUE(c.SetMinProtoVersion(kTLS12Version));
  EXPECT_TRUE(c.SetMaxProtoVersion(kTLS12Version));
}

TEST(Ctx, OtherSettings) {
  auto ctx = Ctx::NewCtxWithVersion(static_cast<int>(SslVersion::kTLSv1_2));
  ASSERT_TRUE(ctx.ok());
  Ctx& c = **ctx;
  // SetMode answers the mode bits after the change.
  EXPECT_NE(c.SetMode(kReleaseBuffers) & kReleaseBuffers, 0);
  EXPECT_NE(c.GetMode() & kReleaseBuffers, 0);
  // ClearOptions answers the options left after clearing.
  EXPECT_EQ(c.ClearOptions(kNoSSLv3) & kNoSSLv3, 0u);
  c.SetVerifyCallback([](bool ok, CertificateStoreCtx&) { return ok; });
  EXPECT_TRUE(c.GetVerifyCallback());
  c.SetVerifyMode(kVerifyPeer);
  EXPECT_EQ(c.VerifyMode(), kVerifyPeer);
  EXPECT_TRUE(c.GetVerifyCallback());  // the mode change keeps the callback
  c.SetVerifyDepth(4);
  EXPECT_EQ(c.GetVerifyDepth(), 4);
  EXPECT_TRUE(c.SetSessionId("gxr").ok());
  EXPECT_TRUE(c.SetNextProtos({"h2", "http/1.1"}).ok());
  // An ALPN entry has a one-byte length, so 256 bytes is too long; the error quotes the entry and
  // its length.
  EXPECT_EQ(c.SetNextProtos({std::string(256, 'p')}).error().ToString(),
            "proto length can't be more than 255. But got a proto " + std::string(256, 'p') +
                " with length 256");
  c.SetTimeout(std::chrono::seconds(42));
  EXPECT_EQ(c.GetTimeout(), std::chrono::seconds(42));
  c.SessSetCacheSize(77);
  EXPECT_EQ(c.SessGetCacheSize(), 77);
  // The previous mode is returned; a new context caches sessions on the server side.
  EXPECT_EQ(c.SetSessionCacheMode(SSL_SESS_CACHE_OFF), SSL_SESS_CACHE_SERVER);
  EXPECT_TRUE(c.DaneEnable().ok());
  c.DaneSetFlags(DANE_FLAG_NO_DANE_EE_NAMECHECKS);
  // DaneClearFlags answers the flags that were set before it cleared them.
  EXPECT_EQ(c.DaneClearFlags(DANE_FLAG_NO_DANE_EE_NAMECHECKS), DANE_FLAG_NO_DANE_EE_NAMECHECKS);
  EXPECT_EQ(c.SetEllipticCurve(NID_undef).error().ToString(), "unknown curve");
  EXPECT_TRUE(c.SetEllipticCurve(NID_X9_62_prime256v1).ok());
  // DH parameters of a named group, in PEM.
  EVP_PKEY* params = nullptr;
  // Generates DH parameters for the named group ffdhe2048, writes them as PEM to a memory BIO, and
  // loads that text through the code under test.
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  ASSERT_EQ(EVP_PKEY_paramgen_init(pctx), 1);
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("ffdhe2048"), 0),
                    OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX_set_params(pctx, p);
  ASSERT_EQ(EVP_PKEY_paramgen(pctx, &params), 1);
  EVP_PKEY_CTX_free(pctx);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_Parameters(bio, params);
  char* data = nullptr;
  // The memory data is not NUL-terminated, so the string is built with the returned length.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  // data points into the BIO, so the BIO is freed only after the copy is made.
  BIO_free(bio);
  EVP_PKEY_free(params);
  auto dh = LoadDHParametersFromPEM(pem);
  ASSERT_TRUE(dh.ok()) << dh.error().ToString();
  EXPECT_TRUE(c.SetDHParameters(*dh).ok());
  // nullopt removes any ticket store from the context.
  c.SetTicketStore(std::nullopt);

  CertificateStore store(*ctx);
  EXPECT_TRUE(store.LoadCertificatesFromPEM(Pki().ca.cert_pem + Pki().ca2.cert_pem).ok());
  // A PEM block with a body that is not valid base64 fails to load.
  EXPECT_FALSE(store.LoadCertificatesFromPEM("-----BEGIN CERTIFICATE-----\nxx\n-----END CERTIFICATE-----").ok());
}

}  // namespace
}  // namespace gxr::tls
