#!/usr/bin/env bash
# Installs what is missing, builds, makes an update archive with oxn-archive (create, verify,
# info) and runs a complete update of it on a simulated appliance: every progress record as the
# user interface sees it, the update log, syslog and the exit status. The appliance has an
# installed root partition, so the run also writes the recover patch.
# Run as root: the appliance is built in private namespaces and vanishes afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target oxn-sim updater oxn-archive

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
# The release's inputs: boot images, a small system tree, one package.
mkdir -p "$work/boot" "$work/system/etc" "$work/system/usr/bin" "$work/packages"
printf 'kernel image 7.2\n' > "$work/boot/zImage"
printf 'ramdisk image 7.2\n' > "$work/boot/rd.gz"
printf 'grub checksums 7.2\n' > "$work/boot/grub_cksum.nimb"
printf 'oxn\n' > "$work/system/etc/hostname"
head -c 2000000 /usr/bin/xz > "$work/system/usr/bin/tool" 2>/dev/null || printf 'tool\n' > "$work/system/usr/bin/tool"
printf 'package\n' > "$work/packages/Quire.spk"

build/archive/oxn-archive create --out "$work/upd@te" \
  --set unique=nimb_x86_64_ns1000 --set majorversion=7 --set minorversion=2 --set buildphase=1 \
  --set buildnumber=64551 --set productversion=7.2 \
  --system-tree "$work/system" --boot "$work/boot" --packages "$work/packages" --updater build/updater/updater
build/archive/oxn-archive verify "$work/upd@te"
build/archive/oxn-archive info "$work/upd@te"

status=0
build/sim/oxn-sim run sim/scenarios/demo.json --archive "$work/upd@te" -- /volume1/upd@te/updater || status=$?
echo "updater exit status: $status"
