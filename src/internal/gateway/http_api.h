#pragma once
// HTTPAPI: the gateway's HTTP control API, mounted at "/api/".
//
//   POST /api/v1/stop    pauses event delivery (200, empty body)
//   POST /api/v1/start   resumes it (200, empty body)
//
// Any other method, version or path (a trailing slash included) answers 404
// "404 page not found"; a request that arrives before the serving thread
// has made the Gateway (or after it is gone) answers 500 "Gateway is not
// initialized". Requests for another host and POSTs from a page of another
// origin never get here: the HTTP API server refuses them (403) first.
//
//   api_server::S().AddRoute("/api/", gateway::API().Handler());
//   gateway::API().SetGateway(gw);      // run(), once the record exists
//
// Ownership: the API shares the Gateway with run(), which sets it and clears
// it again before the Gateway is shut down; a request that took the Gateway
// just before it was cleared keeps it alive until it has answered.
// Thread-safety: every method may be called from any thread; control
// requests run on the HTTP server's connection threads.

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "src/internal/api_server/mux.h"

namespace gxr::gateway {

class Gateway;

class HTTPAPI {
 public:
  // Sets the Gateway the requests act on; null clears it.
  void SetGateway(std::shared_ptr<Gateway> gateway);

  // Answers one request under "/api/" (see the top comment).
  void ServeHTTP(httplib::Response& res, const httplib::Request& req);
  // Answers a request of version v1; `path` is what follows "/api/v1/".
  void v1_api(httplib::Response& res, const httplib::Request& req, std::string_view path);
  // Pause and resume, answering 200.
  void Stop(httplib::Response& res);
  void Start(httplib::Response& res);

  // The route handler that calls ServeHTTP; this API must outlive the
  // routes that hold it (the process-wide one does).
  api_server::Handler Handler();

 private:
  std::shared_ptr<Gateway> gateway() const;

  mutable std::mutex mu_;
  // Shared with run(), which owns the Gateway (see the top comment).
  std::shared_ptr<Gateway> gateway_;  // guarded by mu_
};

// The process-wide control API.
HTTPAPI& API();

}  // namespace gxr::gateway
