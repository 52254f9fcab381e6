#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes a sysroot of Debian's arm64 OpenSSL and C library, and prints its
# path: libssl-dev, libssl3, libc6 and libc6-dev for arm64, fetched with
# `apt-get download` through a private apt configuration (the machine's own
# archive entries, the arm64 architecture only, no installed packages) and
# unpacked with dpkg-deb -x. The machine's own package database is never
# touched: installing them through multiarch would upgrade its own libssl3,
# libssl-dev and libc6 in lock-step, under the other builds.
#
# The arm64 package's program links its OpenSSL; the static aarch64
# program its C library (libc6-dev, unpacked apart in libc6-dev/, for its
# libc.a and start files only; its linker scripts name the C library's
# shared files where an arm64 system has them): Debian's
# current one, with the security updates the x86-64 static program has
# from the machine's libc6-dev, where the cross compiler's own copy
# (libc6-dev-arm64-cross) stays at the release's first version.
#
# The sysroot also holds, in var/lib/dpkg, the database of what it holds
# (their control files, symbols and shlibs, and file lists that name the
# files where they are here), so that dpkg-shlibdeps --admindir finds the
# arm64 packages and versions the program's libraries come from.
#
# The versions are the machine's own libssl3 and libc6, the ones the amd64
# package is built against; the newest in the archive when those are gone,
# except for libc6-dev: the static programs of both processors hold the C
# library of the machine's libc6-dev (whose source the release ships), or
# none is made. Kept in the cache (ROBOPOST_LINUX_CACHE, default
# ~/.cache/robopost-linux) under a name that hashes the versions and this
# script.
#
# usage: aarch64-sysroot.sh   the sysroot's path on standard output
set -euo pipefail
usage="usage: aarch64-sysroot.sh"
source "$(dirname "$0")/lib.sh"
[ $# -eq 0 ] || usage_error "unknown argument $1"
cache=${ROBOPOST_LINUX_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/robopost-linux}

declare -A wanted=(
  [libssl-dev]=$(dpkg-query -W -f='${Version}' libssl3)
  [libssl3]=$(dpkg-query -W -f='${Version}' libssl3)
  [libc6]=$(dpkg-query -W -f='${Version}' libc6)
  [libc6-dev]=$(dpkg-query -W -f='${Version}' libc6-dev)
)
sysroot=$cache/sysroot-arm64-$(content_key scripts/lib.sh scripts/aarch64-sysroot.sh \
  <<< "libssl3 ${wanted[libssl3]} libc6 ${wanted[libc6]} libc6-dev ${wanted[libc6-dev]}")
if [ -f "$sysroot/.complete" ]; then
  printf '%s\n' "$sysroot"
  exit 0
fi

rm -rf "$sysroot"
mkdir -p "$cache"
work=$(mktemp -d "$cache/sysroot.XXXXXX")
trap 'rm -rf "$work"' EXIT
apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" \
         "$apt_dir/cache/archives/partial" "$work/debs"
found=0
for entries in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  [ -f "$entries" ] || continue
  cp "$entries" "$apt_dir/sources.list.d/"
  found=1
done
if [ -f /etc/apt/sources.list ]; then
  cp /etc/apt/sources.list "$apt_dir/sources.list"
  grep -q '^[[:space:]]*deb[[:space:]]' "$apt_dir/sources.list" && found=1
fi
[ "$found" -eq 1 ] || fail "no apt archive entries on this machine"
[ -f "$apt_dir/sources.list" ] || : > "$apt_dir/sources.list"
: > "$apt_dir/status"
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::State::status=$apt_dir/status"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Architecture=arm64"
  -o "APT::Architectures::=arm64"
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_options[@]}" -qq update
packages=()
for name in "${!wanted[@]}"; do
  version=${wanted[$name]}
  available=$(apt-cache "${apt_options[@]}" madison "$name:arm64" |
              awk -F' *[|] *' '{print $2}')
  if ! grep -qxF -- "$version" <<< "$available"; then
    [ "$name" != libc6-dev ] ||
      fail "the archive has no libc6-dev $version for arm64, the machine's own version"
    newest=$(sort -V <<< "$available" | tail -n 1)
    [ -n "$newest" ] || fail "the archive has no $name for arm64"
    log "$name $version for arm64 is not in the archive; taking $newest"
    version=$newest
  fi
  packages+=("$name:arm64=$version")
done
(cd "$work/debs" && apt-get "${apt_options[@]}" -qq download "${packages[@]}")

mkdir -p "$work/root/var/lib/dpkg/info"
status=$work/root/var/lib/dpkg/status
: > "$status"
for deb in "$work"/debs/*.deb; do
  name=$(dpkg-deb -f "$deb" Package)
  if [ "$name" = libc6-dev ]; then
    dpkg-deb -x "$deb" "$work/root/libc6-dev"
    continue
  fi
  dpkg-deb -x "$deb" "$work/root"
  control=$work/control-$name
  dpkg-deb -e "$deb" "$control"
  for part in symbols shlibs; do
    [ -f "$control/$part" ] &&
      cp "$control/$part" "$work/root/var/lib/dpkg/info/$name.$part"
  done
  # The files as they lie here, for dpkg-query --search.
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed "s|^\\./|$sysroot/|; s|/\$||" \
    > "$work/root/var/lib/dpkg/info/$name.list"
  { sed '/^Status:/d' "$control/control"
    printf 'Status: install ok installed\n\n'; } >> "$status"
done
: > "$work/root/var/lib/dpkg/available"
[ -f "$work/root/usr/include/openssl/ssl.h" ] || fail "no OpenSSL headers unpacked"
mv "$work/root" "$sysroot"
touch "$sysroot/.complete"
log "made $sysroot:" "${packages[@]}"
printf '%s\n' "$sysroot"
