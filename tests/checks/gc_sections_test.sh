#!/usr/bin/env bash
# Builds writer.exe with --gc-sections, an option a user adds to a program's build, and runs it for a
# moment: it must write whole blocks of its lines (the linker keeps what only the PE header refers
# to, the TLS directory and its callbacks). Twice: with -ffunction-sections -fdata-sections for every
# object, and with --gc-sections alone, as a program links it against an installed runtime built
# without them (the TLS directory then shares the runtime's read-only data section).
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

# Builds and runs the writer with the options of file $1 (as a user's own project adds them, beside
# the toolchain file's flags), in folder $work/$2.
check() {
  local options=$1 out=$work/$2
  cmake -S "$source_dir" -B "$out/build" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE="$build_type" -DRTL_BUILD_TESTS=OFF \
    -DCMAKE_PROJECT_INCLUDE="$options" >"$out.configure.log" 2>&1 ||
    { cat "$out.configure.log"; exit 1; }
  cmake --build "$out/build" --target writer >"$out.build.log" 2>&1 || { cat "$out.build.log"; exit 1; }

  mkdir "$out/run"
  # Started, then killed once it has written 16 blocks (or after 20 seconds).
  (cd "$out/run" && exec "$wine_run" "$out/build/src/main/writer.exe" </dev/null >"$out.stdout" 2>&1) &
  local pid=$! status=0 size
  for _ in $(seq 200); do
    [ "$(stat -c %s "$out/run/Output.txt" 2>/dev/null || echo 0)" -ge 4096 ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL $pid 2>/dev/null || true
  wait $pid 2>/dev/null || status=$?
  size=$(stat -c %s "$out/run/Output.txt" 2>/dev/null || echo none)
  # The writer runs until it is killed (137); anything else is the fault (exit code 5 at start).
  if [ "$status" != 137 ] || [ "$size" = none ] || [ "$size" -eq 0 ] || [ $((size % 256)) -ne 0 ]; then
    echo "writer.exe built with $2: exit code $status, Output.txt of $size bytes:"
    head -c 400 "$out.stdout"
    exit 1
  fi
  # yes ends each line with \n: "Hello, world!\r\n" again and again.
  if ! cmp -s <(yes $'Hello, world!\r' | head -c "$size") "$out/run/Output.txt"; then
    echo "writer.exe built with $2 wrote other lines than its own"
    exit 1
  fi
  echo "writer.exe built with $2: $size bytes of its lines, in whole blocks"
}

mkdir "$work/sections" "$work/gc-only"
cat >"$work/sections.cmake" <<'END'
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
END
check "$work/sections.cmake" sections
cat >"$work/gc-only.cmake" <<'END'
add_link_options(-Wl,--gc-sections)
END
check "$work/gc-only.cmake" gc-only
