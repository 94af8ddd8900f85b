#pragma once
// Internal: one listening run of the HTTP API server on top of cpp-httplib.
//
// httplib parses requests and writes responses; this class owns everything
// about sockets and time:
//  - the listener is created here (SO_REUSEADDR only, never SO_REUSEPORT, so
//    a port in use fails the bind instead of being shared), which also gives
//    the bind's exact error;
//  - the accept loop is ours: temporary accept failures (descriptor or
//    memory exhaustion, aborted connections) are retried with a growing
//    pause instead of ending the server;
//  - each accepted connection is served on a thread of its own, owned and
//    joined here; which connections may be open at once, in all and per
//    peer address, is ConnectionSlots' decision. A new connection that
//    takes the slot of a waiting one is served at once; the evicted one is
//    woken (its socket shut down for reading) and ends: with a 503 answer
//    when any byte of a request had come, else quietly. A refused
//    connection is answered 503 with the reason and closed at once,
//    without a thread;
//  - the head of each request (line and headers) is read here, within its
//    size, count and time limits, before httplib parses it; the request is
//    then screened (Host and Origin, framing, the announced body size)
//    before httplib reads any body; its body is read within the body limits
//    and its answer written within the write limit (see ConnStream);
//  - a kept-alive connection ends after `max_requests_per_connection`
//    requests, or after its first answer once `max_connection_age` old:
//    that answer says "Connection: close";
//  - Shutdown closes the listener and every open connection at once,
//    without waiting for requests in progress.
// A request without a length is taken to have an empty body.
//
// Life cycle: Listen (binds) → Serve (blocks the serving thread until
// Shutdown or an accept failure) → Shutdown (from another thread) → the
// destructor, which joins every connection thread. A HttpServer serves once.
// The destructor must not run while Serve does.
//
// Thread-safety: Shutdown may be called from any thread, concurrently with
// Serve; Listen and Serve are called by the owner in that order.

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "src/internal/api_server/api_server.h"
#include "src/internal/api_server/internal/conn_slots.h"
#include "src/internal/api_server/internal/host_check.h"
#include "src/internal/api_server/mux.h"

namespace gxr::api_server::internal {

// "host:port" split into its parts; "[v6]:port" loses its brackets, an empty
// host means every IPv4 interface. Fails for a missing or non-numeric port.
struct HostPort {
  std::string host;
  int port = 0;
};
Result<HostPort> ParseAddress(std::string_view address);

class HttpServer : private httplib::Server {
 public:
  // `dispatch` answers every request (all methods); it must outlive Serve.
  HttpServer(Handler dispatch, Limits limits);
  ~HttpServer() override;  // Shutdown, then joins the connection threads

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Creates the listening socket on `address`. Errors read like
  // "listen tcp 127.0.0.1:80: bind: Address already in use".
  Status Listen(std::string_view address);
  // The bound port (after a successful Listen).
  int port() const { return port_; }

  // Accepts connections until Shutdown; Ok when Shutdown ended it, else the
  // accept error (open connections are then still served until Shutdown).
  Status Serve();

  // Closes the listener and every open connection. Idempotent.
  void Shutdown();

  // True once every connection thread has ended (the destructor then
  // returns without waiting).
  bool Idle();

 private:
  // Serves connection `id` until the peer closes it, a limit passes, a
  // request is refused, it is evicted, or Shutdown; then closes it. Runs on
  // the connection's thread.
  void ServeConnection(uint64_t id, int fd);
  // Checks a request whose head httplib has parsed, before its body: Host
  // and Origin, then its framing and announced size. A refused request is
  // logged and rewritten so that httplib reads no body and the route
  // handler answers the refusal; the connection must close after it.
  std::optional<Refusal> Screen(httplib::Request& req) const;
  // Starts the thread of a freshly accepted connection from `peer`, or
  // refuses it (see ConnectionSlots); reaps finished threads.
  void StartConnection(int fd, const sockaddr_storage& peer);
  // Connection `id` waits for a request (head) from now on / is busy from
  // now on. SetBusy is false when the connection was evicted meanwhile.
  void SetWaiting(uint64_t id);
  bool SetBusy(uint64_t id);
  void JoinConnections();

  const Handler dispatch_;
  const Limits limits_;
  std::string address_;
  int port_ = 0;
  std::optional<ListenAddress> self_;  // set by Listen, before Serve
  int listen_fd_ = -1;  // owned; closed by the destructor only, so no other
                        // thread can ever act on a reused descriptor number

  std::mutex mu_;
  std::condition_variable cv_;          // wakes accept back-off pauses
  bool shutdown_ = false;               // guarded by mu_
  ConnectionSlots slots_;               // guarded by mu_
  // guarded by mu_: the sockets of the open connections by id (the evicted
  // ones too, until their threads close them), each closed by its own thread.
  std::map<uint64_t, int> conns_;
  std::map<uint64_t, std::thread> threads_;  // guarded by mu_: connection threads by id
  std::vector<uint64_t> finished_;      // guarded by mu_: threads done, to join
};

}  // namespace gxr::api_server::internal
