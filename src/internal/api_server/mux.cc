/*
 * Routes requests by path: Serve answers 400 for a path not starting with "/", redirects (301) any
 * path that CleanPath changes, then redirects a subtree root missing its slash, and finally calls
 * the handler that Match picks or answers 404. Match tries the exact pattern first, then the
 * longest pattern ending in "/" that prefixes the path.
 */
#include "src/internal/api_server/mux.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace gxr::api_server {
namespace {

constexpr char kTextPlain[] = "text/plain; charset=utf-8";

void Redirect(const httplib::Request& req, httplib::Response& res, const std::string& path) {
  std::string location = path;
  auto q = req.target.find('?');
  // The query part of the target is kept, so "/a//b?x=1" redirects to "/a/b?x=1".
  if (q != std::string::npos) location += req.target.substr(q);
  res.status = 301;
  res.set_header("Location", location);
  res.set_content("<a href=\"" + location + "\">Moved Permanently</a>.\n\n",
                  "text/html; charset=utf-8");
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" cleans to "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  // A trailing slash (or a final "." / ".." element) names a directory.
  std::string_view last = path.substr(path.rfind('/') + 1);
  // Example: "/a/b/.." yields parts {a}, out "/a", then gets "/" appended, giving "/a/".
  if (path.back() == '/' || last == "." || last == "..") out += '/';
  return out;
}

void Mux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') {
    // Patterns are constants of the programs: a bad one is a bug.
    std::fprintf(stderr, "api_server: invalid route pattern \"%s\"\n", pattern.c_str());
    std::abort();
  }
  routes_[std::move(pattern)] = std::move(handler);
}

const Handler* Mux::Match(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : routes_) {
    // Only subtree patterns can prefix-match, and one no longer than the best so far is skipped,
    // so "/api/v1/" beats "/api/" for "/api/v1/x".
    if (pattern.back() != '/' || pattern.size() <= best_len) continue;
    if (path.substr(0, pattern.size()) == pattern) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  return best;
}

void Mux::Serve(const httplib::Request& req, httplib::Response& res) const {
  const std::string& path = req.path;
  if (path.empty() || path[0] != '/') {
    res.status = 400;
    res.set_content("400 Bad Request", kTextPlain);
    return;
  }
  if (std::string clean = CleanPath(path); clean != path) {
    Redirect(req, res, clean);
    return;
  }
  // Example: with "/api/" registered but not "/api", a request for "/api" redirects to "/api/".
  if (routes_.find(path) == routes_.end() && path.back() != '/' &&
      routes_.find(path + "/") != routes_.end()) {
    Redirect(req, res, path + "/");
    return;
  }
  if (const Handler* h = Match(path)) {
    (*h)(req, res);
    return;
  }
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", kTextPlain);
}

}  // namespace gxr::api_server
