#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice: a
# normal build and one under AddressSanitizer + UndefinedBehaviorSanitizer.
# QV_TEST_BUILDS picks the builds ("normal asan", "tsan"); JOBS the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# Tools the tests drive as a user's program or a peer would: a TLS server
# (Python's ssl module) with certificates made by openssl, and curl.
tools_missing=()
command -v openssl >/dev/null 2>&1 || tools_missing+=(openssl)
command -v curl >/dev/null 2>&1 || tools_missing+=(curl)
command -v python3 >/dev/null 2>&1 || tools_missing+=(python3)
if [ ${#tools_missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${tools_missing[@]}"
fi

jobs="${JOBS:-$(nproc)}"
builds="${QV_TEST_BUILDS:-normal asan}"

for b in $builds; do
  case "$b" in
    normal) dir=build; opts=() ;;
    asan) dir=build-asan; opts=(-DQV_SANITIZE_ADDRESS=ON) ;;
    tsan) dir=build-tsan; opts=(-DQV_SANITIZE_THREAD=ON) ;;
    *) echo "unknown build: $b" >&2; exit 2 ;;
  esac
  echo "=== $b build ($dir) ==="
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${opts[@]}"
  cmake --build "$dir" -j "$jobs"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
done
