#!/usr/bin/env bash
# Without arguments, configures and builds the three trees of CI:
#   build/asan  everything, under AddressSanitizer + UndefinedBehaviorSanitizer
#   build/tsan  the concurrent tests, under ThreadSanitizer
#   build/fuzz  the libFuzzer targets, with clang
# `tools/build.sh release` builds only the two programs, optimised, in
# build/release (set GXR_VERSION to stamp a version text; "dev" otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
if [[ "${1:-}" == "release" ]]; then
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DGXR_BENCH=OFF \
    -DGXR_VERSION="${GXR_VERSION:-dev}"
  # The programs this tree has (the target list is read whole first: an
  # early-closing grep would break the pipe).
  help=$(cmake --build build/release --target help)
  targets=()
  for t in gateway destination; do
    if grep -Eq "^(\.\.\. )?${t}(:|$)" <<<"$help"; then targets+=("$t"); fi
  done
  cmake --build build/release -j "$jobs" --target "${targets[@]}"
  exit 0
fi
cmake -S . -B build/asan -DGXR_SANITIZE=address -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1"
cmake --build build/asan -j "$jobs"
cmake -S . -B build/tsan -DGXR_SANITIZE=thread -DGXR_BENCH=OFF -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1"
cmake --build build/tsan -j "$jobs"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DGXR_FUZZ=ON -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1"
cmake --build build/fuzz -j "$jobs"
