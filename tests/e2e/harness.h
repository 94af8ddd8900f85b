#pragma once
// The pieces of the end-to-end tests, one per file:
//   state.h               positions and rows, and their comparison
//   source_side.h         the scripted source cluster fed by the workload
//   program_runner.h      a program under test as a process, killed and started again
//   gateway_runner.h      the gateway program on one gRPC address across restarts
//   destination_runner.h  the destination program and its control API
//   destination_side.h    the destination cluster double and its comparison
//   stream_consumer.h     a reader of the gateway's streams replaying them into a model
//   e2e_test.h            the fixtures' base and the seed of a run
//
// Ports: a program is given port 0 wherever nobody needs the address to
// outlive one start, and each start's bound port is read from its output;
// the gateway's gRPC port, which the destination's configuration and the
// readers keep across the gateway's restarts, is a HeldPort of the runner.
//
//   uint64_t seed = RunSeed();                  // printed; GXR_E2E_SEED repeats a run
//   SourceSide src(seed, 0.05);
//   src.Preload(20);                             // transactions behind the snapshot
//   GatewayRunner gw(dir, src.Addresses());
//   StreamConsumer c(gw.GrpcAddress(), src);
//   c.Start();
//   src.Write(200);                              // while the consumer streams
//   ASSERT_TRUE(c.WaitCaughtUp(src.Ends(), kDeadline));
//
// Ownership: each object owns what it starts (servers, processes, threads)
// and its destructor stops and joins it. Thread-safety: StreamConsumer's
// waits and failures may be read from any thread; the rest is the test
// thread's.

#include "tests/e2e/destination_runner.h"
#include "tests/e2e/destination_side.h"
#include "tests/e2e/e2e_test.h"
#include "tests/e2e/gateway_runner.h"
#include "tests/e2e/program_runner.h"
#include "tests/e2e/source_side.h"
#include "tests/e2e/state.h"
#include "tests/e2e/stream_consumer.h"
