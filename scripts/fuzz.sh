#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one: first
# over its seed inputs in fuzz/corpus/<name>/, then fuzzing for SECONDS.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]      e.g. scripts/fuzz.sh 600 http_parser
#
# SECONDS defaults to 300 per target; NAMEs (http_parser, pb2json, local_api,
# frame, crypto) default to all. fuzz/<name>.dict, where present, gives the
# target the tokens of its input language. Inputs found along the way are kept in
# <build>/fuzz-work/<name>/ and reused by the next run; a failing input is
# written to <build>/fuzz-work/<name>-artifacts/ and the script exits non-zero.
# Copy a failing input, once minimised (run the target with -minimize_crash=1
# on it), into fuzz/corpus/<name>/ so it stays a regression case.
#
# Environment: QV_FUZZ_BUILD_DIR (default build-fuzz), JOBS (build
# parallelism, default nproc), QV_FUZZ_PARALLEL (targets run at once, default
# JOBS), QV_FUZZ_NO_BUILD=1 to use the programs already built,
# QV_FUZZ_MAX_RUNS (default unlimited) to bound each run by executions too.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-300}"
shift || true
names=("$@")
dir="${QV_FUZZ_BUILD_DIR:-build-fuzz}"
jobs="${JOBS:-$(nproc)}"
parallel="${QV_FUZZ_PARALLEL:-$jobs}"
max_runs="${QV_FUZZ_MAX_RUNS:--1}"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

if [ "${QV_FUZZ_NO_BUILD:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF
  cmake --build "$dir" --target qv_fuzzers -j "$jobs"
fi

if [ ${#names[@]} -eq 0 ]; then
  while IFS= read -r t; do
    [ -n "$t" ] && names+=("${t%_fuzzer}")
  done <"$dir/fuzz/fuzzers.txt"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

work="$dir/fuzz-work"
mkdir -p "$work"

# One target: the seeds once, then the timed run. Output goes to a log; the
# exit status is the target's.
run_one() {
  local name="$1" prog="$dir/fuzz/$1_fuzzer" seeds="fuzz/corpus/$1"
  local corpus="$work/$name" artifacts="$work/$name-artifacts/" log="$work/$name.log"
  local dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  mkdir -p "$corpus" "$artifacts"
  {
    echo "== $name: seed inputs"
    # Every seed once, each on its own: a seed that fails names itself.
    "$prog" -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$artifacts" "$seeds"/* || return $?
    echo "== $name: fuzzing ${seconds}s"
    # New inputs go to the first (scratch) directory; the seeds stay as
    # they are.
    "$prog" -max_total_time="$seconds" -runs="$max_runs" -rss_limit_mb=2048 -timeout=10 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts" "${dict[@]}" "$corpus" "$seeds"
  } >"$log" 2>&1
}

pids=()
declare -A pid_name=()
failed=()
wait_one() {
  # Waits for the oldest running target and records its outcome.
  local pid="${pids[0]}"
  pids=("${pids[@]:1}")
  if wait "$pid"; then
    echo "fuzz ${pid_name[$pid]}: ok ($(grep -Eo 'stat::number_of_executed_units: *[0-9]+' \
      "$work/${pid_name[$pid]}.log" | grep -Eo '[0-9]+$' | tail -n 1 || echo '?') runs)"
  else
    echo "fuzz ${pid_name[$pid]}: FAILED, log $work/${pid_name[$pid]}.log" >&2
    tail -n 60 "$work/${pid_name[$pid]}.log" >&2
    failed+=("${pid_name[$pid]}")
  fi
}

for name in "${names[@]}"; do
  if [ ! -x "$dir/fuzz/${name}_fuzzer" ]; then
    echo "fuzz: no target ${name}_fuzzer in $dir/fuzz" >&2
    exit 2
  fi
  [ ${#pids[@]} -ge "$parallel" ] && wait_one
  run_one "$name" &
  pids+=("$!")
  pid_name[$!]="$name"
done
while [ ${#pids[@]} -gt 0 ]; do wait_one; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets passed"
