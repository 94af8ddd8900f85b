#include "tests/tls/tls_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tls/library.h"
#include "tls/socket.h"

namespace gxr::tls::testing {
namespace {

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error().ToString());
  return std::move(r).value();
}

void Must(const Status& s, const char* what) {
  if (!s.ok()) throw std::runtime_error(std::string(what) + ": " + s.error().ToString());
}

std::string KeyPem(const PrivateKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.native(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

PrivateKey TestPki::NewKey(const char* type) {
  Init();
  EVP_PKEY* key = std::string(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                  : std::string(type) == "RSA"
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  if (key == nullptr) throw std::runtime_error("keygen failed");
  return PrivateKey(key);
}

KeyAndCert TestPki::Issue(const std::string& cn, const std::string& sans, bool is_ca,
                          const KeyAndCert* issuer) {
  static int serial = 1;
  KeyAndCert out;
  out.key = NewKey();
  out.cert = Must(Certificate::New(), "new cert");
  Name subject = Must(out.cert.GetSubjectName(), "subject");
  Must(subject.AddTextEntries({{"CN", cn}, {"O", "gxr test"}}), "name");
  Must(out.cert.SetSubjectName(subject), "set subject");
  std::string serial_bytes(1, static_cast<char>(serial++));
  Must(out.cert.SetSerial(serial_bytes), "serial");
  Must(out.cert.SetIssueDate(std::chrono::seconds(-3600)), "issue date");
  Must(out.cert.SetExpireDate(std::chrono::seconds(24 * 3600)), "expire date");
  Must(out.cert.SetPubKey(out.key), "pubkey");
  if (issuer != nullptr) {
    Must(out.cert.SetIssuer(issuer->cert), "issuer");
  } else {
    Must(out.cert.SetIssuerName(subject), "self issuer");
  }
  std::map<int, std::string> ext;
  ext[NID_basic_constraints] = is_ca ? "critical,CA:TRUE" : "CA:FALSE";
  ext[NID_key_usage] = is_ca ? "critical,keyCertSign,cRLSign" : "digitalSignature,keyEncipherment";
  if (!sans.empty()) ext[NID_subject_alt_name] = sans;
  ext[NID_subject_key_identifier] = "hash";
  Must(out.cert.AddExtensions(ext), "extensions");
  Must(out.cert.Sign(issuer != nullptr ? issuer->key : out.key, EvpMd::kSHA256), "sign");
  out.cert_pem = Must(out.cert.MarshalPEM(), "pem");
  out.key_pem = KeyPem(out.key);
  return out;
}

TestPki::TestPki() {
  char tmpl[] = "/tmp/gxr_tls_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  const std::string local_sans = "DNS:localhost,IP:127.0.0.1,IP:::1";
  ca = Issue("gxr test CA", "", true, nullptr);
  ca2 = Issue("gxr test CA 2", "", true, nullptr);
  server = Issue("localhost", local_sans, false, &ca);
  other_server = Issue("other.example", "DNS:other.example", false, &ca);
  self_signed = Issue("localhost", local_sans, false, nullptr);
  client = Issue("client", "", false, &ca);

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, client.key.native(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                const_cast<char*>("secret"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  encrypted_key_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);

  WriteFile("ca.pem", ca.cert_pem);
  WriteFile("ca2.pem", ca2.cert_pem);
  WriteFile("server.pem", server.cert_pem);
  WriteFile("server.key", server.key_pem);
  WriteFile("client.pem", client.cert_pem);
  WriteFile("client.key", client.key_pem);
  WriteFile("client_chain.pem",
            client.cert_pem + "junk between blocks\n" + ca.cert_pem + ca2.cert_pem);
  WriteFile("encrypted.key", encrypted_key_pem);
}

TestPki::~TestPki() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TestPki::WriteFile(const std::string& name, const std::string& data) const {
  std::ofstream f(Path(name), std::ios::binary);
  f << data;
}

// --- TlsServer -----------------------------------------------------------

TlsServer::TlsServer(ServerOptions opts, Handler handler)
    : opts_(std::move(opts)), handler_(std::move(handler)) {
  Init();
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx_, opts_.min_version);
  SSL_CTX_set_max_proto_version(ctx_, opts_.max_version);
  if (opts_.identity != nullptr) {
    SSL_CTX_use_certificate(ctx_, opts_.identity->cert.native());
    SSL_CTX_use_PrivateKey(ctx_, opts_.identity->key.native());
  }
  if (!opts_.client_ca_pem.empty()) {
    auto ca = LoadCertificateFromPEM(opts_.client_ca_pem);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca->native());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  if (opts_.configure) opts_.configure(ctx_);
  Listen(opts_.ipv6);
  thread_ = std::thread([this] { Loop(); });
}

TlsServer::TlsServer(RawHandler raw) : TlsServer(ServerOptions{}, std::move(raw)) {}

TlsServer::TlsServer(ServerOptions opts, RawHandler raw)
    : opts_(std::move(opts)), raw_handler_(std::move(raw)) {
  Listen(opts_.ipv6);
  thread_ = std::thread([this] { Loop(); });
}

TlsServer::~TlsServer() {
  Stop();
  SSL_CTX_free(ctx_);
}

void TlsServer::Listen(bool ipv6) {
  // The server side writes through the library's socket BIO (plain write()),
  // which must not kill the test when a client has already gone.
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (opts_.receive_buffer > 0) {
    // Set before listen() so that accepted sockets inherit it.
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &opts_.receive_buffer, sizeof opts_.receive_buffer);
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("listen failed");
  }
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string TlsServer::Address() const {
  return (opts_.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> TlsServer::ServerNames() const {
  std::lock_guard lk(mu_);
  return server_names_;
}

void TlsServer::Loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lk(mu_);
      if (stopped_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
    }
    if (raw_handler_) {
      raw_handler_(fd);
    } else {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        {
          std::lock_guard lk(mu_);
          server_names_.push_back(name != nullptr ? name : "");
        }
        handler_(ssl, fd);
      } else {
        handler_(nullptr, fd);
      }
      SSL_free(ssl);
    }
    ERR_clear_error();
    {
      std::lock_guard lk(mu_);
      std::erase(open_fds_, fd);
    }
    ::close(fd);
  }
}

void TlsServer::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

TlsServer::Handler TlsServer::Echo() {
  return [](SSL* ssl, int) {
    if (ssl == nullptr) return;
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      if (SSL_write(ssl, buf, n) <= 0) break;
    }
    SSL_shutdown(ssl);
  };
}

namespace {

// One side of a proxied connection: the client (through TLS when `ssl` is
// set) or the upstream socket.
struct ProxySide {
  SSL* ssl = nullptr;
  int fd = -1;
  long Read(char* buf, size_t n) const {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool WriteAll(const char* buf, size_t n) const {
    if (ssl != nullptr) return SSL_write(ssl, buf, static_cast<int>(n)) == static_cast<int>(n);
    while (n > 0) {
      ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      buf += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool Pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
};

void RunProxy(const ProxySide& client, const std::string& upstream, const Notification* stall) {
  auto up = DialStream("tcp", upstream, std::chrono::seconds(5));
  if (!up.ok()) return;
  const ProxySide server{nullptr, (*up)->fd()};
  // The upstream socket is non-blocking; the proxy waits in poll() instead.
  const int flags = fcntl(server.fd, F_GETFL);
  fcntl(server.fd, F_SETFL, flags & ~O_NONBLOCK);
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{client.fd, POLLIN, 0}, {server.fd, POLLIN, 0}};
    if (!client.Pending() && ::poll(p, 2, -1) <= 0) break;
    if (client.Pending() || p[0].revents != 0) {
      if (stall != nullptr && stall->HasBeenNotified()) {
        WaitForHangUp(client.fd);
        return;
      }
      long n = client.Read(buf, sizeof buf);
      if (n <= 0 || !server.WriteAll(buf, static_cast<size_t>(n))) break;
    }
    if (p[1].revents != 0) {
      long n = server.Read(buf, sizeof buf);
      if (n <= 0 || !client.WriteAll(buf, static_cast<size_t>(n))) break;
    }
  }
  if (client.ssl != nullptr) SSL_shutdown(client.ssl);
}

}  // namespace

TlsServer::Handler TlsServer::Proxy(std::string upstream, const Notification* stall) {
  return [upstream, stall](SSL* ssl, int fd) {
    if (ssl == nullptr) return;
    RunProxy(ProxySide{ssl, fd}, upstream, stall);
  };
}

TlsServer::RawHandler TlsServer::RawProxy(std::string upstream, const Notification* stall) {
  return [upstream, stall](int fd) { RunProxy(ProxySide{nullptr, fd}, upstream, stall); };
}

void WaitForHangUp(int fd) {
  for (;;) {
    pollfd p{fd, POLLRDHUP, 0};
    int rc = ::poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc != 0) return;  // hung up, shut down or failed
  }
}

size_t MaxUnreadBytes(int receive_buffer) {
  // tcp_wmem: minimum, default and maximum send buffer of a TCP socket.
  size_t send_max = 64u << 20;  // when the system does not say
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  size_t min = 0, def = 0, max = 0;
  if (f >> min >> def >> max) send_max = max;
  return send_max + 2 * static_cast<size_t>(receive_buffer);
}

TerminalRun RunWithTerminal(const std::function<std::string()>& fn, const std::string& answer) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const std::string slave = ::ptsname(master);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A new session whose controlling terminal is the pseudo-terminal.
    ::close(master);
    ::close(out[0]);
    ::setsid();
    const int tty = ::open(slave.c_str(), O_RDWR);
    if (tty >= 0) ::ioctl(tty, TIOCSCTTY, 0);
    const std::string r = fn();
    (void)!::write(out[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(out[1]);
  bool answered = false;
  bool done = false;
  char buf[4096];
  while (!done) {
    pollfd p[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
    // Only a watchdog: the child answers at once unless something hangs.
    if (::poll(p, 2, 30'000) <= 0) {
      ::kill(pid, SIGKILL);
      run.result = "no answer from the child";
      break;
    }
    if (p[0].revents != 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        run.terminal.append(buf, static_cast<size_t>(n));
        if (!answered) {
          const std::string line = answer + "\n";
          (void)!::write(master, line.data(), line.size());
          answered = true;
        }
      }
    }
    if (p[1].revents != 0) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        run.result.append(buf, static_cast<size_t>(n));
      } else {
        done = true;  // the child has answered and exited
      }
    }
  }
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  ::close(master);
  return run;
}

}  // namespace gxr::tls::testing
