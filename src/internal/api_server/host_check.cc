#include "src/internal/api_server/internal/host_check.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <utility>

namespace gxr::api_server {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The canonical text of an IP address literal ("::0:1" → "::1"), or nothing
// for a name.
std::optional<std::string> CanonicalIp(const std::string& host) {
  std::array<unsigned char, 16> bytes{};
  char text[INET6_ADDRSTRLEN] = {};
  for (int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, host.c_str(), bytes.data()) == 1 &&
        ::inet_ntop(family, bytes.data(), text, sizeof(text)) != nullptr) {
      return std::string(text);
    }
  }
  return std::nullopt;
}

// A host as compared: lower case, without brackets, addresses canonical.
std::string Normal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string lower = Lower(host);
  if (std::optional<std::string> ip = CanonicalIp(lower)) return *ip;
  return lower;
}

bool IsLoopback(const std::string& normal) {
  return normal == "localhost" || normal == "::1" || normal.starts_with("127.");
}

// "name[:port]" or "[v6][:port]" split into the normal host and the port
// (80 when left out); nothing when malformed.
std::optional<std::pair<std::string, int>> SplitAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    if (!CanonicalIp(std::string(host.substr(1, host.size() - 2)))) return std::nullopt;
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
        return std::nullopt;
      }
    }
  }
  int value = 80;  // also for "host:" (an empty port is the default one)
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
  }
  return std::make_pair(Normal(host), value);
}

std::string MachineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

}  // namespace

ListenAddress::ListenAddress(std::string_view host, int port, std::string machine_name)
    : host_(Normal(host)), port_(port), machine_name_(Lower(machine_name)) {
  any_ = host_.empty() || host_ == "0.0.0.0" || host_ == "::";
  loopback_ = IsLoopback(host_);
}

ListenAddress::ListenAddress(std::string_view host, int port)
    : ListenAddress(host, port, MachineName()) {}

bool ListenAddress::Names(std::string_view authority) const {
  std::optional<std::pair<std::string, int>> a = SplitAuthority(authority);
  if (!a || a->second != port_) return false;
  const std::string& host = a->first;
  if (host == host_) return true;
  if ((loopback_ || any_) && (host == "localhost" || host == "127.0.0.1" || host == "::1")) return true;
  if (any_) return CanonicalIp(host).has_value() || (!machine_name_.empty() && host == machine_name_);
  return false;
}

std::optional<Refusal> CheckHostAndOrigin(const httplib::Request& req, const ListenAddress& self) {
  // Exactly one Host header, naming this server.
  if (req.get_header_value_count("Host") != 1 || !self.Names(req.get_header_value("Host"))) {
    return Refusal{403, "403 forbidden: request for another host"};
  }
  // One Origin at most, on every method: with two, the one checked here
  // need not be the one a proxy or a later check would read.
  if (req.get_header_value_count("Origin") > 1) return Refusal{403, "403 forbidden: cross-origin request"};
  if (req.method == "GET" || req.method == "HEAD" || !req.has_header("Origin")) return std::nullopt;
  const std::string origin_header = req.get_header_value("Origin");  // returned by value
  std::string_view origin = origin_header;
  // "http://" and an authority: no path, query, fragment or user part.
  if (!origin.starts_with("http://")) return Refusal{403, "403 forbidden: cross-origin request"};
  origin.remove_prefix(7);
  if (origin.find_first_of("/?#@") != std::string_view::npos || !self.Names(origin)) {
    return Refusal{403, "403 forbidden: cross-origin request"};
  }
  return std::nullopt;
}

}  // namespace gxr::api_server
