#!/usr/bin/env bash
# Installs what is missing, builds, makes an update archive with oxn-archive (create, verify,
# info) and, on a simulated appliance, shows what oxn-archive explain predicts for it and then
# runs a complete update of it: every progress record as the user interface sees it, the update
# log, syslog and the exit status. The appliance has an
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
# The pre-check's text catalogue (English).
mkdir -p "$work/texts/enu"
cat > "$work/texts/enu/strings" <<'EOF'
must_read_description_short="<b>Please read before you continue:</b>"
full_volume_desc="Not enough free space on the volume."
not_enough_version="Your system is too old for this update. Please install <b>%s</b> first."
block_new_oxn_dr_desc="System disaster recovery is running. Wait until it has finished."
vmm_incompatible_upgrade_suggest="The virtual machine cluster is not ready."
vmm_will_enter_incompatible_after_update_desc="The virtual machine cluster enters incompatible upgrading after this update."
EOF

build/archive/oxn-archive create --out "$work/upd@te" \
  --set unique=nimb_x86_64_ns1000 --set majorversion=7 --set minorversion=2 --set buildphase=1 \
  --set buildnumber=64551 --set productversion=7.2 \
  --system-tree "$work/system" --boot "$work/boot" --packages "$work/packages" --texts "$work/texts" \
  --updater build/updater/updater
build/archive/oxn-archive verify "$work/upd@te"
build/archive/oxn-archive info "$work/upd@te"

status=0
# In the appliance: what the update would do (oxn-archive explain, installed by the sandbox at
# /.sim/bin; read-only, its exit status is the predicted one), then the update itself.
build/sim/oxn-sim run sim/scenarios/demo.json --archive "$work/upd@te" -- /bin/sh -c \
  '/.sim/bin/oxn-archive explain /volume1/upd@te; echo "explain predicts exit status $?"; exec /volume1/upd@te/updater' \
  || status=$?
echo "updater exit status: $status"
