#!/usr/bin/env bash
# Runs every test: all of them under ASan + UBSan, the concurrent ones under
# TSan, and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# detect_deadlocks=0: a connection takes all its shard locks at once (up to
# 65 locks), past the 64 that the deadlock detector can track per thread.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:detect_deadlocks=0:suppressions=$PWD/tools/tsan.supp}
ctest --test-dir build/asan --output-on-failure -j "$jobs"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrent
ctest --test-dir build/fuzz --output-on-failure -j "$jobs"
