#include "src/internal/api_server/internal/conn_slots.h"

#include <gtest/gtest.h>

namespace gxr::api_server::internal {
namespace {

using Verdict = ConnectionSlots::Verdict;

// Which connection gives its slot to a new one: the one that has waited
// longest for a request, of the new one's peer when that peer holds its
// share, of anybody otherwise; busy ones never.
TEST(ConnectionSlots, EvictsTheLongestWaitingOfThePeerOrOfAll) {
  ConnectionSlots slots(/*max_total=*/3, /*max_per_peer=*/2);
  const auto a1 = slots.Admit("a");
  const auto b1 = slots.Admit("b");
  const auto a2 = slots.Admit("a");
  ASSERT_EQ(slots.size(), 3u);
  for (const auto& adm : {a1, b1, a2}) {
    EXPECT_EQ(adm.verdict, Verdict::kAdmitted);
    EXPECT_FALSE(adm.evicted);
  }
  // "a" holds its share: its own longest-waiting connection goes, although
  // b1 has waited longer.
  const auto a3 = slots.Admit("a");
  EXPECT_EQ(a3.verdict, Verdict::kAdmitted);
  EXPECT_EQ(a3.evicted, a1.id);
  EXPECT_FALSE(slots.SetBusy(a1.id));  // it must end
  slots.Release(a1.id);                // no effect: its slot is a3's
  EXPECT_EQ(slots.size(), 3u);

  // "c" is within its share, every slot is held: the longest waiting of
  // all goes (b1); a busy connection is never taken, and waiting again
  // counts from then.
  ASSERT_TRUE(slots.SetBusy(a2.id));
  const auto c1 = slots.Admit("c");
  EXPECT_EQ(c1.evicted, b1.id);
  ASSERT_TRUE(slots.SetBusy(a3.id));
  slots.SetWaiting(a2.id);
  const auto c2 = slots.Admit("c");
  EXPECT_EQ(c2.evicted, c1.id);
  EXPECT_EQ(slots.Admit("d").evicted, a2.id);

  // Nobody waiting: refused, with the reason that applies.
  ConnectionSlots busy(2, 1);
  const auto x = busy.Admit("x");
  ASSERT_TRUE(busy.SetBusy(x.id));
  EXPECT_EQ(busy.Admit("x").verdict, Verdict::kTooManyFromPeer);
  const auto y = busy.Admit("y");
  ASSERT_TRUE(busy.SetBusy(y.id));
  EXPECT_EQ(busy.Admit("z").verdict, Verdict::kTooManyConnections);
  EXPECT_EQ(busy.size(), 2u);
  busy.Release(x.id);
  EXPECT_EQ(busy.Admit("z").verdict, Verdict::kAdmitted);
}

}  // namespace
}  // namespace gxr::api_server::internal
