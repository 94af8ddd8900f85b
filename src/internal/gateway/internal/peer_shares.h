#pragma once
// PeerShares: the share of a bounded budget that each client may hold, so
// that one client cannot take all of it.
//
// A client is named by its key: PeerAddress::ShareKey for a client's
// streaming calls (an IPv4 address or an IPv6 /64), gRPC's peer text for a
// connection's calls. Each key has a Gate of the share's capacity, made with
// its first hold and dropped with its last, so the table holds only the
// clients that hold something now (no more than the budget's own bound).
//
//   PeerShares shares(32);
//   PeerShares::Hold h = shares.TryHold(address.ShareKey(), 3);
//   if (!h) return Refused();   // that client would hold more than 32
//
// Thread-safety: every method may be called from any thread. Lifetime: the
// table must outlive its holds.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/gate.h"

namespace gxr::gateway::internal {

class PeerShares {
 public:
  // Each client holds at most `share` at once.
  explicit PeerShares(size_t share) : share_(share) {}
  PeerShares(const PeerShares&) = delete;
  PeerShares& operator=(const PeerShares&) = delete;

  // What one client holds, given back when destroyed or Release()d. Empty
  // when refused or moved from. Movable, not copyable.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }

    explicit operator bool() const { return static_cast<bool>(holder_); }
    void Release();

   private:
    friend class PeerShares;
    Hold(PeerShares* shares, std::string peer, Gate::Holder holder)
        : shares_(shares), peer_(std::move(peer)), holder_(std::move(holder)) {}
    PeerShares* shares_ = nullptr;
    std::string peer_;
    Gate::Holder holder_;
  };

  // `n` (at least 1) more of `peer`'s share; empty when the client would
  // then hold more than its share.
  Hold TryHold(const std::string& peer, size_t n);
  // What `peer` holds now.
  size_t Held(const std::string& peer) const;
  size_t share() const { return share_; }

 private:
  // Drops `peer`'s gate once nothing is left in it.
  void Drop(const std::string& peer);

  const size_t share_;
  mutable std::mutex mu_;
  // Gates are entered only under mu_, and dropped under it once empty, so no
  // holder is left in a dropped gate.
  std::map<std::string, std::unique_ptr<Gate>, std::less<>> gates_;  // guarded by mu_
};

}  // namespace gxr::gateway::internal
