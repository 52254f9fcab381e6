#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fetches robopost's header-only dependencies and prints the directory that
# holds them (its include/ goes on the include path): nlohmann-json (the
# reply check's JSON parser), the `headers` set of scripts/pins, unpacked
# with Debian's patches. Every build but the system one (which takes the
# system's nlohmann-json3-dev) uses it, the Windows one included: headers
# need no cross-building.
#
# Fetched through scripts/dependencies.sh, the machinery of the other
# pinned sources, into a cache of its own (ROBOPOST_HEADER_CACHE, default
# ~/.cache/robopost-headers), in a directory named for its pins and this
# script; a later run only prints it. Runs of it at the same time take
# turns.
#
# usage: header-deps.sh   the directory on standard output, the log on
#                         standard error
set -euo pipefail
usage="usage: header-deps.sh"
log_tag=header-deps
source "$(dirname "$0")/lib.sh"
[ $# -eq 0 ] || usage_error "unknown argument $1"
cache=${ROBOPOST_HEADER_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/robopost-headers}
source scripts/dependencies.sh
read_pins headers

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

fetch_sources
set_prefix headers "" scripts/header-deps.sh
start_build 0
[ -f "$work/nlohmann-json3/include/nlohmann/json.hpp" ] ||
  fail "the nlohmann-json3 source holds no include/nlohmann/json.hpp"
mkdir -p "$prefix"
cp -r "$work/nlohmann-json3/include" "$work/nlohmann-json3/LICENSE.MIT" \
  "$prefix/"
finish_build
