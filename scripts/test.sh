#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice: a
# normal build and one under AddressSanitizer + UndefinedBehaviorSanitizer;
# then runs each libFuzzer target over its seed inputs and for a short bounded
# time (scripts/fuzz.sh runs them longer). The sanitizer build is made with
# clang and holds the fuzz targets too, so the library is compiled twice in
# all, not three times.
# QV_TEST_BUILDS picks the builds ("normal asan fuzz", "tsan"; "fuzz" without
# "asan" makes a build of its own in build-fuzz/); JOBS the parallelism;
# QV_FUZZ_SECONDS the fuzzing time per target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# Tools the tests drive as a user's program or a peer would: a TLS server
# (Python's ssl module) with certificates made by openssl, curl, and Python
# programs on the local ports.
tools_missing=()
command -v openssl >/dev/null 2>&1 || tools_missing+=(openssl)
command -v curl >/dev/null 2>&1 || tools_missing+=(curl)
command -v python3 >/dev/null 2>&1 || tools_missing+=(python3)
# A user's program in Python talks protobuf to the push port: the system
# interpreter with the distribution's protobuf module.
/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1 || tools_missing+=(python3 python3-protobuf)
if [ ${#tools_missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${tools_missing[@]}"
fi

jobs="${JOBS:-$(nproc)}"
builds="${QV_TEST_BUILDS:-normal asan fuzz}"

case " $builds " in
  *" asan "*) fuzz_dir=build-asan ;;
  *) fuzz_dir=build-fuzz ;;
esac

for b in $builds; do
  if [ "$b" = fuzz ]; then
    echo "=== fuzz runs ($fuzz_dir) ==="
    no_build=0
    if [ "$fuzz_dir" = build-asan ]; then
      # Built, and their seeds run once, by the asan step: it comes first.
      [ -f build-asan/fuzz/fuzzers.txt ] || { echo "fuzz: the asan build must come before fuzz" >&2; exit 2; }
      no_build=1
    fi
    # Bounded by time and by executions, so that a slow machine stops on
    # time and a fast one does not run far longer than needed. All targets
    # run at once: the step's time is one target's, whatever the cores.
    QV_FUZZ_BUILD_DIR="$fuzz_dir" QV_FUZZ_NO_BUILD="$no_build" JOBS="$jobs" \
      QV_FUZZ_PARALLEL="${QV_FUZZ_PARALLEL:-8}" QV_FUZZ_MAX_RUNS="${QV_FUZZ_MAX_RUNS:-2000000}" \
      ./scripts/fuzz.sh "${QV_FUZZ_SECONDS:-20}"
    continue
  fi
  case "$b" in
    normal) dir=build; opts=() ;;
    # clang, for the fuzz targets built in the same folder.
    asan) dir=build-asan
      opts=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_SANITIZE_ADDRESS=ON -DQV_BUILD_FUZZ=ON) ;;
    tsan) dir=build-tsan; opts=(-DQV_SANITIZE_THREAD=ON) ;;
    # (fuzz is handled above)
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
