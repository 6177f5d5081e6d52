#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
preset=${PRESET:-gcc}
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
