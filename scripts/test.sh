#!/usr/bin/env bash
# Sets up the machine, then builds everything and runs the whole test suite under Wine with each
# compiler and architecture in turn: gcc, clang (i386), gcc-x64, clang-x64 (PRESETS="clang" runs one).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
read -r -a presets <<<"${PRESETS:-${PRESET:-gcc clang gcc-x64 clang-x64}}"
failed=()
for preset in "${presets[@]}"; do
  echo "=== preset $preset ==="
  { cmake --preset "$preset" && cmake --build --preset "$preset" && ctest --preset "$preset"; } ||
    failed+=("$preset")
done
[ ${#failed[@]} -eq 0 ] || { echo "failed with preset(s): ${failed[*]}" >&2; exit 1; }
