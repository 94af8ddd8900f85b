#!/usr/bin/env bash
# Configures and builds the three trees:
#   build/asan  everything, under AddressSanitizer + UndefinedBehaviorSanitizer
#   build/tsan  the concurrent tests, under ThreadSanitizer
#   build/fuzz  the libFuzzer targets, with clang
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake -S . -B build/asan -DGXR_SANITIZE=address -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1"
cmake --build build/asan -j "$jobs"
cmake -S . -B build/tsan -DGXR_SANITIZE=thread -DGXR_BENCH=OFF -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1"
cmake --build build/tsan -j "$jobs"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DGXR_FUZZ=ON -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O1 -g1"
cmake --build build/fuzz -j "$jobs"
