#!/usr/bin/env bash
# Shows the copy working without a database cluster: builds the optimised
# programs (tools/build.sh release) and the driver of the project's doubles
# in build/release, then runs a source double of two replicasets under a
# seeded write workload, the gateway, the destination and a destination
# cluster double of two storages and a router, and compares the copy with
# the source row by row. Arguments go to the driver: --seed N repeats a
# run, --rounds N sets the transactions written per source replicaset.
# Exits non-zero when the copy differs from the source.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
tools/build.sh release
cmake --build build/release -j "$jobs" --target gxr_try
exec build/release/tests/e2e/gxr_try \
  --gateway build/release/src/cmd/gateway/gateway \
  --destination build/release/src/cmd/destination/destination "$@"
