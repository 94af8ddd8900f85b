#!/usr/bin/env bash
# Installs every Debian package the project needs to build and test.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates clang libclang-rt-14-dev \
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler \
  libssl-dev libyaml-cpp-dev libfmt-dev nlohmann-json3-dev libre2-dev uuid-dev \
  libabsl-dev libboost-dev prometheus-cpp-dev libcpp-httplib-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libmsgpack-cxx-dev openssl \
  libluajit-5.1-dev libjemalloc-dev curl
