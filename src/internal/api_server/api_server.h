#pragma once
// APIServer: the one HTTP server of each program, carrying its control API
// under "/api/" and, with metrics enabled, "/metrics".
//
//   auto& s = api_server::S();
//   s.Stop();                                   // on every configuration load
//   s.ClearRoutes();
//   s.AddRoute("/api/", control_api);
//   if (host and port set) status = s.Start(host + ":" + port);
//
// Start binds the address on the calling thread and then serves on a thread
// that the server owns. Every quantity a peer controls is bounded (Limits
// below): the time to send a request's headers and its body and to take the
// answers, the size of the headers and of the body, the time a keep-alive
// connection may wait idle, the requests and the time one connection may
// serve, and the connections open at once, in all and from one peer
// address. No one client can hold the server: at the connection cap (or a
// peer's share of it) a new connection takes the slot of the connection
// that has waited longest for a request (which is answered 503 if its
// request had begun, and closed); with none waiting it is answered 503 and
// closed. Stop closes the listener and every open
// connection at once and returns without waiting for requests in progress:
// their threads are kept (retired) and joined by a later Start or Stop once
// they have ended, or by the destructor. A stopped server can be started
// again, on the same or another address, with the route table in place at
// that time.
//
// Logged entries: "HTTP API server closed" (info) when Stop ended serving;
// "HTTP API server error" (error, field "error") when accepting ends with an
// error (the server then stays marked as started, without serving, until
// the next Stop); "HTTP API request refused" (warning, field "reason", and
// the request's method, path, Host and Origin cut to log::PeerText) for
// every request refused by the checks below. A listening failure is
// returned by Start, not logged.
//
// Every request is checked as soon as its headers are in, before any body
// is read; a refused request is answered and its connection closed:
//  - it must name this server in its one Host header, and a change asked by
//    a page of another origin (or with more than one Origin header) is
//    refused, on every route alike (403; see internal/host_check.h: the
//    protection of the control APIs against web pages);
//  - too many or too large headers: 431;
//  - a Content-Length that is not a plain decimal number, or two that differ,
//    or both Content-Length and Transfer-Encoding: 400; a transfer coding
//    other than "chunked": 501; a content coding other than "identity": 415;
//  - a body larger than the cap (the routes take none): 413, from its
//    Content-Length before reading it, or once a chunked body passes the cap.
// A request without Content-Length or Transfer-Encoding has an empty body
// and is answered at once; a body sent with a method that takes none (GET,
// HEAD, ...) is not read, and the connection ends after the answer. A body
// that does not arrive within its time limit is answered 400; answers that
// the client does not take within the write limit end the connection
// (reset: their rest could never be delivered).
//
// Routes: see Mux. Each request is answered with the route table current
// when it arrived, so replacing the table never pulls a handler from under
// a running request.
//
// Ownership: handlers are copied into the table; whatever they reference
// must outlive the requests that run them (a request may still be running
// after Stop; the destructor waits for all of them).
// Thread-safety: all methods are thread-safe (the configuration loader is
// the usual caller). Start and Stop do not wait for handlers; the
// destructor does, so a handler that never returns blocks it.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "src/internal/api_server/mux.h"

namespace gxr::api_server {

namespace internal {
class HttpServer;
}

// The bounds the server puts on its peers; the defaults are the programs'.
struct Limits {
  // A request's line and headers must arrive within this: for a
  // connection's first request counted from the accept, for later ones from
  // their first byte.
  std::chrono::milliseconds read_header_timeout{3000};
  // Its body, from the end of its headers.
  std::chrono::milliseconds read_body_timeout{5000};
  // What the server writes must be taken (acknowledged by the client's
  // TCP) within this, counted per connection from a write made while
  // everything before it had been taken, across pipelined answers: a
  // client that does not read its answers is cut within this whatever it
  // sends.
  std::chrono::milliseconds write_timeout{5000};
  // A keep-alive connection waiting longer for its next request is closed.
  std::chrono::milliseconds idle_timeout{60000};
  // A connection serves at most this many requests, and once this old the
  // answer to its next request is its last; the answer that reaches either
  // bound says "Connection: close".
  size_t max_requests_per_connection = 100;
  std::chrono::milliseconds max_connection_age{60000};
  // Connections open at once, in all and from one peer address (an IPv6
  // peer counts by its /64 prefix).
  size_t max_connections = 256;
  size_t max_connections_per_peer = 64;
  // The request line and the headers together, with their line ends.
  size_t max_header_bytes = 16 * 1024;
  size_t max_header_count = 100;
  // A body; a chunked one counts with its framing.
  size_t max_body_bytes = 4 * 1024;
};

class APIServer {
 public:
  APIServer();
  ~APIServer();  // Stop()

  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // Registers `handler` under `pattern` in the current route table.
  void AddRoute(std::string pattern, Handler handler);
  // Makes a new, empty route table current.
  void ClearRoutes();

  // Starts serving on `address` ("host:port"; an empty host means every
  // interface, port 0 any free port) unless the server is started (then
  // Ok). A listening failure is returned, its text naming the address
  // ("listen tcp 127.0.0.1:80: bind: Address already in use"), and leaves
  // the server stopped.
  [[nodiscard]] Status Start(std::string_view address);
  // Stops serving unless the server is not started: closes the listener and
  // every open connection and joins the accept thread; does not wait for
  // handlers still running.
  void Stop();

  bool started() const;
  // The port being listened on, or 0 when not started.
  int port() const;

  // Replaces the limits used by the next Start.
  void SetLimits(const Limits& limits);

 private:
  // Answers one request through the current route table.
  void Dispatch(const httplib::Request& req, httplib::Response& res) const;
  // Destroys the retired servers whose connection threads have all ended.
  void ReapRetired();

  mutable std::mutex mu_;
  // Shared with the requests in flight: each request holds the table it
  // started with while a new one may already have replaced it.
  std::shared_ptr<const Mux> mux_;  // guarded by mu_
  Limits limits_;                                  // guarded by mu_
  bool started_ = false;                           // guarded by mu_
  std::unique_ptr<internal::HttpServer> server_;   // guarded by mu_; null when not serving

  // Serializes Start and Stop against each other (mu_ cannot be held while
  // Stop joins the serving thread, whose requests take mu_).
  std::mutex lifecycle_mu_;
  // Stopped servers whose requests may still run; each joins its connection
  // threads when destroyed.
  std::vector<std::unique_ptr<internal::HttpServer>> retired_;  // guarded by lifecycle_mu_
  std::jthread serve_thread_;  // guarded by lifecycle_mu_; last member: joined first
};

// The process-wide server, made on first use (thread-safe).
APIServer& S();

}  // namespace gxr::api_server
