#!/usr/bin/env bash
# Fuzzes the configuration decoder for SECONDS (default 600), seeded with
# the documents of the unit tables, with clang 16's libFuzzer (installed
# here when missing; CI does not fuzz). Findings land in fuzz-findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
jobs=$(nproc 2>/dev/null || echo 2)

BOOTSTRAP_EXTRA="clang-16 libclang-rt-16-dev" bash scripts/bootstrap.sh

cmake -S . -B build -DROBOPOST_WERROR=ON >/dev/null
cmake --build build -j"$jobs" --target robopost_unit >/dev/null
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DROBOPOST_FUZZ=ON \
  -DROBOPOST_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DROBOPOST_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target decode_config_fuzz >/dev/null

mkdir -p fuzz-corpus fuzz-findings
ROBOPOST_FUZZ_SEEDS="$PWD/fuzz-corpus" build/tests/robopost_unit \
  --gtest_filter='DecodeConfig.*:-DecodeConfig.LargeInputsDecode' >/dev/null
build-fuzz/fuzz/decode_config_fuzz fuzz-corpus -dict=fuzz/yaml.dict \
  -max_total_time="$seconds" -timeout=5 -rss_limit_mb=4096 \
  -max_len=65536 -artifact_prefix=fuzz-findings/ -print_final_stats=1
