#!/usr/bin/env bash
# Installs what is missing, builds, and runs the gateway.
#
#   ./scripts/run.sh                  the demo: the simulated broker and the
#                                     gateway on 127.0.0.1, in ./demo, with
#                                     nothing to type; "q" (or Ctrl-C) stops both
#   ./scripts/run.sh --gateway [ARGS] only the gateway, in the current folder
#                                     (where it keeps config.xml and its logs),
#                                     e.g. against the real platform
#
# QV_BUILD_DIR picks the build folder (default ./build), JOBS the parallelism.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$src/build}"
gateway="$build/src/QVMain/qv_gateway"
sim="$build/tools/sim_broker/qv_sim_broker"

"$src/scripts/install-deps.sh"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target qv_gateway qv_sim_broker_app

if [ "${1:-}" = "--gateway" ]; then
  shift
  exec "$gateway" "$@"
fi

# ---- the demo ----------------------------------------------------------------
# The simulated broker plays every server of the platform's feature
# environment on 127.0.0.1 (its platform API on the build's fixed port
# 18443). Its account is mobile 13800000000 (CHN); it reports this machine as
# bound already, and the config.xml below holds the account's password in
# the remembered (platform-encrypted) form, so steps [1] to [4] run through
# without a prompt. Keys and config.xml are kept for the next run.
demo="${QV_DEMO_DIR:-$src/demo}"
keys="$demo/keys"
mkdir -p "$keys"
chmod 700 "$demo" "$keys"

fresh_keys=0
if [ -s "$keys/plat_priv.pem" ] && [ -s "$keys/dev_pub.pem" ] && [ -s "$keys/plat_pub.pem" ] &&
   [ -s "$keys/dev_priv.pem" ]; then
  key_args=(--plat_priv_key="$keys/plat_priv.pem" --dev_pub_key="$keys/dev_pub.pem"
            --plat_pub_key="$keys/plat_pub.pem")
else
  key_args=(--write_keys="$keys")
  fresh_keys=1
fi

# stop_pid, wait_for_platform
. "$src/scripts/processes.sh"

sim_pid=""
stop_sim() {
  stop_pid "$sim_pid"
  sim_pid=""
}
trap stop_sim EXIT
trap 'stop_sim; exit 130' INT
trap 'stop_sim; exit 143' TERM
trap 'stop_sim; exit 129' HUP

rm -f "$demo/sim.out"
"$sim" "${key_args[@]}" --write_ca="$demo/ca.pem" --write_password="$keys/password.b64" \
  --device_bound --demo_quotes >"$demo/sim.out" 2>"$demo/sim.log" &
sim_pid=$!

platform="$(wait_for_platform "$demo/sim.out" "$sim_pid")"
if [ -z "$platform" ]; then
  echo "the simulated broker did not start (is port 18443 in use?):" >&2
  cat "$demo/sim.log" >&2 || true
  exit 1
fi

if [ ! -s "$demo/config.xml" ] || [ "$fresh_keys" = 1 ]; then
  "$src/scripts/demo-config.sh" "$demo/config.xml" "$platform" "$keys/password.b64" ./log
fi

cat <<EOF

Demo: the simulated broker runs on 127.0.0.1 (platform $platform); the gateway
starts in $demo. Once it shows the help block, ask it for a quote from another
terminal:

  curl -s -X POST http://127.0.0.1:11111/hq/BasicQot -d '{"timeout_sec":5,"params":{"security":[{"dataType":1,"code":"00700"}]}}'

Type q (or press Ctrl-C) to stop the gateway and the simulated broker.

EOF

# In the foreground, so that Ctrl-C reaches the gateway itself; the traps
# above then stop the simulated broker.
status=0
(cd "$demo" && "$gateway") || status=$?
stop_sim
exit "$status"
