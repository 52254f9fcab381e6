#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows leg: cross-builds robopost.exe for 64-bit Windows with
# mingw-w64 and runs the unit and end-to-end tests under wine.
#
# 1. Has scripts/bootstrap.sh install mingw-w64 (posix threads), wine and
#    the mingw zlib (it says what it installs).
# 2. Builds the dependencies (scripts/windows-deps.sh: curl, nghttp2 and
#    libyaml from the pinned Debian sources, kept in a cache).
# 3. Cross-builds robopost.exe (-static) and the unit tests, strips the
#    program, checks that it imports only Windows system DLLs, and runs
#    CTest under wine.
#
# Exits 77 when this host cannot run the leg at all (no root to install).
#
# usage: windows.sh   (ROBOPOST_WINDOWS_BUILD: the build directory, default
#                     build-windows)
set -euo pipefail
usage="usage: windows.sh"
log_tag=windows
source "$(dirname "$0")/lib.sh"
[ $# -eq 0 ] || usage_error "unknown argument $1"
build=${ROBOPOST_WINDOWS_BUILD:-$source_dir/build-windows}
cache=${ROBOPOST_WINDOWS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/robopost-windows}
host=x86_64-w64-mingw32
start=$SECONDS
elapsed() { log "$1 ($((SECONDS - start)) s so far)"; }

# --- 1. Tools ----------------------------------------------------------------
if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1 &&
   ! command -v "$host-g++-posix" >/dev/null 2>&1; then
  log "no root to install mingw-w64 and wine; skipped"
  exit 77
fi
BOOTSTRAP_EXTRA="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 dpkg-dev patch" \
  bash scripts/bootstrap.sh
elapsed "tools installed"

# --- 2. Dependencies ---------------------------------------------------------
prefix=$(bash scripts/windows-deps.sh)

# --- 3. robopost.exe and its tests -------------------------------------------
# A build configured against another prefix holds stale cached paths.
if [ "$(cat "$build/.prefix" 2>/dev/null)" != "$prefix" ]; then
  rm -rf "$build"
  mkdir -p "$build"
  printf '%s\n' "$prefix" > "$build/.prefix"
fi
# pkg-config for the cross prefix only, static flags included; in the build
# directory, as other builds may use other prefixes.
tools=$build/bin
mkdir -p "$tools"
cat > "$tools/$host-pkg-config" <<EOF
#!/bin/sh
PKG_CONFIG_LIBDIR='$prefix/lib/pkgconfig' exec pkg-config --static "\$@"
EOF
chmod +x "$tools/$host-pkg-config"
cmake -S . -B "$build" \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
      -DROBOPOST_WINDOWS_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
      -DPKG_CONFIG_EXECUTABLE="$tools/$host-pkg-config" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOPOST_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
# The program ships without its debug sections (1.4 MB instead of 9.5), so
# it is stripped before the tests: the zip holds the bytes they ran. strip
# stamps the PE header with SOURCE_DATE_EPOCH, the release's time.
SOURCE_DATE_EPOCH=$(source_date_epoch) "$host-strip" "$build/robopost.exe"
elapsed "robopost.exe built and stripped ($(stat -c %s "$build/robopost.exe") bytes)"

# Only DLLs that every Windows has; anything else would have to be shipped.
allowed='^(kernel32|user32|advapi32|shell32|ws2_32|crypt32|bcrypt|secur32|winmm|
normaliz|wldap32|iphlpapi|ntdll|msvcrt|ucrtbase)\.dll$'
allowed=${allowed//$'\n'/}
for program in "$build/robopost.exe" "$build/tests/robopost_unit.exe"; do
  imports=$("$host-objdump" -p "$program" |
            sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  if [ -z "$imports" ]; then
    log "$program: no imports found"
    exit 1
  fi
  unexpected=$(grep -Ev "$allowed" <<< "$imports" || true)
  if [ -n "$unexpected" ]; then
    log "$program imports DLLs that Windows does not ship:" $unexpected
    exit 1
  fi
  log "$(basename "$program") imports only" $imports
done

# One wine prefix per build, started once: every test then skips the
# seconds of wine's start-up, and CTest does not wait on a wineserver that
# lingers after the last test. wine's own services inherit the standard
# streams of whoever starts them first, so they get /dev/null here, or a
# test reading the program's output would wait for them to exit.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
export WINEPREFIX=$build/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true  # until it has gone
}
mkdir -p "$WINEPREFIX"
stop_wine  # one left over from an interrupted run
trap stop_wine EXIT
# wine's server opens files for the program. Run as root it would read any
# file, so it runs without that power, and the test of an unreadable
# configuration file can be refused as anyone's would be.
server_start=()
if [ "$(id -u)" -eq 0 ]; then
  server_start=(setpriv --inh-caps=-all
                --bounding-set=-dac_override,-dac_read_search --)
  export ROBOPOST_WINESERVER_WITHOUT_FILE_OVERRIDE=1
fi
if ! "${server_start[@]}" "$wineserver" -p < /dev/null > /dev/null 2>&1; then
  log "wineserver would not start for $WINEPREFIX"
  exit 1
fi
"$wine" wineboot -i < /dev/null > /dev/null 2>&1
# A new prefix says Windows 7, where curl offers no ALPN (it needs 8.1);
# the program is meant for Windows 10 and later.
"$wine" winecfg -v win10 < /dev/null > /dev/null 2>&1
elapsed "wine ready"

# Fails when a suite did not run, as in the Linux legs. A suite that fails
# runs once more, here only, and says so in the log: wine's loader now and
# then fails to start the program at all (a system DLL's initialisation
# fails before any code of the program runs; nothing on either stream),
# about once in 400 runs under load (doc/testing.md, "What wine cannot
# show"). A fault of the program's fails both times; the first run's output
# stays in the log above the second's. A run in which a suite did not run
# is never retried: the retry would not see it.
first_run=$build/ctest-first-run.log
status=0
bash "$source_dir/scripts/ctest.sh" "$build" --output-on-failure -j"$jobs" \
  2>&1 | tee "$first_run" || status=$?
if [ "$status" -ne 0 ]; then
  failed=$build/Testing/Temporary/LastTestsFailed.log
  if grep -q '^ctest: did not run:' "$first_run" || [ ! -s "$failed" ]; then
    exit "$status"
  fi
  while IFS=: read -r _ name; do
    log "RETRIED: $name failed under wine and runs once more"
  done < "$failed"
  bash "$source_dir/scripts/ctest.sh" "$build" --output-on-failure \
    --rerun-failed
fi
elapsed "tests passed"
