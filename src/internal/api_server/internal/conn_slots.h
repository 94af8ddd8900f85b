#pragma once
// Internal: the connection slots of the HTTP API server, which decide which
// connections may be open at once, so that no one client can hold the
// control API.
//
// Every open connection holds one slot, at most `max_total` of them, and at
// most `max_per_peer` are held by connections from one peer address. A
// connection is either busy (its request is being read past its head,
// handled or answered) or waiting: for its first request's head, for the
// rest of a head, or for its next request on a kept-alive connection. A
// waiting connection holds its slot only as long as nobody else needs it:
//  - a new connection from a peer that holds its share takes the slot of
//    that peer's connection that has waited longest; with none waiting it
//    is refused;
//  - otherwise, with every slot held, it takes the slot of the connection
//    that has waited longest (of any peer); with none waiting it is refused.
// A busy connection is never evicted: its request is answered. What an
// evicted connection owes its client (an answer to the bytes it already
// sent) is its owner's business; its slot is the new connection's at once.
//
// A peer is the key that the owner gives: the client's
// PeerAddress::ShareKey (an IPv4 address or an IPv6 /64).
//
// Thread-safety: none; the owner serialises every call (HttpServer does it
// under its mutex).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace gxr::api_server::internal {

class ConnectionSlots {
 public:
  // `max_per_peer` is taken as at least 1; at `max_total` or more it never
  // binds before the total does.
  ConnectionSlots(size_t max_total, size_t max_per_peer);

  enum class Verdict {
    kAdmitted,
    kTooManyConnections,  // every slot held by a busy connection
    kTooManyFromPeer,     // the peer's share held by busy connections
  };
  struct Admission {
    Verdict verdict = Verdict::kAdmitted;
    uint64_t id = 0;                  // the new connection's, when admitted
    std::optional<uint64_t> evicted;  // the waiting connection whose slot it took
  };
  // Admits a new connection from `peer`, waiting for its first request.
  Admission Admit(const std::string& peer);

  // Connection `id` waits (see above) from now on. No effect once evicted.
  void SetWaiting(uint64_t id);
  // Connection `id` is busy from now on. False when it was evicted (it
  // holds no slot any more, and must end).
  bool SetBusy(uint64_t id);
  // Gives the slot of connection `id` back; no effect once evicted.
  void Release(uint64_t id);

  // Slots held.
  size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    std::string peer;
    std::optional<uint64_t> waiting;  // its ticket in waiting_ while waiting
  };
  // The connection that has waited longest, of `peer` or (null) of any.
  std::optional<uint64_t> LongestWaiting(const std::string* peer) const;
  void Evict(uint64_t id);

  const size_t max_total_;
  const size_t max_per_peer_;
  std::map<uint64_t, Slot> slots_;             // by connection id
  std::map<uint64_t, uint64_t> waiting_;       // ticket → connection id; oldest first
  std::map<std::string, size_t> per_peer_;     // slots held per peer
  uint64_t next_id_ = 1;
  uint64_t next_ticket_ = 1;
};

}  // namespace gxr::api_server::internal
