#!/usr/bin/env bash
# Sets up the machine, then builds everything and runs the whole test suite under Wine with each
# compiler in turn: the gcc preset, then the clang preset (PRESETS="clang" runs one of them only).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
read -r -a presets <<<"${PRESETS:-${PRESET:-gcc clang}}"
failed=()
for preset in "${presets[@]}"; do
  echo "=== preset $preset ==="
  { cmake --preset "$preset" && cmake --build --preset "$preset" && ctest --preset "$preset"; } ||
    failed+=("$preset")
done
[ ${#failed[@]} -eq 0 ] || { echo "failed with preset(s): ${failed[*]}" >&2; exit 1; }
