#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs CTest in a build directory and fails when a test did not run, even
# where CTest calls the run a success: a suite that exits 77 shows there as
# "Skipped" and not as a failure, but a green run must mean every suite ran.
# Each test that did not run is named with the last line it printed (a
# suite that skips says why).
#
#   scripts/ctest.sh BUILD_DIR [CTEST_ARGUMENTS...]
set -euo pipefail
build=$(cd "$1" && pwd)
shift
results=$build/ctest-results.xml
rm -f "$results"
status=0
(cd "$build" && ctest --output-junit "$results" "$@") || status=$?
if [ ! -f "$results" ]; then
  echo "ctest: no results in $results" >&2
  exit 1
fi
python3 - "$results" <<'PY' || status=1
import sys
import xml.etree.ElementTree as tree

not_run = []
for case in tree.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.get("status") in ("notrun", "disabled"):
        said = (case.findtext("system-out") or "").strip().splitlines()
        not_run.append(f"{case.get('name')}: {said[-1] if said else '?'}")
for line in not_run:
    print(f"ctest: did not run: {line}", file=sys.stderr)
sys.exit(1 if not_run else 0)
PY
exit "$status"
