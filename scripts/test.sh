#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is needed, builds, and runs the whole suite: the pins and
# their cache keys (scripts/pins-test.sh), then a line for each pin that
# lags the archive (scripts/pin-check.sh; a lag fails nothing here), the
# normal build (the bundled lean libcurl) with every test, the same
# against the system's libcurl, the fully static program with every test
# (an RSA-1024 server key refused by each), the same static program for
# aarch64 with every test under qemu-aarch64-static and the arm64 package
# installed and used in a Debian arm64 root, the unit tests under ASan +
# UBSan, a short run of every fuzz target, the
# reproducibility check, the Debian package (built, installed, used,
# removed), then the Windows program under wine (scripts/windows.sh) and
# the release files (scripts/release-test.sh). A suite that did not run
# fails it (scripts/ctest.sh); the only leg allowed to be skipped is the
# Windows one (and with it the release files), on a host without root
# (doc/testing.md, "What a green run means").
#
# usage: test.sh
set -euo pipefail
usage="usage: test.sh"
source "$(dirname "$0")/lib.sh"
[ $# -eq 0 ] || usage_error "unknown argument $1"

bash scripts/bootstrap.sh

# The Debian arm64 root the arm64 package is installed in is made once per
# set (minutes of emulated dpkg, on one core): started now, beside the
# legs before the aarch64 one, which waits for it.
bash scripts/aarch64-root.sh > /dev/null 2> build-aarch64-root.log &

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOPOST_WERROR=ON
# Reproducible builds: the dependencies and the program built twice in
# different directories are identical. Builds only, so it runs beside the
# test legs (once the configuration above has fetched the sources it
# copies), at the lowest priority: the tests' time windows keep the
# processors they need.
nice -n 19 bash scripts/reproducible.sh > build/reproducible.log 2>&1 &
reproducible_pid=$!
# The pins' checks run beside the first build (they build nothing, and the
# configuration above has fetched what they share), their lines shown once
# it is done.
checks=$(mktemp)
trap 'rm -f "$checks"' EXIT
{ bash scripts/pins-test.sh && bash scripts/pin-check.sh; } > "$checks" 2>&1 &
checks_pid=$!
cmake --build build -j"$jobs"
bash scripts/ctest.sh build --output-on-failure -j"$jobs"
checks_status=0
wait "$checks_pid" || checks_status=$?
cat "$checks" >&2
[ "$checks_status" -eq 0 ] || exit "$checks_status"

# The same program and tests against the system's libcurl and libyaml
# (ROBOPOST_CURL=system), as a distributor would build it.
cmake -S . -B build-system -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DROBOPOST_WERROR=ON -DROBOPOST_CURL=system
cmake --build build-system -j"$jobs"
bash scripts/ctest.sh build-system --output-on-failure -j"$jobs"

# The fully static program (OpenSSL and the C library linked in,
# ROBOPOST_CURL=static) with every test, the empty-root one included.
cmake -S . -B build-static -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DROBOPOST_WERROR=ON -DROBOPOST_CURL=static
cmake --build build-static -j"$jobs"
bash scripts/ctest.sh build-static --output-on-failure -j"$jobs"

# The fully static program for 64-bit ARM, cross-built, with every test
# under qemu-aarch64-static (the servers native); the arm64 package,
# installed, used and purged in a Debian arm64 root.
bash scripts/aarch64.sh build-aarch64

# The sanitizers on the default build, the one that ships: robopost's own
# code is the same in both, and neither libcurl is instrumented.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DROBOPOST_WERROR=ON \
      -DROBOPOST_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  bash scripts/ctest.sh build-asan --output-on-failure -j"$jobs" -L sanitized

# Every fuzz target for 60 s under ASan + UBSan, all at once; any finding
# fails the run.
bash scripts/fuzz.sh --smoke --unit build/tests/robopost_unit

reproducible_status=0
wait "$reproducible_pid" || reproducible_status=$?
cat build/reproducible.log >&2
[ "$reproducible_status" -eq 0 ] || exit "$reproducible_status"

# The Debian package: built, checked by lintian, installed with dpkg -i,
# used with its configuration in /etc, and removed again.
deb=$(bash scripts/package.sh | tail -n 1)
bash scripts/package-test.sh "$deb"

# The Windows program, cross-built and tested under wine. Skipped only where
# this host cannot install the toolchain at all (exit 77: no root).
windows_status=0
bash scripts/windows.sh || windows_status=$?
if [ "$windows_status" -eq 77 ]; then
  echo "test: the Windows leg was skipped: no root to install mingw-w64 and wine" >&2
  echo "test: so were the release files, which hold the tested Windows program" >&2
elif [ "$windows_status" -ne 0 ]; then
  exit "$windows_status"
else
  # The release files (dist/), built twice in different directories and
  # compared, their listings checked; the zip holds the robopost.exe the
  # wine leg has just tested.
  bash scripts/release-test.sh --exe build-windows/robopost.exe
fi
