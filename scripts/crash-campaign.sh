#!/usr/bin/env bash
# Runs the crash campaign of the boot media: a full update with a real boot archive, in two
# variants (a partition from a first installation with the system archive moved; a partition
# holding "vender" from an earlier update with the archive decompressed), under the tracer
# oxn-crashtrace, with a kill, a power cut (a copy of the boot partition's image taken while
# the process tree is frozen), ENOSPC and EIO at each numbered mutating system call, and a kill
# followed by a retry that fails too. Prints one row per point and a summary table; exits 1 when
# a point breaks the invariant. Run as root; everything happens in throwaway appliances.
#
#   scripts/crash-campaign.sh [--sample] [--stride N] [--variant move|vender|all]
#                             [--faults kill,power,enospc,eio,retry] [--list]
#
# The options go to build/tests/oxn-crash-campaign (see tests/campaign/tool/campaign_main.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXN_WERROR=ON >/dev/null
fi
cmake --build "$build" -j2 --target updater oxn-crash-campaign oxn-crashtrace oxn-bootcheck >/dev/null
exec "$build/tests/oxn-crash-campaign" "$@"
