#!/usr/bin/env bash
# Installs what is missing on a Debian machine, then configures and builds zub.
# Usage: scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(build-essential g++ cmake ninja-build pkg-config googletest libgtest-dev
      zlib1g-dev libnuma-dev libxxhash-dev python3 python3-xxhash util-linux mount e2fsprogs strace
      locales)
# The device lab's guest (tests/devlab): qemu, a static busybox and the checking
# tools it copies in (blktrace also captures traces on the host where the kernel
# lets it); their recommendations (a GUI among them) are not needed.
lab_pkgs=(qemu-system-x86 busybox-static nvme-cli sg3-utils blktrace)

missing() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t need < <(missing "${pkgs[@]}")
mapfile -t lab_need < <(missing "${lab_pkgs[@]}")
if [ $((${#need[@]} + ${#lab_need[@]})) -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  install=($sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq)
  [ ${#need[@]} -eq 0 ] || "${install[@]}" "${need[@]}"
  [ ${#lab_need[@]} -eq 0 ] || "${install[@]}" --no-install-recommends "${lab_need[@]}"
fi

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
