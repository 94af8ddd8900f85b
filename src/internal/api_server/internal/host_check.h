#pragma once
// Which requests the HTTP API server answers at all, by their Host and
// Origin headers: the defence of both control APIs against web pages.
//
// A browser sends a request wherever a page tells it to, and with DNS
// rebinding a page of evil.example can even have its own host name resolve
// to 127.0.0.1: the browser then reaches this server with the page's names
// in both headers ("Host: evil.example:PORT", "Origin: http://evil.example:
// PORT"), so comparing the two proves nothing. The server therefore checks
// the Host header against the addresses it listens on:
//
//  - the configured host itself, with the bound port (the port the kernel
//    picked when the configuration said 0);
//  - when that host is a loopback address or "localhost": also "localhost",
//    "127.0.0.1" and "[::1]", with the same port;
//  - when it listens on every interface (an empty host, "0.0.0.0", "::"):
//    any IP address literal, the loopback names and the machine's own host
//    name, with the same port. Every name under which the machine is known
//    cannot be listed, and accepting any name would give the protection up:
//    rebinding always uses a name the attacker owns, never an address
//    literal, so literals are safe to accept and other names are refused.
//
// A Host without a port means port 80. Names compare without regard to
// case; addresses compare as addresses ("[::0:1]" is "[::1]").
//
// A request that may change something (any method but GET and HEAD) that
// carries an Origin header must also come from a page of this server:
// "http://" followed by an accepted Host (the server speaks plain HTTP, so
// an "https://" page is another origin even on the same host and port).
// Requests without Origin (curl, scripts) pass this second rule. A request
// with more than one Host header, or (whatever its method) more than one
// Origin header, is refused: a browser never sends two, and which one
// counts would be in doubt.
//
// Thread-safety: a ListenAddress is immutable once made.

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace gxr::api_server {

class ListenAddress {
 public:
  // `host` as configured (an empty host, "0.0.0.0" or "::" means every
  // interface; "[::1]" may keep its brackets); `port` the bound port.
  // `machine_name` is the machine's host name, accepted when listening on
  // every interface (the constructor without it asks the system).
  ListenAddress(std::string_view host, int port, std::string machine_name);
  ListenAddress(std::string_view host, int port);

  // True when `authority` ("name[:port]" or "[v6]:port", as in a Host
  // header) names this server.
  bool Names(std::string_view authority) const;

 private:
  std::string host_;  // lower case, without brackets
  int port_;
  bool any_ = false;       // every interface
  bool loopback_ = false;  // a loopback address or "localhost"
  std::string machine_name_;  // lower case
};

// The refusal of a request by the rules above: the status (403) and the
// text to answer with, or nothing when the request may be served.
struct Refusal {
  int status = 403;
  std::string text;
};
std::optional<Refusal> CheckHostAndOrigin(const httplib::Request& req, const ListenAddress& self);

}  // namespace gxr::api_server
