#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the build is reproducible: the bundled dependencies built
# twice, in two caches in different directories, give identical static
# libraries, and robopost built twice, from copies of the sources in
# different directories into different build directories (each against
# its own dependencies), gives identical programs.
#
# usage: reproducible.sh [--program-only]
#   --program-only   both programs against the one cached set of
#                    dependencies (no dependency builds; quicker)
set -euo pipefail
usage="usage: reproducible.sh [--program-only]"
source "$(dirname "$0")/lib.sh"
program_only=0
case $#:${1:-} in
  0:) ;;
  1:--program-only) program_only=1 ;;
  *) usage_error "unknown option $1" ;;
esac

work=$(mktemp -d /tmp/robopost-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Two trees that differ in every directory name and in depth.
roots=("$work/a" "$work/second/build-root")
start=$SECONDS

prefixes=()
if [ "$program_only" -eq 1 ]; then
  prefix=$(bash scripts/linux-deps.sh)
  prefixes=("$prefix" "$prefix")
else
  cached=${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/robopost-linux/sources
  for root in "${roots[@]}"; do
    mkdir -p "$root/cache"
    # The fetched sources only: no download, the same bytes.
    [ -d "$cached" ] && cp -r "$cached" "$root/cache/sources"
    prefixes+=("$(ROBOPOST_LINUX_CACHE=$root/cache ROBOPOST_JOBS=$jobs \
                  bash scripts/linux-deps.sh)")
  done
  log "dependencies built twice ($((SECONDS - start)) s)"
fi

programs=()
for i in 0 1; do
  root=${roots[$i]}
  copy_tree "$root/src"
  build=$root/build-$i
  cmake -S "$root/src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DROBOPOST_DEPS_PREFIX="${prefixes[$i]}" -DROBOPOST_TESTS=OFF \
        >/dev/null
  cmake --build "$build" -j"$jobs" --target robopost >/dev/null
  programs+=("$build/robopost")
done
log "robopost built twice ($((SECONDS - start)) s)"

different=0
compare() {
  if cmp -s "$1" "$2"; then
    log "identical: $(basename "$1") ($(sha256sum < "$1" | cut -c1-16))"
  else
    log "DIFFERENT: $1 and $2"
    different=1
  fi
}
if [ "${prefixes[0]}" != "${prefixes[1]}" ]; then
  for library in libcurl.a libnghttp2.a libz.a libyaml.a; do
    compare "${prefixes[0]}/lib/$library" "${prefixes[1]}/lib/$library"
  done
fi
compare "${programs[@]}"
# A check that cannot fail proves nothing: the programs do hold the
# mapped names of their sources.
if ! grep -q "src/http_client.cpp" "${programs[0]}"; then
  log "the program holds no source names: no debug information to compare"
  different=1
fi
for root in "${roots[@]}"; do
  if grep -qF "$root" "${programs[0]}" "${programs[1]}"; then
    log "a program holds the directory $root"
    different=1
  fi
done
exit "$different"
