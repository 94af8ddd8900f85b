// A client's address as the listeners see it, and which addresses count as
// one client.
#include "base/peer_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace gxr {
namespace {

// Builds a zeroed sockaddr_storage, writes the port in network byte order and, for IPv6 only, the
// scope id, then parses the text into the family's address field, the way an accepted socket would
// report a peer.
PeerAddress FromSockaddr(int family, const char* text, uint16_t port, uint32_t scope = 0) {
  sockaddr_storage addr{};
  addr.ss_family = static_cast<sa_family_t>(family);
  void* at = nullptr;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_port = htons(port);
    at = &a->sin_addr;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_port = htons(port);
    a->sin6_scope_id = scope;
    at = &a->sin6_addr;
  }
  // inet_pton returns 1 only on success; on failure the check fails the test but the helper still
  // returns a PeerAddress built from the zeroed address bytes.
  EXPECT_EQ(::inet_pton(family, text, at), 1) << text;
  return PeerAddress::FromSockaddr(addr);
}

// One table of cases checks the three renderings together. IPv4 keys drop the port. IPv6 keys keep
// only the /64 prefix, so 2001:db8:1:2:aaaa::1 shares under 2001:db8:1:2::/64. A v4-mapped address
// is rendered as plain IPv4. A socket scope shows as its number (%4242) while gRPC text keeps the
// interface name (%eth0). gRPC text that is no IP address passes through unchanged in all three. A
// zeroed sockaddr gives empty strings.
TEST(PeerAddressTest, TextsAndShareKeys) {
  struct Case {
    const char* name;
    PeerAddress peer;
    const char* host;
    const char* text;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"IPv4", FromSockaddr(AF_INET, "10.0.0.7", 5000), "10.0.0.7", "10.0.0.7:5000", "10.0.0.7"},
      {"IPv4 mapped into IPv6", FromSockaddr(AF_INET6, "::ffff:10.1.2.3", 80), "10.1.2.3", "10.1.2.3:80",
       "10.1.2.3"},
      {"IPv6", FromSockaddr(AF_INET6, "2001:db8:1:2:aaaa::1", 443), "2001:db8:1:2:aaaa::1",
       "[2001:db8:1:2:aaaa::1]:443", "2001:db8:1:2::/64"},
      {"IPv6 loopback", FromSockaddr(AF_INET6, "::1", 1), "::1", "[::1]:1", "::/64"},
      {"IPv6 link-local, by its interface's number", FromSockaddr(AF_INET6, "fe80::1", 7, 4242), "fe80::1%4242",
       "[fe80::1%4242]:7", "fe80::/64"},
      {"not an IP address", PeerAddress::FromSockaddr(sockaddr_storage{}), "", "", ""},
      {"gRPC IPv4", PeerAddress::FromGrpcPeer("ipv4:10.0.0.7:5000"), "10.0.0.7", "10.0.0.7:5000", "10.0.0.7"},
      {"gRPC IPv6", PeerAddress::FromGrpcPeer("ipv6:[2001:db8::5]:5000"), "2001:db8::5", "[2001:db8::5]:5000",
       "2001:db8::/64"},
      {"gRPC IPv4 mapped", PeerAddress::FromGrpcPeer("ipv6:[::ffff:127.0.0.2]:5000"), "127.0.0.2",
       "127.0.0.2:5000", "127.0.0.2"},
      {"gRPC link-local", PeerAddress::FromGrpcPeer("ipv6:[fe80::1%eth0]:5000"), "fe80::1%eth0",
       "[fe80::1%eth0]:5000", "fe80::/64"},
      {"gRPC Unix socket", PeerAddress::FromGrpcPeer("unix:/run/gateway.sock"), "unix:/run/gateway.sock",
       "unix:/run/gateway.sock", "unix:/run/gateway.sock"},
      {"gRPC descriptor", PeerAddress::FromGrpcPeer("fd:12"), "fd:12", "fd:12", "fd:12"},
      {"gRPC text that is no address", PeerAddress::FromGrpcPeer("ipv4:not-an-address:1"), "ipv4:not-an-address:1",
       "ipv4:not-an-address:1", "ipv4:not-an-address:1"},
  };
  for (const Case& c : cases) {
    // Labels every failure below with the case's name, since all cases run inside one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.peer.Host(), c.host);
    EXPECT_EQ(c.peer.Text(), c.text);
    EXPECT_EQ(c.peer.ShareKey(), c.key);
  }
}

// One rule whichever way the address arrived: a host with several
// addresses of its /64 is one client, its neighbours' prefixes are not.
TEST(PeerAddressTest, OneClientPerIPv4AddressOrIPv6Prefix) {
  // Its key is the /64 prefix 2001:db8:1:2::/64; the port takes no part in it.
  const PeerAddress a = FromSockaddr(AF_INET6, "2001:db8:1:2:aaaa::1", 1000);
  // Same first four groups with a different interface part and port, so the same key.
  EXPECT_EQ(a.ShareKey(), FromSockaddr(AF_INET6, "2001:db8:1:2:bbbb::7", 2000).ShareKey());
  // The gRPC text form of an address in the same /64 lands on the same key as the sockaddr form.
  EXPECT_EQ(a.ShareKey(), PeerAddress::FromGrpcPeer("ipv6:[2001:db8:1:2::9]:3000").ShareKey());
  // Only the fourth group differs (2 versus 3), which puts it in a neighbouring /64 and so gives a
  // different key.
  EXPECT_NE(a.ShareKey(), FromSockaddr(AF_INET6, "2001:db8:1:3:aaaa::1", 1000).ShareKey());
  // A plain IPv4 address and its v4-mapped IPv6 form from gRPC share one key even with different
  // ports.
  EXPECT_EQ(FromSockaddr(AF_INET, "10.0.0.7", 1).ShareKey(),
            PeerAddress::FromGrpcPeer("ipv6:[::ffff:10.0.0.7]:2").ShareKey());
  EXPECT_NE(FromSockaddr(AF_INET, "10.0.0.7", 1).ShareKey(), FromSockaddr(AF_INET, "10.0.0.8", 1).ShareKey());
  // The same address and port from a sockaddr and from gRPC text compare equal as whole
  // PeerAddress values.
  EXPECT_EQ(FromSockaddr(AF_INET, "10.0.0.7", 5000), PeerAddress::FromGrpcPeer("ipv4:10.0.0.7:5000"));
}

}  // namespace
}  // namespace gxr
