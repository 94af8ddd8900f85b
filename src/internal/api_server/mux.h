#pragma once
// Mux: the path multiplexer of the HTTP API server (its route table).
//
// Patterns are paths. A pattern ending in "/" (a subtree, e.g. "/api/")
// serves that path and every path below it; any other pattern (e.g.
// "/metrics") serves that exact path only. The longest matching pattern
// wins. A request for a subtree's root without its final slash ("/api")
// that no pattern serves is redirected (301) to the root with the slash; a
// request whose path is not in clean form ("//x", "/a/../b", "/./c") is
// redirected to the clean path; an unserved path answers 404 with the text
// "404 page not found".
//
// Thread-safety: Handle must not run concurrently with other calls; the
// server never mutates a Mux that is serving (see APIServer). Serve is
// const and may run on many threads.

#include <httplib.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace gxr::api_server {

// A request handler. Runs on the connection's thread; must not throw (an
// escaping exception answers 500).
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Mux {
 public:
  // Registers `handler` under `pattern`, replacing a handler already
  // registered under the same pattern. A pattern that does not start with
  // "/" is a programming error and aborts.
  void Handle(std::string pattern, Handler handler);

  // Answers the request through the matching handler, or with a redirect or
  // a 404 as described above.
  void Serve(const httplib::Request& req, httplib::Response& res) const;

  bool empty() const { return routes_.empty(); }

 private:
  const Handler* Match(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> routes_;
};

// The clean form of a URL path: one slash between elements, no "." or ".."
// elements, rooted, trailing slash kept (as Go's net/http does).
std::string CleanPath(std::string_view path);

}  // namespace gxr::api_server
