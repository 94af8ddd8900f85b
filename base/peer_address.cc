/*
 * Turns a socket address or gRPC's peer text into a PeerAddress and formats it back. Both parsers
 * fold an IPv4-mapped IPv6 address into plain IPv4, and keep an IPv6 zone only for an address that
 * stays IPv6. Text that does not parse as the family it names becomes a non-IP address holding the
 * whole text. Host and Text print through inet_ntop, and ShareKey reduces an IPv6 address to its
 * first 8 bytes as a /64 prefix.
 */
#include "base/peer_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace gxr {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; its last 4 bytes, from offset 12, are the
// IPv4 address.
constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// "65000" -> 65000; anything else (empty, not a number, too large) -> 0.
uint16_t ParsePort(std::string_view text) {
  // Allowing at most 5 digits keeps the sum far from overflowing an unsigned: 99999 fits, and the
  // check below turns 65536..99999 into 0.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return 0;
  }
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value > 65535 ? 0 : static_cast<uint16_t>(value);
}

}  // namespace

PeerAddress PeerAddress::FromSockaddr(const sockaddr_storage& addr) {
  PeerAddress p;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    p.family_ = AF_INET;
    std::memcpy(p.bytes_.data(), &a->sin_addr, 4);
    p.port_ = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    p.port_ = ntohs(a->sin6_port);
    if (std::memcmp(a->sin6_addr.s6_addr, kV4Mapped, sizeof(kV4Mapped)) == 0) {
      p.family_ = AF_INET;
      std::memcpy(p.bytes_.data(), &a->sin6_addr.s6_addr[12], 4);
    } else {
      p.family_ = AF_INET6;
      std::memcpy(p.bytes_.data(), a->sin6_addr.s6_addr, 16);
      if (a->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        // The interface's name when the index still names one, else the index in digits, e.g.
        // scope id 2 -> "2".
        p.scope_ = ::if_indextoname(a->sin6_scope_id, name) != nullptr ? name : std::to_string(a->sin6_scope_id);
      }
    }
  }
  return p;
}

PeerAddress PeerAddress::FromGrpcPeer(std::string_view peer) {
  std::string_view host;
  std::string_view port;
  if (peer.starts_with("ipv4:")) {
    const std::string_view rest = peer.substr(5);
    const size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
  } else if (peer.starts_with("ipv6:[")) {
    const std::string_view rest = peer.substr(6);
    // Searching for "]:" requires a port after the bracket; without one, host stays empty and the
    // peer ends up as a non-IP address.
    const size_t close = rest.find("]:");
    if (close != std::string_view::npos) {
      host = rest.substr(0, close);
      port = rest.substr(close + 2);
    }
  }
  std::string scope;
  // inet_pton refuses the '%', so the zone is split off first: "fe80::1%eth0" -> host "fe80::1",
  // scope "eth0".
  if (const size_t percent = host.find('%'); percent != std::string_view::npos && peer.starts_with("ipv6:")) {
    scope = host.substr(percent + 1);
    host = host.substr(0, percent);
  }
  PeerAddress p;
  uint8_t bytes[16] = {};
  const std::string text(host);
  if (peer.starts_with("ipv4:") && ::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    p.family_ = AF_INET;
    std::memcpy(p.bytes_.data(), bytes, 4);
  } else if (peer.starts_with("ipv6:") && ::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    if (std::memcmp(bytes, kV4Mapped, sizeof(kV4Mapped)) == 0) {
      p.family_ = AF_INET;
      std::memcpy(p.bytes_.data(), bytes + 12, 4);
    } else {
      p.family_ = AF_INET6;
      std::memcpy(p.bytes_.data(), bytes, 16);
      p.scope_ = std::move(scope);
    }
  } else {
    // The whole peer text is kept, its "ipv4:" or "ipv6:" prefix included.
    return PeerAddress(std::string(peer));
  }
  // A missing or malformed port gives 0, but the address still counts as IP.
  p.port_ = ParsePort(port);
  return p;
}

std::string PeerAddress::Host() const {
  if (family_ == 0) return other_;
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family_, bytes_.data(), text, sizeof(text));
  if (scope_.empty()) return text;
  return std::string(text) + "%" + scope_;
}

std::string PeerAddress::Text() const {
  if (family_ == 0) return other_;
  const std::string port = ":" + std::to_string(port_);
  // Brackets keep an IPv6 address's colons apart from the port's.
  return family_ == AF_INET6 ? "[" + Host() + "]" + port : Host() + port;
}

std::string PeerAddress::ShareKey() const {
  if (family_ != AF_INET6) return Host();
  // Bytes 8..15 stay zero, so 2001:db8:1:2::5 prints as "2001:db8:1:2::" before "/64"; any zone is
  // dropped.
  std::array<uint8_t, 16> prefix{};
  std::copy_n(bytes_.begin(), 8, prefix.begin());
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, prefix.data(), text, sizeof(text));
  return std::string(text) + "/64";
}

}  // namespace gxr
