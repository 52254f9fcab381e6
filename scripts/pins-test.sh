#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the machinery around scripts/pins, in a copy of the source tree:
# - each dependency set's cache prefix changes with every recipe script,
#   patch, pin and toolchain that builds it, and not with a pin another set
#   uses (linux-deps.sh and windows-deps.sh with --prefix-only: the sources
#   are fetched when missing, nothing is built);
# - pin-check.sh calls a pin that a security release has passed lagging,
#   and --fail-on-security fails on it; release.sh refuses to publish a
#   static program so built unless it is given a reason.
#
# usage: pins-test.sh
set -euo pipefail
usage="usage: pins-test.sh"
log_tag=pins-test
source "$(dirname "$0")/lib.sh"
[ $# -eq 0 ] || usage_error "unknown argument $1"

work=$(mktemp -d /tmp/robopost-pins-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
copy_tree "$tree"
cp -r "$tree" "$work/pristine"
failures=0

prefix_of() {  # set: bundled, static or windows
  case $1 in
    bundled) bash "$tree/scripts/linux-deps.sh" --prefix-only ;;
    static) bash "$tree/scripts/linux-deps.sh" --static --prefix-only ;;
    windows) bash "$tree/scripts/windows-deps.sh" --prefix-only ;;
    static-aarch64)
      bash "$tree/scripts/linux-deps.sh" --static --target aarch64 --prefix-only ;;
    headers) bash "$tree/scripts/header-deps.sh" ;;
  esac 2>/dev/null
}
declare -A base=()
sets="bundled static static-aarch64 windows headers"
for set in $sets; do
  base[$set]=$(prefix_of "$set")
  [ -n "${base[$set]}" ] || fail "no prefix for $set"
done

# Each case: a description, the sets whose prefix must change, the sets
# whose prefix must not, and the edit (a command run in the copy).
check() {
  local what=$1 changes=$2 keeps=$3 set now
  shift 3
  (cd "$tree" && "$@")
  for set in $changes $keeps; do
    now=$(prefix_of "$set")
    if [[ " $changes " == *" $set "* ]] && [ "$now" = "${base[$set]}" ]; then
      log "FAILED: $what left the $set prefix as it was"
      failures=1
    elif [[ " $keeps " == *" $set "* ]] && [ "$now" != "${base[$set]}" ]; then
      log "FAILED: $what changed the $set prefix"
      failures=1
    fi
  done
  rm -rf "$tree"
  cp -r "$work/pristine" "$tree"
  log "checked: $what"
}
append() { printf '\n# changed\n' >> "$1"; }
pin_field() {  # package, field number, new value
  awk -v name="$1" -v field="$2" -v value="$3" \
    '$1 == name { $field = value } { print }' scripts/pins > scripts/pins.new
  mv scripts/pins.new scripts/pins
}
fake_compiler() {  # a cc that says it is another release
  mkdir -p "$work/bin"
  printf '#!/bin/sh\necho "cc (Debian 12.2.0-99) 12.2.0"\n' > "$work/bin/cc"
  chmod +x "$work/bin/cc"
}

check "an edit of linux-deps.sh" "bundled static static-aarch64" "windows headers" \
  append scripts/linux-deps.sh
check "an edit of windows-deps.sh" "windows" "bundled static headers" \
  append scripts/windows-deps.sh
check "an edit of header-deps.sh" "headers" "bundled static windows" \
  append scripts/header-deps.sh
check "an edit of dependencies.sh" "$sets" "" append scripts/dependencies.sh
check "an edit of lib.sh" "$sets" "" append scripts/lib.sh
for patch in scripts/windows-curl-*.patch; do
  check "an edit of $(basename "$patch")" "windows" "bundled static headers" \
    append "$patch"
done
check "an edit of the mingw-w64 toolchain file" "windows" "bundled static" \
  append cmake/mingw-w64-x86_64.cmake
check "an edit of the aarch64 toolchain file" "static-aarch64" "bundled static windows" \
  append cmake/aarch64-linux-gnu.cmake
check "curl's family" "bundled static static-aarch64 windows" "headers" \
  pin_field curl 3 7.88.1-10+deb1
check "OpenSSL's pin" "static static-aarch64" "bundled windows headers" \
  pin_field openssl 3 3.0.2
check "zlib's pin" "bundled static" "windows headers" pin_field zlib 3 1:1.2.13
check "nlohmann-json's pin" "headers" "bundled static windows" \
  pin_field nlohmann-json3 3 3.11.
check "a comment in the pins" "" "$sets" append scripts/pins
check "a pin only another set uses" "" "$sets" \
  eval 'printf "libfoo 1.0-1 1.0- elsewhere\n" >> scripts/pins'
fake_compiler
for set in bundled static; do
  [ "$(PATH=$work/bin:$PATH prefix_of "$set")" != "${base[$set]}" ] || {
    log "FAILED: another compiler left the $set prefix as it was"; failures=1; }
done
log "checked: another compiler"

# A pin that a security release has passed: OpenSSL at the revision before.
(cd "$tree" && pin_field openssl 2 3.0.20-1~deb12u2)
status=0
said=$(bash "$tree/scripts/pin-check.sh" --set static --fail-on-security 2>&1) ||
  status=$?
if [ "$status" -ne 1 ] ||
   ! grep -q '^pin-check: LAGS A SECURITY RELEASE: openssl 3.0.20-1~deb12u2 ' <<< "$said"; then
  log "FAILED: pin-check with OpenSSL 3.0.20 (status $status):"$'\n'"$said"
  failures=1
fi
printf 'MZ' > "$work/fake.exe"
status=0
said=$(bash "$tree/scripts/release.sh" --exe "$work/fake.exe" "$work/dist" 2>&1) ||
  status=$?
if [ "$status" -ne 1 ] || [ -e "$work/dist" ] ||
   ! grep -q 'lags a security release (give --lag-reason)' <<< "$said" ||
   ! grep -q '^openssl 3.0.20-1~deb12u2 < ' <<< "$said"; then
  log "FAILED: release.sh with OpenSSL 3.0.20 (status $status):"$'\n'"$said"
  failures=1
fi
log "checked: a pin that lags a security release"
[ "$failures" -eq 0 ] || fail "the pins machinery failed (above)"
log "every cache prefix follows what builds it"
