#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy, every finding an error) over the given sources.
# Usage: tidy_check.sh BUILD_DIR SOURCE...; BUILD_DIR holds compile_commands.json of a clang build.
# Exits 77 when clang-tidy-14 is missing.
set -euo pipefail
build_dir=$1
shift
command -v clang-tidy-14 >/dev/null || { echo "skipped: clang-tidy-14 is not installed"; exit 77; }
[ -f "$build_dir/compile_commands.json" ] || { echo "no compile_commands.json in $build_dir" >&2; exit 2; }

# One clang-tidy per source, all at once: each takes a second or two.
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
pids=()
for i in $(seq 1 $#); do
  clang-tidy-14 -p "$build_dir" --quiet "${!i}" >"$log/$i.out" 2>"$log/$i.err" &
  pids+=($!)
done
status=0
for i in $(seq 1 $#); do
  if ! wait "${pids[$((i - 1))]}"; then
    cat "$log/$i.out"
    grep -v -e '^[0-9]* warnings\? generated\.$' -e 'treated as errors$' "$log/$i.err" || true
    status=1
  fi
done
[ $status -eq 0 ] && echo "$# sources clean under clang-tidy"
exit $status
