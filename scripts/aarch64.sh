#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The aarch64 leg: cross-builds the fully static program for 64-bit ARM
# Linux (ROBOPOST_CURL=static, cmake/aarch64-linux-gnu.cmake) and runs the
# unit suite and every end-to-end suite against it under
# qemu-aarch64-static, the servers native; the empty-root suite runs it in
# each distribution's layout with the static emulator copied into the root.
# Its C library is Debian's arm64 one from the sysroot
# (scripts/aarch64-sysroot.sh), as current as the x86-64 program's. Fails when the stripped program is over 6 MB. Then the arm64 Debian
# package: built against Debian's arm64 OpenSSL (scripts/package.sh --arch
# arm64), checked by lintian, and installed, used and purged for real in a
# Debian arm64 root (scripts/aarch64-root.sh, scripts/package-test.sh
# --root).
#
# The dependencies are the static set's, cross-built once per pinned set
# into a prefix of their own (scripts/linux-deps.sh --static --target
# aarch64), from the static set's pins.
#
# usage: aarch64.sh [BUILD_DIRECTORY]   (default build-aarch64; the package
#        is built in BUILD_DIRECTORY/package)
set -euo pipefail
usage="usage: aarch64.sh [BUILD_DIRECTORY]"
log_tag=aarch64
source "$(dirname "$0")/lib.sh"
one_operand_at_most "$@"
build=$(realpath -m "${1:-build-aarch64}")
# The program's size limit, stripped.
size_limit=$((6 * 1000 * 1000))

bash scripts/bootstrap.sh
# Debian's arm64 C library, linked into the static program.
sysroot=$(bash scripts/aarch64-sysroot.sh)
cmake -S . -B "$build" \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/aarch64-linux-gnu.cmake" \
      -DROBOPOST_AARCH64_SYSROOT="$sysroot" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOPOST_WERROR=ON \
      -DROBOPOST_CURL=static >/dev/null
cmake --build "$build" -j"$jobs"

aarch64-linux-gnu-strip --remove-section=.comment --remove-section=.note \
  --strip-unneeded -o "$build/robopost.stripped" "$build/robopost"
size=$(stat -c %s "$build/robopost.stripped")
log "the stripped program is $size bytes"
[ "$size" -le "$size_limit" ] || fail "that is over the limit of $size_limit bytes"

bash scripts/ctest.sh "$build" --output-on-failure -j"$jobs"

deb=$(bash scripts/package.sh --arch arm64 "$build/package" | tail -n 1)
bash scripts/package-test.sh --root "$(bash scripts/aarch64-root.sh)" "$deb"
