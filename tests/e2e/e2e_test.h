#pragma once
// E2eTest: the base of the end-to-end fixtures, and the seed of a run.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tests/e2e/gateway_runner.h"
#include "tests/e2e/source_side.h"
#include "tests/support/child_process.h"

namespace gxr::testsupport {

// The seed of this run: GXR_E2E_SEED when set, a random one otherwise.
// Printed, so that a failing run can be repeated.
uint64_t RunSeed();

// Base of the end-to-end fixtures: the run's seed (printed and recorded),
// the source side preloaded, and the gateway serving it.
class E2eTest : public ::testing::Test {
 protected:
  // Transactions of up to max(1, 3000 * scale) rows; `preload` of them on
  // each replicaset behind the snapshot.
  void StartSourceAndGateway(double scale, size_t preload);

  uint64_t seed_ = 0;
  testsupport::TempDir dir_;
  std::unique_ptr<SourceSide> src_;
  std::unique_ptr<GatewayRunner> gw_;
};

}  // namespace gxr::testsupport
