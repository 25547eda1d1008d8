# Sourced by scripts/run.sh and bench/run.sh: the process handling both
# share. Needs bash.

# TERM, then up to ten seconds for the process to end, then KILL; reaps it.
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# Prints host:port of the simulated platform once the simulated broker
# (process PID) has written its "platform=" line to OUT_FILE; prints nothing
# when it ends first or after 30 seconds.
wait_for_platform() {
  local out_file=$1 pid=$2 platform=""
  for _ in $(seq 1 300); do
    platform="$(sed -n 's/^platform=//p' "$out_file" 2>/dev/null || true)"
    [ -n "$platform" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  printf '%s' "$platform"
}
