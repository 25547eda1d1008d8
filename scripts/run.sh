#!/usr/bin/env bash
# Installs what is missing, builds the gateway and starts it in the current
# directory (where it keeps config.xml and its logs). Arguments go to the gateway.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"

"$src/scripts/install-deps.sh"
cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$src/build" -j "${JOBS:-$(nproc)}" --target qv_gateway
exec "$src/build/src/QVMain/qv_gateway" "$@"
