#!/usr/bin/env bash
# Installs what is missing, builds, and runs a complete update on a simulated appliance: every
# progress record as the user interface sees it, the update log, syslog and the exit status.
# Run as root: the appliance is built in private namespaces and vanishes afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target oxn-sim updater

status=0
build/sim/oxn-sim run sim/scenarios/demo.json -- /volume1/upd@te/updater || status=$?
echo "updater exit status: $status"
