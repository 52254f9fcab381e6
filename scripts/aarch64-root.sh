#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes a Debian arm64 root for installing the arm64 package for real, and
# prints the path of its tarball: debootstrap's first stage (--foreign, the
# minimal variant, with libssl3 and adduser, which the package may need)
# here, its second stage inside the root, where the arm64 programs run under
# qemu-aarch64-static through a private binfmt_misc
# (scripts/aarch64-namespace.py). The machine's own package database and
# binfmt_misc are never touched.
#
# The root is the machine's Debian release from its first archive entry, and
# is kept, packed, in the cache (ROBOPOST_LINUX_CACHE, default
# ~/.cache/robopost-linux) under a name that hashes the release, the
# machine's C library and OpenSSL versions (those the arm64 sysroot is made
# of too) and the scripts that make it. A user unpacks the tarball into a
# directory of their own (tar --numeric-owner, as root). Runs that start at
# once make it once: the later ones wait for the first and print what it
# made (CI starts one early, beside the other legs).
#
# usage: aarch64-root.sh   the tarball's path on standard output
set -euo pipefail
usage="usage: aarch64-root.sh"
source "$(dirname "$0")/lib.sh"
[ $# -eq 0 ] || usage_error "unknown argument $1"
cache=${ROBOPOST_LINUX_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/robopost-linux}

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, a user namespace)"
for tool in debootstrap qemu-aarch64-static zstd; do
  command -v "$tool" >/dev/null 2>&1 ||
    fail "$tool is needed (scripts/bootstrap.sh installs it)"
done
. /etc/os-release
suite=$VERSION_CODENAME
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
         grep -v security | head -n 1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(http[^ ]*\) .*/\1/p' \
                             /etc/apt/sources.list 2>/dev/null | head -n 1)
[ -n "$mirror" ] || fail "no archive entry on this machine to debootstrap from"
versions=$(dpkg-query -W -f='${Version}' libc6)-$(dpkg-query -W -f='${Version}' libssl3)
tarball=$cache/aarch64-root-$suite-$(content_key scripts/lib.sh \
  scripts/aarch64-root.sh scripts/aarch64-namespace.py <<< "$versions").tar.zst
mkdir -p "$cache"
exec 9> "$tarball.lock"
flock 9
if [ -f "$tarball" ]; then
  printf '%s\n' "$tarball"
  exit 0
fi

work=$(mktemp -d "$cache/aarch64-root.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS
if ! debootstrap --foreign --arch=arm64 --variant=minbase \
     --include=libssl3,adduser "$suite" "$work/root" "$mirror" \
     > "$work/first.log" 2>&1; then
  tail -n 30 "$work/first.log" >&2
  fail "debootstrap's first stage failed"
fi
log "first stage ($((SECONDS - start)) s)"
# No device nodes can be made in a user namespace: the first stage made
# them, and debootstrap takes that as in an lxc container.
if ! container=lxc python3 "$source_dir/scripts/aarch64-namespace.py" \
     chroot "$work/root" /debootstrap/debootstrap --second-stage \
     > "$work/second.log" 2>&1; then
  tail -n 30 "$work/second.log" >&2
  tail -n 30 "$work/root/debootstrap/debootstrap.log" >&2 || true
  fail "debootstrap's second stage failed"
fi
log "second stage ($((SECONDS - start)) s)"
tar --numeric-owner -C "$work/root" -cf - . | zstd -q -T0 -3 > "$work/root.tar.zst"
mv "$work/root.tar.zst" "$tarball"
log "the root is in $tarball ($((SECONDS - start)) s)"
printf '%s\n' "$tarball"
