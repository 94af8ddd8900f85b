/*
 * Picks and prints the run's seed, then starts the shared source side, preloads it, and starts a
 * gateway serving its addresses.
 */
#include "tests/e2e/e2e_test.h"

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace gxr::testsupport {

uint64_t RunSeed() {
  uint64_t seed = 0;
  if (const char* env = std::getenv("GXR_E2E_SEED"); env != nullptr && *env != '\0') {
    // The value is read in base 10; text that does not parse gives seed 0.
    seed = std::strtoull(env, nullptr, 10);
  } else {
    seed = std::random_device()();
  }
  std::cout << "e2e seed: " << seed << " (repeat with GXR_E2E_SEED=" << seed << ")" << std::endl;
  return seed;
}

void E2eTest::StartSourceAndGateway(double scale, size_t preload) {
  seed_ = RunSeed();
  RecordProperty("seed", std::to_string(seed_));
  src_ = std::make_unique<SourceSide>(seed_, scale);
  // Because an ASSERT returns from this void method early, callers check HasFatalFailure
  // afterwards.
  ASSERT_TRUE(src_->Start().ok());
  src_->Preload(preload);
  gw_ = std::make_unique<GatewayRunner>(dir_, src_->Addresses());
  std::string why;
  ASSERT_TRUE(gw_->Start(&why)) << why;
}

}  // namespace gxr::testsupport
