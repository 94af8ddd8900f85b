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
//    joined here; at most `max_connections` are open at once: at the cap a
//    new connection takes the slot of the keep-alive connection that has
//    waited longest for its next request (closed), and when none waits it
//    is answered 503 and closed at once;
//  - the head of each request (line and headers) is read here, within its
//    size, count and time limits, before httplib parses it; the request is
//    then screened (Host and Origin, framing, the announced body size)
//    before httplib reads any body; its body is read within the body limits
//    and its answer written within the write limit (see APIServer);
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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "src/internal/api_server/api_server.h"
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
  // Serves one connection until the peer closes it, a limit passes, a
  // request is refused, or Shutdown; then closes it. Runs on the
  // connection's thread.
  void ServeConnection(int fd);
  // Checks a request whose head httplib has parsed, before its body: Host
  // and Origin, then its framing and announced size. A refused request is
  // logged and rewritten so that httplib reads no body and the route
  // handler answers the refusal; the connection must close after it.
  std::optional<Refusal> Screen(httplib::Request& req) const;
  // Starts the thread of a freshly accepted connection, or refuses it when
  // max_connections are open; reaps finished ones.
  void StartConnection(int fd);
  // Waits, within the idle limit, for the next request of keep-alive
  // connection `fd`, which meanwhile may give its slot to a new connection.
  // `wait_readable(until)` waits for the connection's next bytes. True when
  // the next request's first bytes are there.
  bool WaitIdle(int fd, const std::function<bool(TimePoint)>& wait_readable);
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
  std::set<int> conns_;                 // guarded by mu_: open connection sockets
  // guarded by mu_: the connections waiting for their next request, by
  // when they began to wait (the oldest first).
  std::map<uint64_t, int> idle_;
  uint64_t next_idle_ = 0;              // guarded by mu_
  std::map<uint64_t, std::thread> threads_;  // guarded by mu_: connection threads
  std::vector<uint64_t> finished_;      // guarded by mu_: threads done, to join
  uint64_t next_thread_id_ = 0;         // guarded by mu_
};

}  // namespace gxr::api_server::internal
