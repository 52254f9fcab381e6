#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Compares each pin of scripts/pins, and the C library the static program
# links (libc6-dev's version on this machine), with the newest revision of
# its source package that the archive lists (the machine's own archive
# entries, read through a private apt configuration; nothing on the
# system changes). Prints one line for each: "current" (also when the one
# newer revision is waived in scripts/pins), or "LAGS" with the newer
# revision and whether a security suite holds it.
#
# usage: pin-check.sh [--set SET] [--fail-on-security]
#   --set SET           only the pins SET uses (bundled, static, windows...);
#                       the C library is checked for static sets only
#   --fail-on-security  exit 1 when a pin lags a security release (what
#                       release.sh asks before it publishes)
set -euo pipefail
usage="usage: pin-check.sh [--set SET] [--fail-on-security]"
log_tag=pin-check
source "$(dirname "$0")/lib.sh"
set_name=
fail_on_security=0
while [ $# -gt 0 ]; do
  case $1 in
    --set) [ $# -ge 2 ] || usage_error "--set needs a set"; set_name=$2; shift 2 ;;
    --fail-on-security) fail_on_security=1; shift ;;
    *) usage_error "unknown option $1" ;;
  esac
done
cache=${ROBOPOST_LINUX_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/robopost-linux}
source scripts/dependencies.sh
need_tools apt-get apt-cache dpkg dpkg-query

# What is checked: "name version what" lines.
checked=()
while read -r name pin _ used_by; do
  checked+=("$name $pin pin,$used_by")
done < <(if [ -n "$set_name" ]; then pins_of "$set_name"; else
           grep -v '^[[:space:]]*\(#\|$\)' "$pins_file"; fi)
[ ${#checked[@]} -gt 0 ] || fail "scripts/pins has no pins${set_name:+ for $set_name}"
if [ -z "$set_name" ] || [[ $set_name == static* ]]; then
  checked+=("glibc $(package_version libc6-dev) libc6-dev,static")
fi

private_apt "$cache/apt-check"
lagging_security=()
for entry in "${checked[@]}"; do
  read -r name version what <<< "$entry"
  # "version suite" for each revision the archive lists, newest first.
  listed=$(apt-cache "${apt_options[@]}" madison "$name" |
           awk -F'|' '$3 ~ /Sources$/ { gsub(/ /, "", $2); split($3, where, " ");
                                        print $2, where[2] }' |
           sort -k1,1 -V -r)
  newest=$(head -n 1 <<< "$listed" | cut -d' ' -f1)
  if [ -z "$newest" ]; then
    log "LAGS? $name $version ($what): the archive lists no source of $name"
    continue
  fi
  if ! dpkg --compare-versions "$newest" gt "$version"; then
    log "current: $name $version ($what)"
    continue
  fi
  waived=$(awk -v name="$name" -v newest="$newest" \
             '$1 == "#" && $2 == "waived:" && $3 == name && $4 == newest {
                $1 = $2 = $3 = $4 = ""; sub(/^ +/, ""); print }' "$pins_file")
  if [ -n "$waived" ]; then
    log "current: $name $version ($what); $newest is waived: $waived"
    continue
  fi
  # A newer revision in a security suite: the pin misses a security fix.
  security=$(awk '$2 ~ /-security\// { print $1 }' <<< "$listed" |
             while read -r newer; do
               if dpkg --compare-versions "$newer" gt "$version"; then
                 echo "$newer"
               fi
             done | sort -V -r | head -n 1)
  if [ -n "$security" ]; then
    later=$security
    [ "$newest" = "$security" ] || later+=" (the newest: $newest)"
    log "LAGS A SECURITY RELEASE: $name $version ($what); a security suite has $later"
    lagging_security+=("$name $version < $security")
  else
    log "LAGS: $name $version ($what); the archive has $newest"
  fi
done
if [ "$fail_on_security" -eq 1 ] && [ ${#lagging_security[@]} -gt 0 ]; then
  printf '%s\n' "${lagging_security[@]}"
  exit 1
fi
