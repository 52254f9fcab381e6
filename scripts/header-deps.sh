#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fetches robopost's header-only dependencies and prints the directory to
# put on the include path: nlohmann-json (the reply check's JSON parser),
# as the Debian source package pinned below, unpacked with Debian's
# patches. Every build but the system one (which takes the system's
# nlohmann-json3-dev) uses it, the Windows one included: headers need no
# cross-building.
#
# Fetched through scripts/dependencies.sh, the machinery of the other
# pinned sources, into a cache of its own (ROBOPOST_HEADER_CACHE, default
# ~/.cache/robopost-headers); a later run only prints the directory. Runs
# of it at the same time take turns.
#
# usage: header-deps.sh   the include directory on standard output, the
#                         log on standard error
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
cache=${ROBOPOST_HEADER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/robopost-headers}

dependencies=(
  "nlohmann-json3 3.11.2-2 3.11.2-"
)

log_tag=header-deps
source "$source_dir/scripts/dependencies.sh"

if ! command -v dpkg-source >/dev/null 2>&1; then
  log "dpkg-source is needed (scripts/bootstrap.sh installs it)"
  exit 1
fi
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

fetch_sources
tree=$cache/nlohmann-json3-${versions[nlohmann-json3]}
if [ ! -f "$tree/.complete" ]; then
  rm -rf "$tree"
  work=$(mktemp -d "$cache/work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  unpack_source nlohmann-json3 "$work/nlohmann-json3"
  if [ ! -f "$work/nlohmann-json3/include/nlohmann/json.hpp" ]; then
    log "the nlohmann-json3 source holds no include/nlohmann/json.hpp"
    exit 1
  fi
  mkdir -p "$tree"
  cp -r "$work/nlohmann-json3/include" "$work/nlohmann-json3/LICENSE.MIT" \
    "$tree/"
  touch "$tree/.complete"
  rm -rf "$work"
  trap - EXIT
  elapsed "nlohmann-json3 ${versions[nlohmann-json3]} in $tree"
fi
printf '%s\n' "$tree/include"
