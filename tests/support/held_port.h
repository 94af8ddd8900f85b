#pragma once
// HeldPort: a loopback TCP port that stays reserved for one test while the
// servers on it come and go.
//
// The object owns a socket bound to 127.0.0.1 with SO_REUSEADDR that never
// listens. While it is bound, Linux gives the port to no bind to port 0
// (without net.ipv4.ip_autobind_reuse, which is off by default) and uses
// it as the local port of no outgoing connection, so nobody on the machine
// takes it by chance. A server whose listener sets SO_REUSEADDR too (the
// gateway's gRPC server, the HTTP API server, the scripted test servers)
// binds and listens on the held port, and after it stopped or was killed
// the next one binds it again; while none listens, connections to the port
// are refused. Only a bind that names the port can share it, and tests
// bind port 0.
//
//   HeldPort grpc;                       // port() chosen by the system
//   config.port = grpc.port();           // each start of the program binds it
//
// Ownership: the object owns the socket and closes it in its destructor.
// Thread-safety: immutable once made.

#include <cstdint>

namespace gxr::testsupport {

class HeldPort {
 public:
  // Binds a port the system chooses. Aborts when the system has none: no
  // test can go on without it.
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace gxr::testsupport
