#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Gathering piped content against cat reading the same pipe.
# Usage: bench/gather_vs_cat.sh BUILD_DIR [SIZE_MIB]
# robopost with an invalid type reads its input to the end and stops before
# anything else, so the run is gathering plus process start.
set -euo pipefail
build=${1:?build dir}
mib=${2:-1024}
input=$(mktemp /tmp/robopost-lines.XXXXXX)
trap 'rm -f "$input"' EXIT
head -c "$((mib << 20))" /dev/zero | tr '\0' 'x' | fold -w 79 > "$input"
sync "$input" 2>/dev/null || sync  # written back, so runs do not race the flush
cat "$input" > /dev/null  # into the page cache
if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 1 --runs "${RUNS:-10}" -i \
    "sh -c 'cat $input | cat > /dev/null'" \
    "sh -c 'cat $input | $build/robopost -type none > /dev/null'"
else
  time (cat "$input" | cat > /dev/null)
  time (cat "$input" | "$build/robopost" -type none > /dev/null || true)
fi
