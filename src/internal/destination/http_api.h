#pragma once
// HTTPAPI: the destination's control API under "/api/" (version "v1").
//
//   GET  /api/v1/status       {"status": "...", "signature": {uuid: n, ...},
//                              "missing": [uuid, ...]}
//   POST /api/v1/stop         stops the running start (waits for its end)
//   POST /api/v1/start        starts the client (answers once it is launched)
//   POST /api/v1/restart      stop, then start
//   POST /api/v1/rebootstrap  stop, then start with a wipe and reload
//
// The client runs these requests one at a time. Each answers 200 when it was
// carried out, or the reason it was not: 409 for a start while one runs, or
// a restart or rebootstrap while a rebootstrap still loads; 503 once the
// client is closed, or when the request before it has not finished within a
// few seconds (nothing was done; try again). The status never waits for
// another request.
//
// Requests for another host and POSTs from a page of another origin never
// get here: the HTTP API server refuses them (403) first, so that a web page
// cannot make a browser wipe the destination cluster. The API has no other
// authentication: its server belongs on loopback or a private network.
//
// Ownership: the program sets the client once it is connected (SetClient);
// the client must outlive the requests that use it. Thread-safety: every
// method is thread-safe; handlers run on the HTTP server's threads.

#include <mutex>

#include "src/internal/api_server/mux.h"
#include "src/internal/destination/client.h"

namespace gxr::destination {

class HTTPAPI {
 public:
  // The handler of "/api/" (refers to this object, which must outlive it).
  api_server::Handler Handler();
  void SetClient(Client* client);

  void ServeHTTP(const httplib::Request& req, httplib::Response& res);

 private:
  void v1_api(const httplib::Request& req, const std::string& path, httplib::Response& res,
              Client& client);
  void Status(httplib::Response& res, Client& client);
  void Stop(httplib::Response& res, Client& client);
  void Start(httplib::Response& res, Client& client);
  void Restart(httplib::Response& res, Client& client);
  void Rebootstrap(httplib::Response& res, Client& client);

  std::mutex mu_;
  Client* client_ = nullptr;  // guarded by mu_
};

// The process-wide control API.
HTTPAPI& API();

}  // namespace gxr::destination
