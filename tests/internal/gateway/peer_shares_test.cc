// The share of a budget that each client may hold.
#include "src/internal/gateway/internal/peer_shares.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace gxr::gateway::internal {
namespace {

TEST(PeerSharesTest, EachClientHoldsAtMostItsShare) {
  PeerShares shares(5);
  PeerShares::Hold a = shares.TryHold("10.0.0.1", 3);
  ASSERT_TRUE(a);
  EXPECT_FALSE(shares.TryHold("10.0.0.1", 3));   // 6 > 5
  EXPECT_FALSE(shares.TryHold("10.0.0.3", 6));   // never fits
  EXPECT_EQ(shares.Held("10.0.0.3"), 0u);
  PeerShares::Hold b = shares.TryHold("10.0.0.2", 5);  // another client has its own share
  ASSERT_TRUE(b);
  PeerShares::Hold rest = shares.TryHold("10.0.0.1", 2);
  ASSERT_TRUE(rest);
  EXPECT_EQ(shares.Held("10.0.0.1"), 5u);
  PeerShares::Hold moved = std::move(a);
  EXPECT_FALSE(a);
  moved.Release();
  EXPECT_EQ(shares.Held("10.0.0.1"), 2u);
  rest = PeerShares::Hold();  // gives its places back
  EXPECT_EQ(shares.Held("10.0.0.1"), 0u);
  EXPECT_TRUE(shares.TryHold("10.0.0.1", 5));
}

// Holds taken and given back from many threads: every place comes back, and
// a client's gate is dropped only once empty (the gate aborts otherwise).
TEST(PeerSharesTest, HoldsFromManyThreads) {
  PeerShares shares(4);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shares, t] {
      const std::string peer = t % 2 == 0 ? "a" : "b";
      for (int i = 0; i < 2000; ++i) {
        PeerShares::Hold h = shares.TryHold(peer, 1 + i % 2);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(shares.Held("a"), 0u);
  EXPECT_EQ(shares.Held("b"), 0u);
}

}  // namespace
}  // namespace gxr::gateway::internal
