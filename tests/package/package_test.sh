#!/usr/bin/env bash
# Installs a build's runtime into a fresh prefix, moves the prefix, builds examples/hello against it
# with the build's compiler, runs the program under Wine and maps its report with the installed
# map-report. Usage: package_test.sh SOURCE_DIR BUILD_DIR TOOLCHAIN_NAME [GENERATOR]; the
# toolchain file is the installed one of that name.
set -euo pipefail
source_dir=$1 build=$2 toolchain=$3 generator=${4:-Ninja}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { printf '%s\n' "$@"; exit 1; }
logged() { # runs a command with its output in a log, shown when it fails
  "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "failed: $*"; }
}

logged cmake --install "$build" --prefix "$work/first"
# A prefix that is moved still works: no installed file names the folder it was installed to.
mkdir -p "$work/moved"
mv "$work/first" "$work/moved/prefix"
prefix=$work/moved/prefix
if grep -rlF "$work/first" "$prefix"; then fail "the files above name the install prefix"; fi

package=$prefix/lib/cmake/HelloRuntime
logged cmake -S "$source_dir/examples/hello" -B "$work/build" -G "$generator" \
  --toolchain "$package/$toolchain" -DCMAKE_PREFIX_PATH="$prefix"
logged cmake --build "$work/build"
exe=$work/build/hello.exe
imports=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p')
[ "$imports" = KERNEL32.dll ] || fail "hello.exe imports: $imports"

# Each installed header compiles alone, with nothing but the package on the include path.
mkdir "$work/headers"
cat >"$work/headers/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(Headers LANGUAGES CXX)
find_package(HelloRuntime REQUIRED)
get_target_property(include_dir HelloRuntime::rtl INTERFACE_INCLUDE_DIRECTORIES)
file(GLOB headers ${include_dir}/*.h)
foreach(header ${headers})
  cmake_path(GET header STEM stem)
  file(WRITE ${CMAKE_BINARY_DIR}/${stem}.cpp "#include \"${stem}.h\"\n")
  list(APPEND sources ${CMAKE_BINARY_DIR}/${stem}.cpp)
endforeach()
add_library(headers OBJECT ${sources})
target_compile_options(headers PRIVATE ${RTL_FREESTANDING_FLAGS} -Werror)
target_link_libraries(headers PRIVATE HelloRuntime::rtl)
END
logged cmake -S "$work/headers" -B "$work/headers/build" -G "$generator" \
  --toolchain "$package/$toolchain" -DCMAKE_PREFIX_PATH="$prefix"
logged cmake --build "$work/headers/build"
count=$(find "$work/headers/build" -name '*.obj' | wc -l)
[ "$count" -eq "$(ls "$prefix/include/rtl" | wc -l)" ] || fail "$count headers compiled"

# The other compiler is refused, with the toolchain file to use instead.
other=mingw-i686-clang.cmake
[ "$toolchain" = "$other" ] && other=mingw-i686-gcc.cmake
if cmake -S "$source_dir/examples/hello" -B "$work/other" -G "$generator" \
  --toolchain "$package/$other" -DCMAKE_PREFIX_PATH="$prefix" >"$work/log" 2>&1; then
  fail "the package was accepted with $other"
fi
tr -s ' \n' ' ' <"$work/log" | grep -qF -- "--toolchain $package/$toolchain" ||
  { cat "$work/log"; fail "no hint at the toolchain file to use"; }

run() { # runs hello.exe in DIR; prints its standard output and exit code
  (cd "$1" && timeout 60 "$build/wine-run.sh" "$exe" </dev/null; echo "exit $?") | tr -d '\r'
}
greeting="Hello from a program on the runtime"
mkdir "$work/run"
got=$(run "$work/run")
[ "$got" = "$greeting"$'\n'"exit 0" ] || fail "a normal run printed:" "$got"
[ -f "$work/run/Hello.txt" ] || fail "no Hello.txt"

# A directory named Hello.txt: error 5 at the check after the creation, and a report of it.
mkdir -p "$work/fails/Hello.txt"
got=$(run "$work/fails")
[[ $got =~ ^"$greeting"$'\n'"Runtime error 5 at \$"([0-9A-F]{8})$'\n'"  \$"([0-9A-F]{8})$'\n' ]] ||
  fail "a failed creation printed:" "$got"
[ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] || fail "the report's first line is not the error's"
[[ $got == *$'\n\n'"exit 5" ]] || fail "a failed creation ended with:" "$got"
printf '%s\n' "$got" | sed '$d' >"$work/report.txt"
mapped=$("$prefix/bin/map-report" "$exe" "$work/report.txt") || fail "map-report failed:" "$mapped"
check=$(grep -n 'IOCheck' "$source_dir/examples/hello/hello.cpp" | sed -n '2s/:.*//p')
[[ $mapped == *$'\n'"  \$${BASH_REMATCH[1]}  ProgramMain()+0x"*"  hello.cpp:$check"$'\n'* ]] ||
  fail "map-report did not place the error at hello.cpp:$check:" "$mapped"
[[ $mapped == *"rtl::Exe_Entry"*"src/runtime/startup.cpp:"* ]] ||
  fail "map-report did not name the runtime's start-up:" "$mapped"
echo "installed, moved, built with $toolchain, ran and mapped: hello.exe $(stat -c %s "$exe") bytes"
