#!/usr/bin/env bash
# Sets up the machine, builds writer.exe and runs it under Wine in the current directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(
  cd "$root"
  bash scripts/setup.sh
  cmake --preset gcc >/dev/null
  cmake --build --preset gcc --target writer >/dev/null
)
exec "$root/build/gcc/wine-run.sh" "$root/build/gcc/src/main/writer.exe" "$@"
