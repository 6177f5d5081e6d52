#!/usr/bin/env bash
# Sets up the machine, builds writer.exe and runs it under Wine in the current directory.
# PRESET picks the build: gcc (the default: i386), clang, gcc-x64 or clang-x64 (x86-64).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${PRESET:-gcc}
(
  cd "$root"
  bash scripts/setup.sh
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target writer >/dev/null
)
exec "$root/build/$preset/wine-run.sh" "$root/build/$preset/src/main/writer.exe" "$@"
