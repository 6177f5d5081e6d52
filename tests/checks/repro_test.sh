#!/usr/bin/env bash
# Builds writer.exe twice, from two copies of the sources at different paths, and compares the bytes
# of the program and of its debug copy; map-report names the sources relative to the tree.
# Usage: repro_test.sh SOURCE_DIR TOOLCHAIN BUILD_TYPE [GENERATOR]; a relative TOOLCHAIN file is
# taken from each copy of the sources.
set -euo pipefail
source_dir=$1 toolchain=$2 build_type=$3 generator=${4:-Ninja}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Paths of different lengths, so that an embedded path also moves every byte behind it.
trees=("$work/a" "$work/second/tree")
for tree in "${trees[@]}"; do
  mkdir -p "$tree/src"
  tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree/src" -xf -
  case $toolchain in
    /*) toolchain_file=$toolchain ;;
    *) toolchain_file=$tree/src/$toolchain ;;
  esac
  cmake -S "$tree/src" -B "$tree/out" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" \
    -DCMAKE_BUILD_TYPE="$build_type" -DRTL_BUILD_TESTS=OFF >"$tree/configure.log" 2>&1 ||
    { cat "$tree/configure.log"; exit 1; }
  cmake --build "$tree/out" --target writer >"$tree/build.log" 2>&1 ||
    { cat "$tree/build.log"; exit 1; }
done

# The program and its debug copy, the same bytes in both builds; the copy names no folder of either.
for file in writer.exe writer.full.exe; do
  first=${trees[0]}/out/src/main/$file second=${trees[1]}/out/src/main/$file
  if ! cmp -s "$first" "$second"; then
    echo "$file differs between the two builds; first differing bytes (offset, octal values):"
    cmp -l "$first" "$second" | head -n 10 || true
    exit 1
  fi
  echo "$file: identical in both builds ($(stat -c %s "$first") bytes)"
done
if grep -qaF "$work" "$second"; then
  echo "writer.full.exe names a folder of the build: $(grep -aoF "$work[^[:space:]]*" "$second" | head -n 1)"
  exit 1
fi

# map-report of this tree, not of the copy, names the copy's sources relative to the copy's top.
# The architecture from the PE header's machine field: its binutils, symbol prefix, address width.
program=${trees[1]}/out/src/main/writer.exe
pe=$(od -An -tu4 -j60 -N4 "$program" | tr -d ' ')
case $(od -An -tx2 -j$((pe + 4)) -N2 "$program" | tr -d ' ') in
  8664) tools=x86_64-w64-mingw32- symbol=_Z11ProgramMainv digits=16 ;;
  *) tools=i686-w64-mingw32- symbol=__Z11ProgramMainv digits=8 ;;
esac
body=$("${tools}nm" "${program%.exe}.full.exe" |
  sed -n "s/^\([0-9a-f]\{$digits\}\) T $symbol\$/\1/p")
[ -n "$body" ] || { echo "no ProgramMain in writer.full.exe"; exit 1; }
report=$(printf 'Runtime error 216 at $%s\r\n  $%s\r\n' "${body^^}" "${body^^}")
mapped=$("$source_dir/scripts/map-report" "$program" <<<"$report")
line=$(grep -n 'ProgramMain' "$source_dir/src/main/writer.cpp" | head -n 1 | cut -d: -f1)
case $mapped in
  *"ProgramMain()+0x0  src/main/writer.cpp:$line"*) echo "map-report: src/main/writer.cpp:$line" ;;
  *) echo "map-report did not name src/main/writer.cpp:$line:"; echo "$mapped"; exit 1 ;;
esac
