#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds robopost and shows one delivery end to end: a local receiver on
# 127.0.0.1, a throwaway configuration with a random secret, a markdown
# report piped in; then what robopost printed and what the receiver got.
#
# usage: demo.sh
set -euo pipefail
usage="usage: demo.sh"
source "$(dirname "$0")/lib.sh"
[ $# -eq 0 ] || usage_error "unknown argument $1"
bash scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target robopost >/dev/null

work=$(mktemp -d)
receiver_pid=
cleanup() {
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null && wait "$receiver_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The secret stays in files; it is never shown.
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' | sed 's/^/SEC/' >"$work/secret"
python3 tests/e2e/receiver.py serve "$work/secret" "$work/port" >"$work/received" 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || fail "the receiver did not start"
port=$(cat "$work/port")
printf 'webhook: "http://127.0.0.1:%s/robot/send?access_token=demo"\nsecret: "%s"\n' \
  "$port" "$(cat "$work/secret")" >"$work/config.yaml"

echo "== robopost printed:"
status=0
printf '# Nightly build\n\n- **status**: passed\n- tests: 128\n' |
  ./build/robopost -type markdown -title "Nightly build" -conf "$work/config.yaml" || status=$?
echo "== exit status: $status"
kill "$receiver_pid"; wait "$receiver_pid" 2>/dev/null || true; receiver_pid=
echo "== the receiver got:"
cat "$work/received"
