#pragma once
// PeerAddress: the address of a client of one of the programs' listeners,
// and the one rule by which connections come from the same client.
//
// A client is an IPv4 address (an IPv4 address mapped into IPv6 counts as
// that IPv4 address, so a client is one whichever way it came), or the /64
// prefix of an IPv6 address, since one host is commonly given a whole /64
// and may take any address of it. Whatever a client may hold of a
// listener's budget is counted by ShareKey; logs name the client by Host
// (or Text, with the port).
//
//   PeerAddress peer = PeerAddress::FromSockaddr(addr);  // from accept4
//   log::String("peer", peer.Text())         // "10.0.0.7:5000", "[2001:db8::5]:5000"
//   shares.TryHold(peer.ShareKey(), 1);      // "10.0.0.7", "2001:db8::/64"
//   PeerAddress::FromGrpcPeer("ipv6:[::1]:5000").Host();  // "::1"
//
// An address that is not an IP address (a Unix socket, a peer text of
// another form) is kept as its text: Host, Text and ShareKey are that text,
// so such peers share a key only with the same text.
//
// A value type; thread-safety: as for any value.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace gxr {

class PeerAddress {
 public:
  // An empty address (not an IP address, of no text).
  PeerAddress() = default;
  // An address that is not an IP address, of text `text`.
  explicit PeerAddress(std::string text) : other_(std::move(text)) {}

  // The address in `addr` (as accept4 or getpeername fill it); a family
  // other than AF_INET and AF_INET6 gives an empty non-IP address.
  static PeerAddress FromSockaddr(const sockaddr_storage& addr);
  // gRPC's peer text: "ipv4:10.0.0.7:5000", "ipv6:[::1]:5000",
  // "ipv6:[fe80::1%eth0]:5000"; any other text is a non-IP address of that
  // text.
  static PeerAddress FromGrpcPeer(std::string_view peer);

  // Whether this is an IPv4 or IPv6 address.
  bool ip() const { return family_ != 0; }
  // The port (0 when not an IP address).
  uint16_t port() const { return port_; }
  // The address alone: "10.0.0.7", "2001:db8::5", "fe80::1%eth0" (IPv4
  // mapped into IPv6 as IPv4).
  std::string Host() const;
  // The address and its port: "10.0.0.7:5000", "[2001:db8::5]:5000".
  std::string Text() const;
  // The client this address belongs to (see above): "10.0.0.7",
  // "2001:db8:1:2::/64".
  std::string ShareKey() const;

  bool operator==(const PeerAddress&) const = default;

 private:
  int family_ = 0;  // AF_INET, AF_INET6, or 0: not an IP address
  std::array<uint8_t, 16> bytes_{};  // the first 4 for IPv4
  uint16_t port_ = 0;
  std::string scope_;  // an IPv6 address's zone ("eth0", "2"), without '%'
  std::string other_;  // a non-IP address's text
};

}  // namespace gxr
