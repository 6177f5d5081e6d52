#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from its clang-format layout; lists the files.
# Files named in .clang-format-ignore (one path or glob per line, relative to the repository root,
# # for comments) are left out. Usage: format_check.sh [CLANG_FORMAT]; exit 77 when it is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
clang_format=${1:-clang-format-14}
command -v "$clang_format" >/dev/null || { echo "skipped: $clang_format is not installed"; exit 77; }

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print |
    sed 's|^\./||' | sort)
fi

ignored=()
if [ -f .clang-format-ignore ]; then
  while read -r pattern; do
    [ -n "$pattern" ] && [ "${pattern#\#}" = "$pattern" ] && ignored+=("$pattern")
  done <.clang-format-ignore
fi

checked=() unformatted=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue # deleted in the working tree
  skip=
  for pattern in "${ignored[@]}"; do
    # shellcheck disable=SC2053 # the pattern is a glob on purpose
    [[ $f == $pattern ]] && skip=1 && break
  done
  [ -n "$skip" ] && continue
  checked+=("$f")
  "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done

if [ ${#unformatted[@]} -gt 0 ]; then
  echo "not in clang-format layout (see: $clang_format --dry-run FILE; fix: $clang_format -i FILE):"
  printf '  %s\n' "${unformatted[@]}"
  exit 1
fi
echo "${#checked[@]} files in clang-format layout (${#ignored[@]} ignore patterns)"
