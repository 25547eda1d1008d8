#!/usr/bin/env bash
# Installs the Debian packages the gateway builds against. Safe to run again:
# it only calls apt-get when something is missing, and updates the index once.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  # The linker of the test programs (CMake option QV_USE_LLD).
  lld
  libprotobuf-dev protobuf-compiler
  libuv1-dev libcurl4-openssl-dev libcrypto++-dev libsnappy-dev
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libtinyxml2-dev
  libgoogle-glog-dev libgflags-dev libfmt-dev
  libgtest-dev libgmock-dev
  # The fuzz build: clang with its libFuzzer and sanitizer runtimes.
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
