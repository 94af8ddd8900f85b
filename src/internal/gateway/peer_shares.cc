/*
 * Tracks holds per peer, with one Gate for each peer string. A gate is created by the first
 * TryHold for that peer and erased once its count drops to zero. A Hold owns its Gate::Holder and,
 * when released, asks PeerShares to drop the gate if it is empty; every change to the gate map
 * happens under mu_.
 */
#include "src/internal/gateway/internal/peer_shares.h"

#include <utility>

namespace gxr::gateway::internal {

PeerShares::Hold& PeerShares::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // What this hold already had is released before the other's place is taken, so reassigning a
    // hold does not leak its place.
    Release();
    shares_ = std::exchange(other.shares_, nullptr);
    peer_ = std::move(other.peer_);
    holder_ = std::move(other.holder_);
  }
  return *this;
}

void PeerShares::Hold::Release() {
  if (!holder_) return;
  // The holder gives its place back before Drop runs, so Drop no longer counts it and can erase a
  // gate this release emptied.
  holder_.Release();
  std::exchange(shares_, nullptr)->Drop(peer_);
}

PeerShares::Hold PeerShares::TryHold(const std::string& peer, size_t n) {
  std::lock_guard lock(mu_);
  auto it = gates_.find(peer);
  if (it == gates_.end()) it = gates_.emplace(peer, std::make_unique<Gate>(share_)).first;
  Gate::Holder holder = it->second->TryHold(n);
  if (!holder) {
    if (it->second->Count() == 0) gates_.erase(it);  // a request larger than the share
    return Hold();
  }
  return Hold(this, peer, std::move(holder));
}

size_t PeerShares::Held(const std::string& peer) const {
  std::lock_guard lock(mu_);
  auto it = gates_.find(peer);
  return it == gates_.end() ? 0 : it->second->Count();
}

void PeerShares::Drop(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = gates_.find(peer);
  // Another hold may have taken a place since this one left, or dropped the
  // gate already.
  if (it != gates_.end() && it->second->Count() == 0) gates_.erase(it);
}

}  // namespace gxr::gateway::internal
