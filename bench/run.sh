#!/usr/bin/env bash
# Measures the gateway's local services next to programs that do the same job
# well, on this machine, in one run:
#
#   a. local HTTP   the request port answering /hq/BasicQot from memory
#                   (qv_bench_host --mode=http) vs nginx returning the same bytes
#   b. full path    the real gateway logged in to the simulated broker, a
#                   BasicQot each request, vs the RSA signing bound (every
#                   forwarded request is signed)
#   c. push         the push port's fan-out (qv_bench_host --mode=push) vs
#                   redis PUBLISH/SUBSCRIBE, 1/10/50 readers, and 10 readers
#                   next to one that never reads
#   d. connections  memory per idle connection and connect/close rate of the
#                   gateway's HTTP port (from b) vs nginx
#
# Every case runs at log level 0 (INFO, the gateway's default) and 1
# (WARNING); each figure is printed next to its anchor measured in the same
# run. At each level it also prints what the log folder grows by per
# request (full path) and per push notice (a paced push run), the figures
# behind the README's day-to-day log volume. The server side (gateway or host, nginx, redis) is pinned to the same
# core(s); the load generators run on the others.
#
# Environment: QV_BENCH_BUILD_DIR build folder (default ./build-bench), JOBS
# build parallelism, QV_BENCH_SECONDS length of each wrk run (5),
# QV_BENCH_PORT_BASE first of five free ports for the host/nginx/redis (18600),
# QV_BENCH_KEEP=1 keeps the run's folder (logs, configs).
set -euo pipefail
# "&" in a replacement text stays "&" (bash 5.2 would insert the match).
shopt -u patsub_replacement 2>/dev/null || true

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BENCH_BUILD_DIR:-$src/build-bench}"
secs="${QV_BENCH_SECONDS:-5}"
port_base="${QV_BENCH_PORT_BASE:-18600}"
host_http_port=$port_base
nginx_port=$((port_base + 1))
push_port=$((port_base + 2))
control_port=$((port_base + 3))
redis_port=$((port_base + 4))
# The simulated broker's platform API port is fixed by the build; the gateway's
# two local ports are those of the demo configuration (scripts/demo-config.sh).
platform_port=18443
gw_http_port=11111
gw_push_port=11112
levels=(0 1)
body='{"timeout_sec":5,"params":{"security":[{"dataType":1,"code":"00700"}]}}'

say() { printf '%s\n' "$*"; }
warn() { printf 'warning: %s\n' "$*" >&2; }
die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# ---- packages and build -------------------------------------------------------

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

"$src/scripts/install-deps.sh"
need=()
command -v wrk >/dev/null 2>&1 || need+=(wrk)
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v redis-server >/dev/null 2>&1 || need+=(redis-server)
command -v curl >/dev/null 2>&1 || need+=(curl)
command -v taskset >/dev/null 2>&1 || need+=(util-linux)
if [ ${#need[@]} -gt 0 ]; then
  say "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${need[@]}"
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

mkdir -p "$build"
build_log="$build/bench-build.log"
if ! { cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "${JOBS:-$(nproc)}" --target qv_bench_host qv_bench_push qv_bench_conn \
         qv_bench_sign qv_gateway qv_sim_broker_app; } >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  die "the build failed (whole output: $build_log)"
fi
host_bin="$build/bench/qv_bench_host"
push_bin="$build/bench/qv_bench_push"
conn_bin="$build/bench/qv_bench_conn"
sign_bin="$build/bench/qv_bench_sign"
gateway_bin="$build/src/QVMain/qv_gateway"
sim_bin="$build/tools/sim_broker/qv_sim_broker"

# ---- cores ------------------------------------------------------------------------

# The CPUs this process may use, as a list ("0-3,6" -> 0 1 2 3 6).
cpus=()
for part in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' ' '); do
  if [[ "$part" == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$part")
  fi
done
[ ${#cpus[@]} -gt 0 ] || cpus=($(seq 0 $(($(nproc) - 1))))
ncpu=${#cpus[@]}

join() {
  local IFS=,
  printf '%s' "$*"
}
if [ "$ncpu" -ge 4 ]; then
  # The first CPU is left to the load side: it usually takes the most
  # interrupts.
  srv1="${cpus[1]}"
  srv2="${cpus[1]},${cpus[2]}"
  load1="$(join "${cpus[0]}" "${cpus[@]:2}")"
  load2="$(join "${cpus[0]}" "${cpus[@]:3}")"
  srv2_cores=2
elif [ "$ncpu" -ge 2 ]; then
  warn "only $ncpu CPUs: the servers and the load generators share cores; the figures are rough"
  srv1="${cpus[0]}"
  srv2="${cpus[0]},${cpus[1]}"
  load1="$(join "${cpus[@]}")"
  load2="$load1"
  srv2_cores=2
else
  warn "only 1 CPU: everything shares it; the figures are rough"
  srv1="${cpus[0]}"
  srv2="$srv1"
  load1="$srv1"
  load2="$srv1"
  srv2_cores=1
fi

say "machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
say "         nproc $(nproc), kernel $(uname -r), $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
say "cores:   server $srv1 (1-core cases), $srv2 (full path); load $load1 (1-core cases), $load2 (full path)"
say ""

# Many idle connections at once need more descriptors than the usual 1024.
hard_nofile="$(ulimit -Hn)"
if [ "$hard_nofile" = unlimited ] || [ "$hard_nofile" -ge 8192 ]; then
  ulimit -n 8192
else
  ulimit -n "$hard_nofile"
fi

# ---- processes ----------------------------------------------------------------------

work="$(mktemp -d /tmp/qv-bench.XXXXXX)"
pids=()
failed=0

# stop_pid, wait_for_platform
. "$src/scripts/processes.sh"

forget_pid() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=(${keep[@]+"${keep[@]}"})
}

gw_pid=""
gw_fd=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  # The gateway first: asked to quit on its console, then signalled.
  if [ -n "$gw_pid" ]; then stop_gateway; fi
  local p
  for p in ${pids[@]+"${pids[@]}"}; do stop_pid "$p"; done
  if [ "$status" -eq 0 ] && [ "$failed" -eq 0 ] && [ "${QV_BENCH_KEEP:-0}" != 1 ]; then
    rm -rf "$work"
  elif ! rmdir "$work" 2>/dev/null; then
    say "the run's files (logs, configs) are kept in $work" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

require_free() {
  local port=$1 what=$2
  if port_busy "$port"; then die "port $port ($what) is in use on 127.0.0.1; stop what listens there and run again"; fi
}

# Waits (at most `secs` seconds) for a line in a file; fails if the process
# ends first.
wait_line() {
  local file=$1 pattern=$2 pid=$3 secs=$4 what=$5
  for _ in $(seq 1 $((secs * 10))); do
    if grep -q -- "$pattern" "$file" 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  say "--- $what did not start; its output:" >&2
  tail -n 20 "$file" "${file%.out}.err" 2>/dev/null >&2 || true
  die "$what did not start"
}

wait_port() {
  local port=$1 pid=$2 secs=$3 what=$4
  for _ in $(seq 1 $((secs * 10))); do
    port_busy "$port" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  die "$what did not listen on port $port (see $work)"
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# nginx: the master and its workers.
nginx_rss_kb() {
  local total=0 p
  for p in "$nginx_pid" $(cat "/proc/$nginx_pid/task/$nginx_pid/children" 2>/dev/null || true); do total=$((total + $(rss_kb "$p"))); done
  echo "$total"
}

# Every port before the first case, so that a busy one stops the run at once.
require_free "$host_http_port" "qv_bench_host HTTP"
require_free "$nginx_port" "nginx"
require_free "$push_port" "qv_bench_host push"
require_free "$control_port" "qv_bench_host control"
require_free "$redis_port" "redis"
require_free "$platform_port" "the platform API port, fixed by the build: the simulated broker needs it"
require_free "$gw_http_port" "the gateway's HTTP port"
require_free "$gw_push_port" "the gateway's push port"

# ---- figures ---------------------------------------------------------------------------

summary=()
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && a != "") printf "%.2f", a / b; else printf "n/a" }'; }
# "key=value" out of a line of key=value pairs.
field() { sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<<"$1" | head -n1; }
add_summary() { summary+=("$(printf '%-32s %-3s %14s %14s %7s' "$1" "$2" "$3" "$4" "$5")"); }

# wrk against a port; echoes "rps p50_us errors requests" (rps empty on
# failure).
run_wrk() {
  local port=$1 conns=$2 cores=$3 threads=2 out
  [ "$conns" -ge 2 ] || threads=1
  out="$(QV_BENCH_BODY="$body" taskset -c "$cores" wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 5s \
    -s "$src/bench/post.lua" "http://127.0.0.1:$port/hq/BasicQot" 2>&1)" || true
  local line
  line="$(grep '^qvbench ' <<<"$out" || true)"
  if [ -z "$line" ]; then
    printf '%s\n' "$out" >"$work/wrk-failed-$port-$conns.txt"
    echo "  "
    return
  fi
  local errors=$(($(field "$line" errors) + $(field "$line" non2xx)))
  echo "$(field "$line" rps) $(field "$line" p50_us) $errors $(field "$line" requests)"
}

fmt_rate() { awk -v v="$1" 'BEGIN { if (v == "") printf "failed"; else printf "%.0f", v }'; }

# Bytes of the regular files in a log folder (the logging library's links to
# the newest files are not counted twice).
log_bytes() { find "$1" -type f -printf '%s\n' 2>/dev/null | awk '{ t += $1 } END { printf "%d", t }'; }

# Waits (at most ten seconds) until a log folder has stopped growing for
# half a second: the push log is written by its own thread after the push.
log_settle() {
  local dir=$1 last now
  last="$(log_bytes "$dir")"
  for _ in $(seq 1 20); do
    sleep 0.5
    now="$(log_bytes "$dir")"
    [ "$now" = "$last" ] && return 0
    last=$now
  done
}

# Lines holding a text, over the regular files of a log folder.
log_lines() { find "$1" -type f -exec cat {} + 2>/dev/null | grep -c -- "$2" || true; }

per_unit() { awk -v b="$1" -v n="$2" 'BEGIN { if (n + 0 > 0) printf "%.0f", b / n; else printf "n/a" }'; }
log_summary=()

# ---- a. local HTTP ------------------------------------------------------------------

nginx_pid=""
start_nginx() {
  local answer=$1 ctype=$2 cache=$3
  local conf tpl escaped
  escaped="$(cat "$answer")"
  escaped="${escaped//\\/\\\\}"
  escaped="${escaped//\'/\\\'}"
  escaped="${escaped//\$/\$\{qv_dollar\}}"
  tpl="$(cat "$src/bench/nginx.conf.in")"
  conf="${tpl//@DIR@/$work}"
  conf="${conf//@PORT@/$nginx_port}"
  conf="${conf//@CONTENT_TYPE@/$ctype}"
  conf="${conf//@CACHE_CONTROL@/$cache}"
  conf="${conf//@BODY@/$escaped}"
  printf '%s\n' "$conf" >"$work/nginx.conf"
  mkdir -p "$work/nginx-body"
  taskset -c "$srv1" "$nginx_bin" -p "$work/" -e "$work/nginx-error.log" -c "$work/nginx.conf" \
    >"$work/nginx.out" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$nginx_port" "$nginx_pid" 10 nginx
  # The anchor must answer exactly what the gateway answers.
  curl -s -m 5 -X POST -H 'Content-Type: application/json' --data-binary "$body" \
    "http://127.0.0.1:$nginx_port/hq/BasicQot" -o "$work/nginx-answer.json"
  cmp -s "$answer" "$work/nginx-answer.json" || die "nginx does not return the gateway's answer (see $work)"
}

start_host() {
  local mode=$1 level=$2 name="host-$1-L$2"
  local args=(--mode="$mode" --port="$([ "$mode" = http ] && echo "$host_http_port" || echo "$push_port")"
              --log_dir="$work/$name-log" --minloglevel="$level")
  [ "$mode" = push ] && args+=(--control_port="$control_port")
  mkdir -p "$work/$name-log"
  taskset -c "$srv1" "$host_bin" "${args[@]}" >"$work/$name.out" 2>"$work/$name.err" &
  host_pid=$!
  pids+=("$host_pid")
  wait_line "$work/$name.out" '^ready' "$host_pid" 20 "qv_bench_host --mode=$mode"
}

stop_host() {
  stop_pid "$host_pid"
  forget_pid "$host_pid"
  host_pid=""
}

say "== a. local HTTP: POST /hq/BasicQot answered in the gateway vs nginx (server: 1 core, wrk ${secs}s)"
host_pid=""
for level in "${levels[@]}"; do
  start_host http "$level"
  # The host's exact answer, head and body, for nginx to return.
  curl -s -m 5 -X POST -H 'Content-Type: application/json' --data-binary "$body" \
    -D "$work/host-answer-L$level.head" -o "$work/host-answer-L$level.json" \
    "http://127.0.0.1:$host_http_port/hq/BasicQot" || die "the host did not answer /hq/BasicQot"
  grep -q '"ok":true' "$work/host-answer-L$level.json" || die "the host's answer is not ok: $(cat "$work/host-answer-L$level.json")"
  if [ -z "$nginx_pid" ]; then
    ctype="$(sed -n 's/^[Cc]ontent-[Tt]ype: *\([^\r]*\).*/\1/p' "$work/host-answer-L$level.head" | head -n1)"
    cache="$(sed -n 's/^[Cc]ache-[Cc]ontrol: *\([^\r]*\).*/\1/p' "$work/host-answer-L$level.head" | head -n1)"
    start_nginx "$work/host-answer-L$level.json" "${ctype:-application/json}" "${cache:-no-cache}"
    say "   answer: $(wc -c <"$work/host-answer-L$level.json") bytes, Content-Type ${ctype:-application/json}"
  elif ! cmp -s "$work/host-answer-L0.json" "$work/host-answer-L$level.json"; then
    warn "the host's answer differs at level $level; nginx returns the level-0 one"
  fi
  for c in 1 32 256; do
    read -r g_rps g_p50 g_err _ <<<"$(run_wrk "$host_http_port" "$c" "$load1")"
    read -r n_rps n_p50 n_err _ <<<"$(run_wrk "$nginx_port" "$c" "$load1")"
    r="$(ratio "$g_rps" "$n_rps")"
    [ -n "$g_rps" ] && [ -n "$n_rps" ] || failed=1
    note=""
    [ "${g_err:-0}" = 0 ] || note+="  gateway errors $g_err"
    [ "${n_err:-0}" = 0 ] || note+="  nginx errors $n_err"
    printf 'http c%-4s L%s  gateway %8s req/s p50 %6s us   nginx %8s req/s p50 %6s us   ratio %s%s\n' \
      "$c" "$level" "$(fmt_rate "$g_rps")" "${g_p50:--}" "$(fmt_rate "$n_rps")" "${n_p50:--}" "$r" "$note"
    add_summary "local http c$c (req/s)" "L$level" "$(fmt_rate "$g_rps")" "$(fmt_rate "$n_rps")" "$r"
  done
  stop_host
done
say ""

# ---- c. push fan-out ------------------------------------------------------------------

say "== c. push fan-out: the push port vs redis PUBLISH/SUBSCRIBE (server: 1 core, 200000 messages)"
taskset -c "$srv1" redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
  --dir "$work" --logfile "$work/redis.log" >"$work/redis.out" 2>&1 &
redis_pid=$!
pids+=("$redis_pid")
wait_port "$redis_port" "$redis_pid" 10 redis-server

# One push run; echoes the driver's line, or nothing on failure.
run_push() {
  local out
  if out="$(taskset -c "$load1" "$push_bin" "$@" 2>&1)"; then
    grep '^readers=' <<<"$out" || true
  else
    printf '%s\n' "$out" >>"$work/push-failures.txt"
    printf '   (%s: %s)\n' "$*" "$(tail -n1 <<<"$out")" >&2
  fi
}

for level in "${levels[@]}"; do
  start_host push "$level"
  # The size of one frame: redis carries payloads of the same size.
  exec {ctl}<>"/dev/tcp/127.0.0.1/$control_port"
  printf 'size\n' >&"$ctl"
  read -r -t 10 frame_size <&"$ctl" || die "the push host did not tell its frame size"
  exec {ctl}>&-
  [ "$level" = 0 ] && say "   frame: $frame_size bytes (redis payload of the same size)"
  for readers_stalled in "1 0" "10 0" "50 0" "10 1"; do
    read -r n stalled <<<"$readers_stalled"
    g="$(run_push --target=gateway --port="$push_port" --control_port="$control_port" --readers="$n" --stalled="$stalled")"
    d="$(run_push --target=redis --port="$redis_port" --size="$frame_size" --readers="$n" --stalled="$stalled")"
    g_m="$(field "$g" msgs_per_sec_per_reader)"
    g_d="$(field "$g" deliveries_per_sec)"
    d_m="$(field "$d" msgs_per_sec_per_reader)"
    d_d="$(field "$d" deliveries_per_sec)"
    [ -n "$g_m" ] && [ -n "$d_m" ] || failed=1
    label="r$n"
    [ "$stalled" = 1 ] && label="r$n+stalled"
    r="$(ratio "$g_d" "$d_d")"
    printf 'push %-11s L%s  gateway %8s msg/s/reader %9s deliveries/s   redis %8s msg/s/reader %9s deliveries/s   ratio %s\n' \
      "$label" "$level" "$(fmt_rate "$g_m")" "$(fmt_rate "$g_d")" "$(fmt_rate "$d_m")" "$(fmt_rate "$d_d")" "$r"
    add_summary "push $label (deliveries/s)" "L$level" "$(fmt_rate "$g_d")" "$(fmt_rate "$d_d")" "$r"
  done
  # Log volume per push notice: a run small enough for the push log's
  # queue to hold every notice, so that each one is written.
  push_log="$work/host-push-L$level-log"
  log_settle "$push_log"
  lb0="$(log_bytes "$push_log")"
  ll0="$(log_lines "$push_log" '推送pb2json')"
  g="$(run_push --target=gateway --port="$push_port" --control_port="$control_port" --readers=1 --messages=5000)"
  [ -n "$g" ] || failed=1
  log_settle "$push_log"
  lb1="$(log_bytes "$push_log")"
  ll1="$(log_lines "$push_log" '推送pb2json')"
  bpp="$(per_unit $((lb1 - lb0)) 5000)"
  printf 'push log     L%s  %s log bytes per push notice (5000 notices, %s decoded lines written)\n' \
    "$level" "$bpp" $((ll1 - ll0))
  log_summary+=("$(printf '%-32s %-3s %14s' "log bytes per push notice" "L$level" "$bpp")")
  stop_host
done
stop_pid "$redis_pid"
forget_pid "$redis_pid"
say ""

# ---- b. full path, and d. connections against it ------------------------------------------

say "== b. full path: the gateway logged in to the simulated broker (gateway: $srv2_cores cores, wrk ${secs}s)"

full="$work/full"
keys="$full/keys"
mkdir -p "$keys"
chmod 700 "$full" "$keys"
# As scripts/run.sh's demo: fresh keys, the broker's CA, the password in the
# remembered form, and a machine that is bound already.
# The broker signs every answer as the gateway signs every request: it
# answers on several threads, so that its own signing rate never caps the
# figure (it runs on the load cores, beside wrk).
load2_count="$(tr ',' '\n' <<<"$load2" | wc -l)"
answer_threads=$((load2_count > 3 ? load2_count - 2 : 2))
taskset -c "$load2" "$sim_bin" --write_keys="$keys" --write_ca="$full/ca.pem" \
  --write_password="$keys/password.b64" --device_bound --demo_quotes --answer_threads="$answer_threads" \
  >"$full/sim.out" 2>"$full/sim.log" &
sim_pid=$!
pids+=("$sim_pid")
platform="$(wait_for_platform "$full/sim.out" "$sim_pid")"
if [ -z "$platform" ]; then
  tail -n 20 "$full/sim.log" >&2 || true
  die "the simulated broker did not start (is port $platform_port in use?)"
fi

write_config() {
  "$src/scripts/demo-config.sh" "$full/config.xml" "$platform" "$keys/password.b64" "./log-L$1" "$1"
}

# The gateway is a console program: its standard input is a FIFO this script
# holds open, so it neither sees an end of input nor waits for a terminal,
# and "q" on it ends the gateway the ordinary way.
start_gateway() {
  local level=$1
  write_config "$level"
  rm -f "$full/console"
  mkfifo "$full/console"
  exec {gw_fd}<>"$full/console"
  (cd "$full" && exec taskset -c "$srv2" "$gateway_bin" <"$full/console" >"$full/gateway-L$level.out" 2>&1) &
  gw_pid=$!
  local ok=0 deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if curl -s -m 5 -X POST --data-binary "$body" "http://127.0.0.1:$gw_http_port/hq/BasicQot" 2>/dev/null |
      grep -q '"ok":true'; then
      ok=1
      break
    fi
    kill -0 "$gw_pid" 2>/dev/null || break
    sleep 0.5
  done
  if [ "$ok" != 1 ]; then
    tail -n 30 "$full/gateway-L$level.out" >&2 || true
    die "the gateway did not answer a BasicQot within 60 s (log level $level)"
  fi
}

stop_gateway() {
  [ -n "$gw_pid" ] || return 0
  if kill -0 "$gw_pid" 2>/dev/null && [ -n "$gw_fd" ]; then
    printf 'q\n' >&"$gw_fd" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$gw_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  stop_pid "$gw_pid"
  if [ -n "$gw_fd" ]; then exec {gw_fd}>&-; fi
  gw_fd=""
  gw_pid=""
}

# d. Idle connections: RSS before and after `count` connections are open and
# held; the driver's standard input is a FIFO closed to release them.
idle_count=1000
measure_idle() {
  local port=$1 what=$2 before after fifo="$work/idle.in" fd idle_pid
  local rss_of=rss_kb target_pid=$3
  [ "$what" = nginx ] && rss_of=nginx_rss_kb
  before="$($rss_of "$target_pid")"
  rm -f "$fifo"
  mkfifo "$fifo"
  taskset -c "$load2" "$conn_bin" --mode=idle --port="$port" --count="$idle_count" <"$fifo" >"$work/idle.out" 2>&1 &
  idle_pid=$!
  # Read and write: opening never blocks, even if the driver never starts.
  exec {fd}<>"$fifo"
  local opened=0
  for _ in $(seq 1 300); do
    if grep -q '^open ' "$work/idle.out"; then opened=1; break; fi
    kill -0 "$idle_pid" 2>/dev/null || break
    sleep 0.1
  done
  # The server takes the connections in after the kernel completed them.
  sleep 1
  after="$($rss_of "$target_pid")"
  exec {fd}>&-
  wait "$idle_pid" 2>/dev/null || true
  local still
  still="$(sed -n 's/^still_open=//p' "$work/idle.out")"
  if [ "$opened" != 1 ]; then
    echo "failed"
    return
  fi
  echo "$before $after ${still:-?}"
}

measure_churn() {
  local port=$1 out
  out="$(taskset -c "$load2" "$conn_bin" --mode=churn --port="$port" --threads=4 --seconds="$secs" 2>&1 || true)"
  field "$out" conns_per_sec
}

sign_line=""
for level in "${levels[@]}"; do
  # The signing bound, on one server core, just before the gateway starts.
  sign_line="$(taskset -c "$srv1" "$sign_bin" --seconds=3)" || die "qv_bench_sign failed"
  sps="$(field "$sign_line" signs_per_sec)"
  bound="$(awk -v s="$sps" -v n="$srv2_cores" 'BEGIN { printf "%.0f", s * n }')"
  start_gateway "$level"
  gw_log="$full/log-L$level"
  log_settle "$gw_log"
  lb0="$(log_bytes "$gw_log")"
  full_requests=0
  for c in 1 32; do
    read -r g_rps g_p50 g_err g_req <<<"$(run_wrk "$gw_http_port" "$c" "$load2")"
    full_requests=$((full_requests + ${g_req:-0}))
    [ -n "$g_rps" ] || failed=1
    r="$(ratio "$g_rps" "$bound")"
    note=""
    [ "${g_err:-0}" = 0 ] || note="  errors $g_err"
    printf 'full c%-4s L%s  gateway %8s req/s p50 %6s us   signing bound %6s req/s (%s signs/s x %s cores)   ratio %s%s\n' \
      "$c" "$level" "$(fmt_rate "$g_rps")" "${g_p50:--}" "$bound" "$sps" "$srv2_cores" "$r" "$note"
    add_summary "full path c$c (req/s)" "L$level" "$(fmt_rate "$g_rps")" "$bound" "$r"
  done
  log_settle "$gw_log"
  lb1="$(log_bytes "$gw_log")"
  bpr="$(per_unit $((lb1 - lb0)) "$full_requests")"
  printf 'full log     L%s  %s log bytes per request (%s requests, %s bytes)\n' \
    "$level" "$bpr" "$full_requests" $((lb1 - lb0))
  log_summary+=("$(printf '%-32s %-3s %14s' "log bytes per request (full)" "L$level" "$bpr")")

  # d, against this gateway and the nginx of case a.
  read -r gb ga gs <<<"$(measure_idle "$gw_http_port" gateway "$gw_pid")"
  read -r nb na ns <<<"$(measure_idle "$nginx_port" nginx "$nginx_pid")"
  if [ "$gb" = failed ] || [ "$nb" = failed ] || [ -z "$ga" ] || [ -z "$na" ]; then
    failed=1
    say "idle L$level  failed (see $work/idle.out)"
  else
    g_kb="$(awk -v a="$ga" -v b="$gb" -v n="$idle_count" 'BEGIN { printf "%.1f", (a - b) / n }')"
    n_kb="$(awk -v a="$na" -v b="$nb" -v n="$idle_count" 'BEGIN { printf "%.1f", (a - b) / n }')"
    r="$(ratio "$g_kb" "$n_kb")"
    printf 'idle %-9s L%s  gateway %6s KB/conn (RSS %s -> %s KB, %s still open)   nginx %6s KB/conn (RSS %s -> %s KB, %s still open)   ratio %s\n' \
      "$idle_count" "$level" "$g_kb" "$gb" "$ga" "$gs" "$n_kb" "$nb" "$na" "$ns" "$r"
    add_summary "idle $idle_count conns (KB/conn)" "L$level" "$g_kb" "$n_kb" "$r"
  fi
  g_cps="$(measure_churn "$gw_http_port")"
  n_cps="$(measure_churn "$nginx_port")"
  [ -n "$g_cps" ] && [ -n "$n_cps" ] || failed=1
  r="$(ratio "$g_cps" "$n_cps")"
  printf 'churn t4       L%s  gateway %8s conns/s   nginx %8s conns/s   ratio %s\n' \
    "$level" "$(fmt_rate "$g_cps")" "$(fmt_rate "$n_cps")" "$r"
  add_summary "churn 4 threads (conns/s)" "L$level" "$(fmt_rate "$g_cps")" "$(fmt_rate "$n_cps")" "$r"
  say "gateway RSS L$level: $(rss_kb "$gw_pid") KB"

  stop_gateway
done
say ""

# ---- summary ------------------------------------------------------------------------

say "== summary (ratio: gateway / anchor; for KB/conn lower is better, else higher)"
printf '%-32s %-3s %14s %14s %7s\n' "case" "lvl" "gateway" "anchor" "ratio"
for line in "${summary[@]}"; do say "$line"; done
say "anchors: nginx (local http c*, idle, churn), signing bound x $srv2_cores cores (full path), redis (push)"
say ""
say "== log volume (bytes added to the log folder; every file the logging library writes there)"
for line in "${log_summary[@]}"; do say "$line"; done
if [ "$failed" -ne 0 ]; then
  say "some measurements failed (see $work)" >&2
  exit 1
fi
