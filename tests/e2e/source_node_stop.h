#pragma once
// The case of a source node that stops while a reader streams and starts
// again, shared by the end-to-end suites: the gateway has to switch to the
// other instance of the replicaset and back without losing or repeating a
// transaction, whatever reads its streams.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

#include "tests/e2e/harness.h"

namespace gxr::testsupport {

// Writes `rounds` rounds of the workload into `src`. At a third of them the
// first instance of replicaset 0 stops, once `streaming(round)` has
// returned (it waits until the reader downstream streams, and may fail the
// test with a fatal assertion); at two thirds it starts again. Returns
// early after a fatal failure.
inline void WriteWithSourceNodeStopped(SourceSide& src, size_t rounds,
                                       const std::function<void(size_t round)>& streaming) {
  testsupport::BxpTestServer& node = src.cluster().instance(0, 0).server();
  src.Write(rounds, [&](size_t round) {
    if (::testing::Test::HasFatalFailure()) return;
    if (round == rounds / 3) {
      streaming(round);
      if (::testing::Test::HasFatalFailure()) return;
      node.Stop();
    }
    if (round == 2 * rounds / 3) {
      ASSERT_TRUE(node.Start().ok());
    }
  });
}

}  // namespace gxr::testsupport
