#!/usr/bin/env bash
# Builds writer.exe twice, from two copies of the sources at different paths, and compares the bytes.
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

first=${trees[0]}/out/src/main/writer.exe second=${trees[1]}/out/src/main/writer.exe
if ! cmp -s "$first" "$second"; then
  echo "writer.exe differs between the two builds; first differing bytes (offset, octal values):"
  cmp -l "$first" "$second" | head -n 10
  exit 1
fi
echo "writer.exe: identical in both builds ($(stat -c %s "$first") bytes)"
