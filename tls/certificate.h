#pragma once
// Certificate: holder of one library X509 reference, with loading from PEM,
// building and signing, and the host-name, address and e-mail checks.
//
// Copies share the library object and take a reference of their own
// (X509_up_ref), so a certificate lives as long as any holder, a context or
// an SSL object that uses it included. Name borrows an X509_NAME of its
// certificate and must not outlive it.
//
// Thread-safety: a holder may be read from any thread; the operations that
// change a certificate are meant for the thread that builds it.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/x509.h>

#include "base/result.h"
#include "tls/key.h"

namespace gxr::tls {

class Name {
 public:
  explicit Name(X509_NAME* name) : name_(name) {}
  X509_NAME* native() const { return name_; }
  // Appends an entry; `field` is a short or long name or a dotted number.
  Status AddTextEntry(std::string_view field, std::string_view value);
  // AddTextEntry for each entry, stopping at the first failure.
  Status AddTextEntries(const std::map<std::string, std::string>& entries);
  // The text of the first entry with `nid`, or nullopt.
  std::optional<std::string> GetEntry(int nid) const;

 private:
  X509_NAME* name_;
};

// X509_check_* flags; the transport always passes 0.
using CheckFlags = unsigned int;

class Certificate {
 public:
  Certificate() = default;
  // Adopts one reference to `x509` (may be null: an empty holder).
  explicit Certificate(X509* x509) : x_(x509) {}
  Certificate(const Certificate& other);
  Certificate& operator=(const Certificate& other);
  Certificate(Certificate&& other) noexcept;
  Certificate& operator=(Certificate&& other) noexcept;
  ~Certificate();

  // A new, empty version-3 certificate for building.
  static Result<Certificate> New();

  explicit operator bool() const { return x_ != nullptr; }
  X509* native() const { return x_; }

  // --- names and identity
  Result<Name> GetSubjectName() const;
  Result<Name> GetIssuerName() const;
  Status SetSubjectName(const Name& name);
  Status SetIssuerName(const Name& name);
  // The issuer's subject becomes this certificate's issuer name; the issuer
  // is kept and signs extensions added later.
  Status SetIssuer(const Certificate& issuer);
  // `magnitude`: the serial's big-endian bytes (empty is 0).
  Status SetSerial(std::string_view magnitude);
  Status SetIssueDate(std::chrono::seconds from_now);
  Status SetExpireDate(std::chrono::seconds from_now);
  long GetVersion() const;
  Status SetVersion(long version);
  std::string GetSerialNumberHex() const;
  Result<PublicKey> GetPublicKey() const;
  Status SetPubKey(const PublicKey& key);

  // --- extensions, signing, export
  Status AddExtension(int nid, std::string_view value);
  Status AddExtensions(const std::map<int, std::string>& extensions);
  Status AddCustomExtension(int nid, std::string_view value);
  // The raw value of the first extension with `nid`; empty when absent.
  std::string GetExtensionValue(int nid) const;
  // Only SHA-256, SHA-384 and SHA-512 are accepted.
  Status Sign(const PrivateKey& key, EvpMd digest);
  Result<std::string> MarshalPEM() const;
  Result<std::string> Hash(Method digest) const;

  // --- host checks
  // No error when the certificate names `host`: an IP address (IPv4, IPv6,
  // optionally in brackets, no zone) is checked as an address, anything
  // else as a host name (brackets kept).
  Status VerifyHostname(std::string_view host) const;
  // HostMismatchError() for no match; "... validation had an internal
  // failure" when the library fails (e.g. an embedded NUL byte).
  Status CheckHost(std::string_view host, CheckFlags flags) const;
  // `ip`: 4 or 16 address bytes; an IPv4-mapped IPv6 address is checked as
  // its IPv4 address.
  Status CheckIP(std::string_view ip, CheckFlags flags) const;
  Status CheckEmail(std::string_view email, CheckFlags flags) const;

 private:
  X509* x_ = nullptr;
  // Shared by copies of this holder: the issuer is immutable once set.
  std::shared_ptr<const Certificate> issuer_;
  PublicKey pub_key_;
};

// The first certificate of a PEM text. Errors: "empty pem block", or the
// library's "SSL errors: ..." when no certificate can be read.
Result<Certificate> LoadCertificateFromPEM(std::string_view pem);

// The address bytes of `text` (4 for IPv4, 16 for IPv6), or nullopt when it
// is not an address literal (zones are not accepted).
std::optional<std::string> ParseIP(std::string_view text);

// The candidate that VerifyHostname checks: the text inside brackets when
// `host` is "[...]" of at least 3 bytes, else `host`.
std::string_view HostCandidate(std::string_view host);

}  // namespace gxr::tls
