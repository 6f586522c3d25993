#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need (as root).
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libjson-c-dev libicu-dev libsodium-dev
  e2fsprogs util-linux mount rsync xz-utils coreutils grep sed
  python3 python3-nacl strace
  jq iproute2
  clang-14 libclang-rt-14-dev
  liblzma-dev libcli11-dev tar
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
