#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs, idempotently, every Debian package the build and the tests need.
# Runs apt-get update only when something is missing, and says what it
# installs: the one script that changes the system's packages (builds name
# a missing tool and stop).
#
# usage: bootstrap.sh   (BOOTSTRAP_EXTRA: more packages, space-separated)
set -euo pipefail
usage="usage: bootstrap.sh"
source "$(dirname "$0")/lib.sh"
[ $# -eq 0 ] || usage_error "unknown argument $1"

packages=(
  cmake g++ make pkg-config python3 dpkg-dev mandoc
  libgtest-dev libbenchmark-dev
  libyaml-dev libssl-dev libcurl4-openssl-dev zlib1g-dev nlohmann-json3-dev
  nginx-light tinyproxy openssl zstd iproute2 gdb zsh fish
  g++-aarch64-linux-gnu qemu-user-static debootstrap
)
# Extra packages a caller may ask for, e.g. BOOTSTRAP_EXTRA="hyperfine clang".
read -r -a extra <<< "${BOOTSTRAP_EXTRA:-}"
packages+=("${extra[@]}")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

log "installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  fail "missing packages (${missing[*]}) and no root to install them;" \
       "run as root or install them first"
fi
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get update -qq ||
   ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
  fail "apt-get could not install: ${missing[*]}"
fi
