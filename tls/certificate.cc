/*
 * Wraps the library's X509 certificate and X509_NAME so they can be built, loaded from PEM,
 * signed, exported and matched against a host name, IP address or email. A Certificate owns one
 * reference to its X509, taking one with X509_up_ref on copy and dropping it with X509_free, and
 * keeps shared copies of the issuer and public key it was given. An issued certificate is built
 * with New, then the name, serial, date and key setters, then SetIssuer before AddExtension so
 * that extensions are worked out against the issuer, then Sign and MarshalPEM. Library failures
 * are mostly turned into fixed messages with the error queue cleared; LoadCertificateFromPEM
 * reports the queue itself.
 */
#include "tls/certificate.h"

#include <arpa/inet.h>

#include <cstring>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tls/errors.h"
#include "tls/library.h"

namespace gxr::tls {
namespace {

// Errors made here carry Code::kUnknown and only the given text, never the library's reason.
Error Plain(std::string text) { return Error(Code::kUnknown, std::move(text)); }

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Pass-phrase callback that supplies none, so an encrypted PEM block fails instead of falling back
// to the library's own prompt.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

// --- Name --------------------------------------------------------------

Status Name::AddTextEntry(std::string_view field, std::string_view value) {
  // The field name is copied because the library needs it NUL-terminated, and a string_view need
  // not be.
  std::string f(field);
  // The queue is cleared before and after the call, so a failure here leaves nothing behind for a
  // later ErrorFromErrorQueue.
  ClearErrorQueue();
  int rc = X509_NAME_add_entry_by_txt(name_, f.c_str(), MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0);
  ClearErrorQueue();
  if (rc != 1) return Plain("failed to add x509 name text entry");
  return OkStatus();
}

// Entries are added in the map's key order, not the caller's. The first failure stops the loop,
// and the entries added before it stay in the name.
Status Name::AddTextEntries(const std::map<std::string, std::string>& entries) {
  for (const auto& [field, value] : entries) GXR_RETURN_IF_ERROR(AddTextEntry(field, value));
  return OkStatus();
}

std::optional<std::string> Name::GetEntry(int nid) const {
  // The first call, with no buffer, returns only the text length, or a negative value when nid is
  // absent. The second call fills a buffer one byte larger to hold the NUL. Example: common name
  // "client" gives 6, a 7-byte buffer, then a 6-character result.
  int len = X509_NAME_get_text_by_NID(name_, nid, nullptr, 0);
  if (len < 0) return std::nullopt;
  std::string text(static_cast<size_t>(len) + 1, '\0');
  len = X509_NAME_get_text_by_NID(name_, nid, text.data(), static_cast<int>(text.size()));
  if (len < 0) return std::nullopt;
  text.resize(static_cast<size_t>(len));
  return text;
}

// --- Certificate: holder ----------------------------------------------

Certificate::Certificate(const Certificate& other)
    : x_(other.x_), issuer_(other.issuer_), pub_key_(other.pub_key_) {
  // A copy shares the same X509, so the reference count goes up by one.
  if (x_ != nullptr) X509_up_ref(x_);
}

Certificate& Certificate::operator=(const Certificate& other) {
  if (this != &other) {
    // The new reference is taken before the old one is freed, so the X509 stays alive when both
    // objects already share it.
    if (other.x_ != nullptr) X509_up_ref(other.x_);
    X509_free(x_);
    x_ = other.x_;
    issuer_ = other.issuer_;
    pub_key_ = other.pub_key_;
  }
  return *this;
}

Certificate::Certificate(Certificate&& other) noexcept
    : x_(other.x_), issuer_(std::move(other.issuer_)), pub_key_(std::move(other.pub_key_)) {
  // The moved-from object holds null, and X509_free of null does nothing in its destructor.
  other.x_ = nullptr;
}

Certificate& Certificate::operator=(Certificate&& other) noexcept {
  if (this != &other) {
    X509_free(x_);
    x_ = other.x_;
    other.x_ = nullptr;
    issuer_ = std::move(other.issuer_);
    pub_key_ = std::move(other.pub_key_);
  }
  return *this;
}

Certificate::~Certificate() { X509_free(x_); }

Result<Certificate> Certificate::New() {
  Init();
  X509* x = X509_new();
  if (x == nullptr) {
    ClearErrorQueue();
    return Plain("failed to allocate certificate");
  }
  Certificate c(x);
  // A fresh certificate is set to version 3 at once, since extensions need that version.
  GXR_RETURN_IF_ERROR(c.SetVersion(X509_VERSION_3));
  return c;
}

Result<Certificate> LoadCertificateFromPEM(std::string_view pem) {
  Init();
  if (pem.empty()) return Plain("empty pem block");
  // The memory BIO reads pem in place, so it must not outlive pem; the unique_ptr frees it on
  // every return.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Plain("failed creating bio");
  ClearErrorQueue();
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
  // The queue was cleared first, so the error built here describes only this parse.
  if (x == nullptr) return ErrorFromErrorQueue();
  return Certificate(x);
}

// --- names and identity ------------------------------------------------

Result<Name> Certificate::GetSubjectName() const {
  // X509_get_subject_name returns the certificate's own name object, not a copy.
  X509_NAME* n = X509_get_subject_name(x_);
  if (n == nullptr) return Plain("failed to get subject name");
  return Name(n);
}

Result<Name> Certificate::GetIssuerName() const {
  X509_NAME* n = X509_get_issuer_name(x_);
  if (n == nullptr) return Plain("failed to get issuer name");
  return Name(n);
}

Status Certificate::SetSubjectName(const Name& name) {
  ClearErrorQueue();
  if (X509_set_subject_name(x_, name.native()) != 1) {
    ClearErrorQueue();
    return Plain("failed to set subject name");
  }
  return OkStatus();
}

Status Certificate::SetIssuerName(const Name& name) {
  ClearErrorQueue();
  if (X509_set_issuer_name(x_, name.native()) != 1) {
    ClearErrorQueue();
    return Plain("failed to set issuer name");
  }
  return OkStatus();
}

Status Certificate::SetIssuer(const Certificate& issuer) {
  // The issuer's subject becomes this certificate's issuer name. The shared copy of the issuer
  // lets AddExtension build its context against the issuer's X509.
  GXR_ASSIGN_OR_RETURN(Name subject, issuer.GetSubjectName());
  GXR_RETURN_IF_ERROR(SetIssuerName(subject));
  issuer_ = std::make_shared<const Certificate>(issuer);
  return OkStatus();
}

Status Certificate::SetSerial(std::string_view magnitude) {
  ClearErrorQueue();
  // BN_bin2bn of no bytes is 0; it never reads past the given length.
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()),
                         static_cast<int>(magnitude.size()), nullptr);
  ASN1_INTEGER* serial = bn != nullptr ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  bool ok = serial != nullptr && X509_set_serialNumber(x_, serial) == 1;
  // X509_set_serialNumber keeps its own copy, so both temporaries are freed whether or not it
  // succeeded; both free calls accept null.
  ASN1_INTEGER_free(serial);
  BN_free(bn);
  ClearErrorQueue();
  if (!ok) return Plain("failed to set serial");
  return OkStatus();
}

Status Certificate::SetIssueDate(std::chrono::seconds from_now) {
  // notBefore becomes the current time plus from_now seconds. Example: -3600 makes the certificate
  // valid from an hour ago.
  if (X509_gmtime_adj(X509_getm_notBefore(x_), static_cast<long>(from_now.count())) == nullptr) {
    ClearErrorQueue();
    return Plain("failed to set issue date");
  }
  return OkStatus();
}

Status Certificate::SetExpireDate(std::chrono::seconds from_now) {
  if (X509_gmtime_adj(X509_getm_notAfter(x_), static_cast<long>(from_now.count())) == nullptr) {
    ClearErrorQueue();
    return Plain("failed to set expire date");
  }
  return OkStatus();
}

long Certificate::GetVersion() const { return X509_get_version(x_); }

Status Certificate::SetVersion(long version) {
  if (X509_set_version(x_, version) != 1) {
    ClearErrorQueue();
    return Plain("failed to set certificate version");
  }
  return OkStatus();
}

std::string Certificate::GetSerialNumberHex() const {
  // The serial goes through a BIGNUM to uppercase hex with no prefix. Any failure gives an empty
  // string, not an error.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x_), nullptr);
  char* hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
  std::string out = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  ClearErrorQueue();
  return out;
}

Result<PublicKey> Certificate::GetPublicKey() const {
  // X509_get_pubkey returns a key with a reference of its own, which is handed to PublicKey.
  EVP_PKEY* key = X509_get_pubkey(x_);
  if (key == nullptr) {
    ClearErrorQueue();
    return Plain("no public key found");
  }
  return PublicKey(key);
}

Status Certificate::SetPubKey(const PublicKey& key) {
  pub_key_ = key;
  if (X509_set_pubkey(x_, key.native()) != 1) {
    ClearErrorQueue();
    return Plain("failed to set public key");
  }
  return OkStatus();
}

// --- extensions, signing, export --------------------------------------

Status Certificate::AddExtension(int nid, std::string_view value) {
  // Without SetIssuer the certificate counts as its own issuer, so issuer-derived extensions such
  // as an authority key identifier come from this certificate itself.
  X509* issuer = issuer_ ? issuer_->native() : x_;
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x_, nullptr, nullptr, 0);
  std::string v(value);
  ClearErrorQueue();
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v.c_str());
  if (ext == nullptr) {
    ClearErrorQueue();
    return Plain("failed to create x509v3 extension");
  }
  int rc = X509_add_ext(x_, ext, -1);
  // X509_add_ext stores its own copy, so ext is freed whatever the result.
  X509_EXTENSION_free(ext);
  ClearErrorQueue();
  if (rc != 1) return Plain("failed to add x509v3 extension");
  return OkStatus();
}

Status Certificate::AddExtensions(const std::map<int, std::string>& extensions) {
  for (const auto& [nid, value] : extensions) GXR_RETURN_IF_ERROR(AddExtension(nid, value));
  return OkStatus();
}

Status Certificate::AddCustomExtension(int nid, std::string_view value) {
  // Unlike AddExtension, value is stored as raw extension bytes without parsing and is marked
  // non-critical.
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  bool ok = os != nullptr &&
            ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size())) == 1;
  X509_EXTENSION* ext = ok ? X509_EXTENSION_create_by_NID(nullptr, nid, 0, os) : nullptr;
  ok = ext != nullptr && X509_add_ext(x_, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(os);
  ClearErrorQueue();
  if (!ok) return Plain("unable to add extension");
  return OkStatus();
}

std::string Certificate::GetExtensionValue(int nid) const {
  int pos = X509_get_ext_by_NID(x_, nid, -1);
  // Only the first extension with nid is read, and its raw DER bytes are returned. A missing
  // extension and an extension without data both give "", which cannot be told apart from an empty
  // value.
  if (pos < 0) return "";
  X509_EXTENSION* ext = X509_get_ext(x_, pos);
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  if (data == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
}

Status Certificate::Sign(const PrivateKey& key, EvpMd digest) {
  // Only these three digests are accepted; any other is refused before the library is called.
  if (digest != EvpMd::kSHA256 && digest != EvpMd::kSHA384 && digest != EvpMd::kSHA512) {
    return Plain(
        "unsupported digest; you're probably looking for 'EVP_SHA256' or 'EVP_SHA512'");
  }
  ClearErrorQueue();
  // X509_sign returns the signature's length, so only values of zero or below mean failure. The
  // signature covers the fields set so far, so Sign comes after every setter.
  if (X509_sign(x_, key.native(), DigestById(digest)) <= 0) {
    ClearErrorQueue();
    return Plain("failed to sign certificate");
  }
  return OkStatus();
}

Result<std::string> Certificate::MarshalPEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return Plain("failed to allocate memory BIO");
  if (PEM_write_bio_X509(bio.get(), x_) != 1) {
    ClearErrorQueue();
    return Plain("failed dumping certificate");
  }
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's buffer, so the text is copied into the string before
  // the unique_ptr frees the BIO.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Result<std::string> Certificate::Hash(Method digest) const {
  // The result is the raw digest bytes, not hex; SHA-256, for example, gives 32 bytes.
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (X509_digest(x_, digest, buf, &len) != 1) {
    ClearErrorQueue();
    return Plain("failed to digest certificate");
  }
  return std::string(reinterpret_cast<char*>(buf), len);
}

// --- host checks --------------------------------------------------------

std::optional<std::string> ParseIP(std::string_view text) {
  std::string s(text);
  // inet_pton stops at the first NUL, so without this check a longer text would be judged by its
  // prefix.
  if (s.size() != std::strlen(s.c_str())) return std::nullopt;  // embedded NUL
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

std::string_view HostCandidate(std::string_view host) {
  // One pair of brackets is stripped only when something lies between them, as in "[::1]"; "[]" is
  // returned unchanged.
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

Status Certificate::VerifyHostname(std::string_view host) const {
  // Brackets are stripped only to test for an IP. A host that is not an IP goes to CheckHost
  // exactly as given.
  if (auto ip = ParseIP(HostCandidate(host))) return CheckIP(*ip, 0);
  return CheckHost(host, 0);
}

Status Certificate::CheckHost(std::string_view host, CheckFlags flags) const {
  std::string copy(host);
  // The full length goes to the library, so an embedded NUL is refused.
  int rc = X509_check_host(x_, copy.c_str(), copy.size(), flags, nullptr);
  // The library answers 1 for a match, 0 for none and a negative value for an internal failure;
  // the IP and email checks below read it the same three ways.
  if (rc > 0) return OkStatus();
  if (rc == 0) return HostMismatchError();
  return Plain("hostname validation had an internal failure");
}

Status Certificate::CheckIP(std::string_view ip, CheckFlags flags) const {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, sizeof kMapped) == 0) ip.remove_prefix(12);
  int rc = X509_check_ip(x_, reinterpret_cast<const unsigned char*>(ip.data()), ip.size(), flags);
  if (rc > 0) return OkStatus();
  if (rc == 0) return HostMismatchError();
  return Plain("ip validation had an internal failure");
}

Status Certificate::CheckEmail(std::string_view email, CheckFlags flags) const {
  std::string copy(email);
  int rc = X509_check_email(x_, copy.c_str(), copy.size(), flags);
  if (rc > 0) return OkStatus();
  // An email mismatch reports HostMismatchError, the same error as a host or IP mismatch.
  if (rc == 0) return HostMismatchError();
  return Plain("email validation had an internal failure");
}

}  // namespace gxr::tls
