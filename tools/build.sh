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
# Ninja when it is installed (it schedules and links in parallel better than
# make); a tree already configured keeps its generator.
configure() {
  local dir=$1; shift
  local gen=()
  if [[ ! -f "$dir/CMakeCache.txt" && -z "${CMAKE_GENERATOR:-}" ]] && command -v ninja >/dev/null; then
    gen=(-G Ninja)
  fi
  cmake -S . -B "$dir" "${gen[@]}" "$@"
}
if [[ "${1:-}" == "release" ]]; then
  configure build/release -DCMAKE_BUILD_TYPE=Release -DGXR_BENCH=OFF \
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
configure build/asan -DGXR_SANITIZE=address -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1"
cmake --build build/asan -j "$jobs"
configure build/tsan -DGXR_SANITIZE=thread -DGXR_BENCH=OFF -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1"
cmake --build build/tsan -j "$jobs"
CC=clang CXX=clang++ configure build/fuzz -DGXR_FUZZ=ON -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1"
cmake --build build/fuzz -j "$jobs"
