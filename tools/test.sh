#!/usr/bin/env bash
# Runs every test: all of them under ASan + UBSan, the concurrent ones under
# TSan, and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
source tools/test_env.sh
ctest --test-dir build/asan --output-on-failure -j "$jobs"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrent
ctest --test-dir build/fuzz --output-on-failure -j "$jobs"
