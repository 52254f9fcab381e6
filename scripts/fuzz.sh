#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fuzzes every target in fuzz/ (each fuzz/NAME_fuzz.cpp) at the same time,
# under ASan + UBSan, with clang 16's libFuzzer (installed here when
# missing).
#   scripts/fuzz.sh [SECONDS]   each target for SECONDS (default 600)
#   scripts/fuzz.sh --smoke     each target for 60 s, as CI runs it
#   --unit PROGRAM              the unit tests that write the configuration
#                               seeds, built already (default: built here)
# Seeds: the documents of the configuration decoder's unit tables and the
# files in fuzz/seeds/TARGET/; a dictionary fuzz/NAME.dict where there is
# one. Corpora grow in fuzz-corpus/TARGET/; each target's output goes to
# fuzz-findings/TARGET.log and what it finds to fuzz-findings/TARGET-*.
# Prints the executions of each target; exits 1 when any target found
# anything (a crash, a sanitizer report, a broken property, a hang).
# Builds in directories of its own: build-fuzz (the targets, clang) and,
# without --unit, build-fuzz-seeds.
set -euo pipefail
usage="usage: fuzz.sh [--unit PROGRAM] [SECONDS | --smoke]"
source "$(dirname "$0")/lib.sh"
seconds=600
unit=
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) seconds=60; shift ;;
    --unit) [ $# -ge 2 ] || usage_error "--unit needs a program"
            unit=$(realpath "$2"); shift 2 ;;
    *[!0-9]* | "") usage_error "unknown option $1" ;;
    *) seconds=$1; shift ;;
  esac
done

BOOTSTRAP_EXTRA="clang-16 libclang-rt-16-dev" bash scripts/bootstrap.sh

targets=()
for source in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

if [ -z "$unit" ]; then
  cmake -S . -B build-fuzz-seeds -DROBOPOST_WERROR=ON >/dev/null
  cmake --build build-fuzz-seeds -j"$jobs" --target robopost_unit >/dev/null
  unit=build-fuzz-seeds/tests/robopost_unit
fi
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DROBOPOST_FUZZ=ON \
  -DROBOPOST_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DROBOPOST_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target "${targets[@]}" >/dev/null

mkdir -p fuzz-findings
for target in "${targets[@]}"; do
  mkdir -p "fuzz-corpus/$target"
  if [ -d "fuzz/seeds/$target" ]; then
    cp fuzz/seeds/"$target"/* "fuzz-corpus/$target/"
  fi
done
ROBOPOST_FUZZ_SEEDS="$PWD/fuzz-corpus/decode_config_fuzz" \
  "$unit" \
  --gtest_filter='DecodeConfig.*:-DecodeConfig.LargeInputsDecode' >/dev/null

# A UBSan report stops the target, so that libFuzzer keeps it as a finding.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
pids=()
for target in "${targets[@]}"; do
  options=(-max_total_time="$seconds" -timeout=5 -rss_limit_mb=4096
           -max_len=65536 -artifact_prefix="fuzz-findings/$target-"
           -print_final_stats=1)
  dictionary="fuzz/${target%_fuzz}.dict"
  if [ -f "$dictionary" ]; then options+=(-dict="$dictionary"); fi
  "build-fuzz/fuzz/$target" "fuzz-corpus/$target" "${options[@]}" \
    >"fuzz-findings/$target.log" 2>&1 &
  pids+=($!)
done

status=0
echo "fuzz: $seconds s per target"
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  result=clean
  if ! wait "${pids[$i]}"; then
    result="FINDING, see fuzz-findings/$target.log"
    status=1
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' \
                 "fuzz-findings/$target.log")
  printf 'fuzz: %-20s %12s executions  %s\n' "$target" "${executions:-?}" \
    "$result"
done
exit "$status"
