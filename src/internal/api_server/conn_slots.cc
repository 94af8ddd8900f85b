/*
 * Keeps the table that decides admission: each slot holds an id, a peer and, while its connection
 * waits for a request, a ticket in waiting_, whose first entry is the longest waiting connection.
 * Admit evicts that connection when a cap is reached, SetWaiting and SetBusy move a slot into and
 * out of the queue, and Release frees it.
 */
#include "src/internal/api_server/internal/conn_slots.h"

#include <algorithm>

namespace gxr::api_server::internal {

ConnectionSlots::ConnectionSlots(size_t max_total, size_t max_per_peer)
    : max_total_(max_total), max_per_peer_(std::max<size_t>(max_per_peer, 1)) {}

ConnectionSlots::Admission ConnectionSlots::Admit(const std::string& peer) {
  Admission a;
  auto held = per_peer_.find(peer);
  // The peer's cap is checked before the total. Example with max_per_peer_ 2: a peer holding two
  // busy connections is refused; if one of them waits, it is evicted and the new one admitted,
  // leaving the peer at two.
  if (held != per_peer_.end() && held->second >= max_per_peer_) {
    // The peer competes with its own connections only: whatever it holds
    // of other peers' share is not given to it.
    a.evicted = LongestWaiting(&peer);
    if (!a.evicted) {
      a.verdict = Verdict::kTooManyFromPeer;
      return a;
    }
  } else if (slots_.size() >= max_total_) {
    a.evicted = LongestWaiting(nullptr);
    if (!a.evicted) {
      a.verdict = Verdict::kTooManyConnections;
      return a;
    }
  }
  if (a.evicted) Evict(*a.evicted);
  a.id = next_id_++;
  slots_.emplace(a.id, Slot{peer, std::nullopt});
  ++per_peer_[peer];
  // A new connection counts as waiting for its first request, so it can itself be evicted.
  SetWaiting(a.id);
  return a;
}

void ConnectionSlots::SetWaiting(uint64_t id) {
  auto it = slots_.find(id);
  if (it == slots_.end() || it->second.waiting) return;
  it->second.waiting = next_ticket_;
  waiting_.emplace(next_ticket_++, id);
}

bool ConnectionSlots::SetBusy(uint64_t id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return false;
  if (it->second.waiting) {
    waiting_.erase(*it->second.waiting);
    it->second.waiting.reset();
  }
  return true;
}

void ConnectionSlots::Release(uint64_t id) {
  if (slots_.count(id) != 0) Evict(id);
}

std::optional<uint64_t> ConnectionSlots::LongestWaiting(const std::string* peer) const {
  for (const auto& [ticket, id] : waiting_) {
    if (peer == nullptr || slots_.at(id).peer == *peer) return id;
  }
  return std::nullopt;
}

void ConnectionSlots::Evict(uint64_t id) {
  auto it = slots_.find(id);
  if (it->second.waiting) waiting_.erase(*it->second.waiting);
  auto held = per_peer_.find(it->second.peer);
  if (--held->second == 0) per_peer_.erase(held);
  slots_.erase(it);
}

}  // namespace gxr::api_server::internal
