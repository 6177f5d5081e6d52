#!/usr/bin/env bash
# Builds writer.exe with -ffunction-sections -fdata-sections and --gc-sections, a pair of options a
# user adds to a program's build, and runs it for a moment: it must write whole blocks of its lines
# (the linker keeps what only the PE header refers to, the TLS directory and its callbacks).
# Usage: gc_sections_test.sh SOURCE_DIR TOOLCHAIN BUILD_TYPE GENERATOR WINE_RUN; a relative TOOLCHAIN
# file is taken from the source tree.
set -euo pipefail
source_dir=$1 toolchain=$2 build_type=$3 generator=$4 wine_run=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case $toolchain in
  /*) ;;
  *) toolchain=$source_dir/$toolchain ;;
esac
# The options as a user's own project adds them, beside the toolchain file's flags.
cat >"$work/options.cmake" <<'END'
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
END
cmake -S "$source_dir" -B "$work/out" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE="$build_type" -DRTL_BUILD_TESTS=OFF \
  -DCMAKE_PROJECT_INCLUDE="$work/options.cmake" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/out" --target writer >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

mkdir "$work/run"
# Started, then killed once it has written 16 blocks (or after 20 seconds).
(cd "$work/run" && exec "$wine_run" "$work/out/src/main/writer.exe" </dev/null >"$work/stdout" 2>&1) &
pid=$!
for _ in $(seq 200); do
  [ "$(stat -c %s "$work/run/Output.txt" 2>/dev/null || echo 0)" -ge 4096 ] && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
status=0
kill -KILL $pid 2>/dev/null || true
wait $pid 2>/dev/null || status=$?
size=$(stat -c %s "$work/run/Output.txt" 2>/dev/null || echo none)
# The writer runs until it is killed (137); anything else is the fault (exit code 5 at start).
if [ "$status" != 137 ] || [ "$size" = none ] || [ "$size" -eq 0 ] || [ $((size % 256)) -ne 0 ]; then
  echo "writer.exe built with --gc-sections: exit code $status, Output.txt of $size bytes:"
  head -c 400 "$work/stdout"
  exit 1
fi
# yes ends each line with \n: "Hello, world!\r\n" again and again.
if ! cmp -s <(yes $'Hello, world!\r' | head -c "$size") "$work/run/Output.txt"; then
  echo "writer.exe built with --gc-sections wrote other lines than its own"
  exit 1
fi
echo "writer.exe built with --gc-sections: $size bytes of its lines, in whole blocks"
