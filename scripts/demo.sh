#!/usr/bin/env bash
# Installs what is needed, builds robopost and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target robopost >/dev/null

printf '# Nightly build\n\n- **status**: passed\n- tests: 128\n' |
  ./build/robopost -type markdown -title "Nightly build"
