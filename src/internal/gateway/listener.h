#pragma once
// Listener: the gateway's gRPC listening socket, accepted by the gateway
// itself and handed connection by connection to the gRPC server.
//
// gRPC's own listener (1.51) stops accepting for good once an accept fails
// for want of descriptors, and it bounds nothing, so a burst of idle
// connections could take the descriptors that the sources, the control API
// and the log need. This one:
// - keeps a reserve of the process's descriptor budget (its soft
//   RLIMIT_NOFILE when Serve starts) free: a connection whose descriptor
//   falls into the reserve is closed at once, so its client sees the
//   connection end and dials again later;
// - when an accept fails for want of descriptors or memory, accepts again
//   after a short pause, so it serves again once connections have closed;
// - binds without port reuse, so a second program cannot share the address.
// With BoundConnections on the server's builder, gRPC also closes (GOAWAY,
// then close) a connection that has had no call in flight for
// kMaxConnectionIdle, one that never sent a byte included: idle or silent
// connections give their descriptors back, and a client's channel dials
// again at its next call. A connection with a call in flight (a
// destination's stream) is never idle.
//
//   auto listener = Listener::Listen("127.0.0.1", "0");   // error names it
//   Listener::BoundConnections(builder);
//   std::unique_ptr<grpc::Server> server = builder.BuildAndStart();  // no ports
//   (*listener)->Serve(*server);
//   ...
//   (*listener)->Stop();  // before server->Shutdown()
//
// Threads: Serve starts the accepting thread, owned and joined by Stop (or
// the destructor). Thread-safety: one owner calls Serve and Stop; port() and
// address() may be read from any thread.

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"

namespace gxr::gateway {

class Listener {
 public:
  // Listens on TCP at `host` (a name or an address, IPv6 within brackets or
  // not; empty: every interface) and `port` (decimal, 0: one the system
  // picks). Errors name the address: "listen tcp4 HOST:PORT: bind: Address
  // already in use".
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, const std::string& port);

  // Stop().
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port it listens on.
  int port() const { return port_; }

  // Starts accepting connections for `server`, which must be started and
  // outlive Stop. At most once.
  void Serve(grpc::Server& server);
  // Stops accepting, joins the accepting thread and closes the socket;
  // connections already handed over stay with the server. Idempotent.
  void Stop();

  // Descriptors kept free of a budget of `budget`.
  static size_t Reserve(size_t budget);

  // How long a connection may stay open without a call in flight.
  static constexpr std::chrono::milliseconds kMaxConnectionIdle{30000};
  // Sets on `builder` the bound on idle connections (`idle`; a test's is
  // shorter). Before BuildAndStart.
  static void BoundConnections(grpc::ServerBuilder& builder, std::chrono::milliseconds idle = kMaxConnectionIdle);

 private:
  Listener(int fd, int wake, int port) : fd_(fd), wake_(wake), port_(port) {}
  void Accept(grpc::Server& server, size_t limit);
  // Waits until the socket is readable (true) or Stop (false); with
  // `pause`, returns true after a pause whatever the socket holds.
  bool Wait(bool pause);

  int fd_;    // the listening socket
  int wake_;  // an eventfd that Stop signals
  const int port_;
  std::jthread thread_;
};

}  // namespace gxr::gateway
