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
// - binds without port reuse, so a second program cannot share the address;
// - hands a connection over only once its client has acknowledged the
//   server's HTTP/2 settings (kMaxStreamsPerConnection streams at most).
//   gRPC 1.51 enforces the stream bound only from an acknowledgement on, so
//   a client that never sends one could otherwise open streams without end,
//   each taking memory before any call reaches the gateway. The listener
//   sends that SETTINGS frame itself as the connection's first bytes and
//   looks at the client's bytes without taking them (gRPC reads them all,
//   the acknowledgement included, which it takes for the one of its own
//   settings). A client that acknowledges before gRPC has sent its own
//   settings still gets past gRPC's bound; the gateway closes its connection
//   at its calls' bound (kMaxCallsPerConnection, gateway.h). A connection
//   whose client does not acknowledge within kHandshakeTimeout, or within
//   kHandshakeBytes, or that does not speak HTTP/2, is closed; so is one
//   whose client ends its side first, at once. The wait costs nothing
//   while nothing changes: the thread sleeps in poll until a client sends
//   more than it had, ends its side, or the nearest deadline passes.
// With BoundConnections on the server's builder, gRPC also closes (GOAWAY,
// then close) a connection that has had no call in flight for
// kMaxConnectionIdle, bounds the streams of a connection, and keeps its
// memory within kMemoryQuota. A connection with a call in flight (a
// destination's stream) is never idle.
//
// The calls that gRPC serves on a handed-over connection report the peer
// "fd:N" (N its descriptor); PeerAddress turns that into the client's
// address and CloseConnection ends the connection.
//
//   auto listener = Listener::Listen("127.0.0.1", "0");   // error names it
//   Listener::BoundConnections(builder);
//   std::unique_ptr<grpc::Server> server = builder.BuildAndStart();  // no ports
//   (*listener)->Serve(*server);
//   ...
//   (*listener)->Stop();  // before server->Shutdown()
//
// Threads: Serve starts the accepting thread (kAcceptThreadName), owned and
// joined by Stop (or the destructor); connections in their handshake wait on
// it too, so a slow client holds up nobody. Thread-safety: one owner calls Serve and Stop;
// port(), PeerAddress and CloseConnection may be called from any thread.

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/peer_address.h"
#include "base/result.h"

namespace gxr::gateway {

// The name of the accepting thread, as the system lists it.
inline constexpr char kAcceptThreadName[] = "gxr-grpc-accept";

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
  // outlive Stop. At most once. `handshake` is how long a client may take to
  // acknowledge the settings (a test's is shorter).
  void Serve(grpc::Server& server, std::chrono::milliseconds handshake = kHandshakeTimeout);
  // Stops accepting, joins the accepting thread, closes the socket and the
  // connections still in their handshake; connections already handed over
  // stay with the server. Idempotent.
  void Stop();

  // The address of the client of a call whose peer text is `peer`: for a
  // connection this listener handed over ("fd:N") the address it accepted,
  // otherwise PeerAddress::FromGrpcPeer(peer). Valid while a call on that
  // connection is in flight (gRPC keeps the descriptor until its last call
  // has ended).
  gxr::PeerAddress PeerAddress(std::string_view peer) const;
  // Shuts down (both ways) the connection of a call in flight whose peer
  // text is `peer`; gRPC then ends its calls and closes it. False, and
  // nothing done, when `peer` is not a connection this listener handed over,
  // its descriptor no longer holds it, or it was closed so already.
  bool CloseConnection(std::string_view peer) const;

  // Descriptors kept free of a budget of `budget`: an eighth, at least
  // kReserveFloor (the control API's connections, the sources' and the
  // log's) and at most kReserveCap, but never more than half the budget.
  static size_t Reserve(size_t budget);
  static constexpr size_t kReserveFloor = 512;
  static constexpr size_t kReserveCap = 4096;

  // Streams a client may open at once on one connection. A destination holds
  // one stream and a unary call now and then on its one channel.
  static constexpr int kMaxStreamsPerConnection = 8;
  // How long a client may take to acknowledge the server's settings, and
  // how much it may send before.
  static constexpr std::chrono::milliseconds kHandshakeTimeout{5000};
  static constexpr size_t kHandshakeBytes = 16 * 1024;
  // What the gRPC server's connections and calls may take of memory; past
  // it gRPC shrinks its reads, sends idle connections away and then cancels
  // streams.
  static constexpr size_t kMemoryQuota = 256u << 20;
  // How long a connection may stay open without a call in flight.
  static constexpr std::chrono::milliseconds kMaxConnectionIdle{30000};
  // Sets on `builder` the bounds on connections: idle ones (`idle`; a
  // test's is shorter), streams per connection and memory. Before
  // BuildAndStart.
  static void BoundConnections(grpc::ServerBuilder& builder, std::chrono::milliseconds idle = kMaxConnectionIdle);

 private:
  // A connection handed over to gRPC: whom it was accepted from, and
  // whether CloseConnection closed it.
  struct Handed {
    sockaddr_storage addr{};
    socklen_t len = 0;
    gxr::PeerAddress peer;
    bool closed = false;
  };

  Listener(int fd, int wake, int port) : fd_(fd), wake_(wake), port_(port) {}
  void Accept(grpc::Server& server, size_t limit, std::chrono::milliseconds handshake);
  // Records the connection and gives it to the server.
  void HandOver(grpc::Server& server, int conn, const sockaddr_storage& addr, socklen_t len,
                const gxr::PeerAddress& peer);
  // The record of a handed-over connection's peer text ("fd:N"); null when
  // there is none. Under handed_mu_.
  Handed* Find(std::string_view peer, int* fd) const;

  int fd_;    // the listening socket
  int wake_;  // an eventfd that Stop signals
  const int port_;
  mutable std::mutex handed_mu_;
  // By descriptor; an entry is replaced when its descriptor is accepted
  // again, which gRPC allows only once the old connection is closed.
  mutable std::unordered_map<int, Handed> handed_;  // guarded by handed_mu_
  std::jthread thread_;
};

}  // namespace gxr::gateway
