#pragma once
// Test fixtures of the TLS transport: certificates made at test time and an
// in-process TLS server on loopback.
//
// TestPki builds, with the library API: a CA and a server certificate for
// localhost, 127.0.0.1 and ::1 signed by it; a server certificate for
// another name; a self-signed server certificate; a second CA; a client
// certificate; an encrypted PKCS#8 key. Everything is also written as PEM
// files into a fresh temporary directory, removed by the destructor.
//
// TlsServer accepts connections on a loopback port in a thread of its own
// and runs a handler per connection (one at a time). Stop() (and the
// destructor) shuts every socket down and joins the thread.

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "tls/certificate.h"
#include "tls/key.h"

namespace gxr::tls::testing {

struct KeyAndCert {
  PrivateKey key;
  Certificate cert;
  std::string key_pem;
  std::string cert_pem;
};

class TestPki {
 public:
  TestPki();
  ~TestPki();

  KeyAndCert ca;
  KeyAndCert ca2;
  KeyAndCert server;        // localhost, 127.0.0.1, ::1; signed by ca
  KeyAndCert other_server;  // other.example; signed by ca
  KeyAndCert self_signed;   // localhost, 127.0.0.1, ::1; its own issuer
  KeyAndCert client;        // "client"; signed by ca
  std::string encrypted_key_pem;  // PKCS#8, AES-256-CBC, pass phrase "secret"

  // Files in dir(): ca.pem, ca2.pem, server.pem, server.key, client.pem,
  // client.key, client_chain.pem (client, ca: three blocks with ca2),
  // encrypted.key.
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteFile(const std::string& name, const std::string& data) const;

  static PrivateKey NewKey(const char* type = "EC");
  // A certificate for `sans` (subjectAltName text) signed by `issuer`, or
  // self-signed when `issuer` is null.
  static KeyAndCert Issue(const std::string& cn, const std::string& sans, bool is_ca,
                          const KeyAndCert* issuer);

 private:
  std::string dir_;
};

struct ServerOptions {
  const KeyAndCert* identity = nullptr;
  long min_version = TLS1_2_VERSION;
  long max_version = TLS1_3_VERSION;
  // Verify clients against this CA (PEM) and require a certificate.
  std::string client_ca_pem;
  bool ipv6 = false;
  // Called with the server's context before it is used (tickets, SNI...).
  std::function<void(SSL_CTX*)> configure;
  // > 0: the receive buffer of accepted sockets (fixed, so a server that
  // stops reading stops the client after a known number of bytes).
  int receive_buffer = 0;
};

class TlsServer {
 public:
  // Runs per accepted connection: `ssl` has finished its handshake (or is
  // null when the handshake failed, then `fd` is the raw socket). The
  // handler may use `fd` for raw actions (shutdown without notification).
  using Handler = std::function<void(SSL* ssl, int fd)>;
  // Handler that gets the raw socket only; no TLS at all.
  using RawHandler = std::function<void(int fd)>;

  TlsServer(ServerOptions opts, Handler handler);
  explicit TlsServer(RawHandler raw);
  // Raw handler; of `opts` only `ipv6` and `receive_buffer` count.
  TlsServer(ServerOptions opts, RawHandler raw);
  ~TlsServer();

  int port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:<port>" or "[::1]:<port>"
  // Server names received (SNI), one per handshake ("" for none).
  std::vector<std::string> ServerNames() const;
  void Stop();

  // Echoes everything until the peer closes.
  static Handler Echo();
  // Forwards plaintext between the client and `upstream` (host:port) until
  // either side ends. Once `stall` (if given) is notified, the proxy reads
  // nothing more from the client and waits until the client hangs up or the
  // server stops: a peer whose receive window fills up. RawProxy does the
  // same without TLS.
  static Handler Proxy(std::string upstream, const Notification* stall = nullptr);
  static RawHandler RawProxy(std::string upstream, const Notification* stall);

 private:
  void Listen(bool ipv6);
  void Loop();

  ServerOptions opts_;
  Handler handler_;
  RawHandler raw_handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<int> open_fds_;             // guarded by mu_
  std::vector<std::string> server_names_;  // guarded by mu_
  bool stopped_ = false;                  // guarded by mu_
  std::thread thread_;  // joined by Stop
};

// Blocks, reading nothing, until `fd` is shut down (TlsServer::Stop) or the
// peer hangs up.
void WaitForHangUp(int fd);

// The most bytes a client may have written that a peer which reads nothing
// has not taken: the largest send buffer of a loopback TCP socket plus a
// receive buffer of `receive_buffer` bytes (the kernel doubles it).
size_t MaxUnreadBytes(int receive_buffer);

// Runs `fn` in a child process whose controlling terminal is a fresh
// pseudo-terminal and answers the first thing the child writes to that
// terminal (a prompt) with `answer` and a new line. Without a terminal a
// library that would prompt fails the same way as one that never prompts;
// with one, a prompt shows and, answered, changes the outcome.
struct TerminalRun {
  std::string result;    // what `fn` answered in the child
  std::string terminal;  // everything the child wrote to the terminal
};
TerminalRun RunWithTerminal(const std::function<std::string()>& fn, const std::string& answer);

}  // namespace gxr::tls::testing
