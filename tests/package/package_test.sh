#!/usr/bin/env bash
# Installs a build's runtime into a fresh prefix, moves the prefix, builds examples/hello,
# examples/threads, examples/wc and examples/resources against it with the build's architecture and
# compiler (hello also with --gc-sections, and a program of kernel32 calls with -flto, and a project
# with a C and C++ library of its own), runs them under Wine and maps hello's report and the
# library's with the installed map-report; an option add_runtime_program lacks is named so.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR TOOLCHAIN_NAME [GENERATOR]; the toolchain file is the
# installed one of that name.
set -euo pipefail
source_dir=$1 build=$2 toolchain=$3 generator=${4:-Ninja}
# What the architecture of the toolchain decides: the binary tools, the PE format, the width of
# an address, and the runtime's routine that calls the body (the report's last frame line).
case $toolchain in
  mingw-i686-*)
    objdump=i686-w64-mingw32-objdump format=PE32 digits=8
    body_caller='rtl::Exe_Entry(*)+0x*src/runtime/startup.cpp:*' ;;
  mingw-x86_64-*)
    objdump=x86_64-w64-mingw32-objdump format=PE32+ digits=16 body_caller='rtl_CallBody+0x*' ;;
  *) echo "no architecture known for $toolchain"; exit 1 ;;
esac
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
build_example() { # builds examples/NAME on the package into $work/NAME; checks its PE format and imports
  logged cmake -S "$source_dir/examples/$1" -B "$work/$1" -G "$generator" \
    --toolchain "$package/$toolchain" -DCMAKE_PREFIX_PATH="$prefix"
  logged cmake --build "$work/$1"
  local headers magic imports
  headers=$($objdump -p "$work/$1/$1.exe")
  magic=$(sed -n 's/^Magic\t*[0-9a-f]*\t(\(.*\))$/\1/p' <<<"$headers")
  [ "$magic" = "$format" ] || fail "$1.exe is $magic, not $format"
  imports=$(sed -n 's/^\tDLL Name: //p' <<<"$headers")
  [ "$imports" = KERNEL32.dll ] || fail "$1.exe imports: $imports"
}
build_example hello
build_example threads
build_example wc
build_example resources
# The resource script in a folder whose name llvm-rc could take for one of its options (/dev as /D).
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  slashed=$(mktemp -d /dev/shm/rtl-package.XXXXXX)
  trap 'rm -rf "$work" "$slashed"' EXIT
  cp -r "$source_dir/examples/resources" "$slashed/resources"
  logged cmake -S "$slashed/resources" -B "$slashed/build" -G "$generator" \
    --toolchain "$package/$toolchain" -DCMAKE_PREFIX_PATH="$prefix"
  logged cmake --build "$slashed/build"
  cmp -s "$slashed/build/resources.exe" "$work/resources/resources.exe" ||
    fail "resources.exe built from $slashed differs from the one built from the source folder"
  rm -rf "$slashed"
else
  echo "skipped: the resources built from a folder under /dev/shm, which is not writable here"
fi
# A copy of the example with a second script of the same name in another folder (it gives entry
# 40); then a change to a header the script includes, or to a file it names (the blob's, given to
# the script as OBJECT_DEPENDS), rebuilds the program's resources (the run below shows them).
cp -r "$source_dir/examples/resources" "$work/changed-src"
mkdir "$work/changed-src/more"
printf 'STRINGTABLE\nBEGIN\n  40, L"From a second resources.rc"\nEND\n' \
  >"$work/changed-src/more/resources.rc"
sed -i 's|RESOURCES resources.rc)$|RESOURCES resources.rc more/resources.rc)|' \
  "$work/changed-src/CMakeLists.txt"
logged cmake -S "$work/changed-src" -B "$work/changed" -G "$generator" \
  --toolchain "$package/$toolchain" -DCMAKE_PREFIX_PATH="$prefix"
logged cmake --build "$work/changed"
sed -i 's/^#define IDS_FAREWELL 20$/#define IDS_FAREWELL 21/' "$work/changed-src/resourceids.h"
printf 'Another blob\n' >"$work/changed-src/blob.txt"
logged cmake --build "$work/changed"
exe=$work/hello/hello.exe

# Each installed header compiles alone, with nothing but the package on the include path.
mkdir "$work/headers"
cat >"$work/headers/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(Headers LANGUAGES CXX)
find_package(HelloRuntime REQUIRED)
get_target_property(include_dir HelloRuntime::rtl INTERFACE_INCLUDE_DIRECTORIES)
# The facilities' headers lie in folders of their own (heap/heap.h), included so.
file(GLOB_RECURSE headers RELATIVE ${include_dir} ${include_dir}/*.h)
foreach(header ${headers})
  string(REPLACE "/" "_" stem ${header})
  file(WRITE ${CMAKE_BINARY_DIR}/${stem}.cpp "#include \"${header}\"\n")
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
[ "$count" -eq "$(find "$prefix/include/rtl" -name '*.h' | wc -l)" ] || fail "$count headers compiled"

# The package's toolchain file is its only one. Every other architecture or compiler is refused,
# with that file named as the one to use.
installed=$(cd "$package" && ls mingw-*.cmake)
[ "$installed" = "$toolchain" ] || fail "the package's toolchain files:" "$installed"
for other in mingw-{i686,x86_64}-{gcc,clang}.cmake; do
  [ "$other" = "$toolchain" ] && continue
  if cmake -S "$source_dir/examples/hello" -B "$work/other-$other" -G "$generator" \
    --toolchain "$source_dir/cmake/$other" -DCMAKE_PREFIX_PATH="$prefix" >"$work/log" 2>&1; then
    fail "the package was accepted with $other"
  fi
  if grep -q 'was not found in the PATH' "$work/log"; then
    echo "skipped: the refusal with $other, whose compiler is not installed"
    continue
  fi
  tr -s ' \n' ' ' <"$work/log" | grep -qF -- "--toolchain $package/$toolchain" ||
    { cat "$work/log"; fail "with $other: no hint at the toolchain file to use"; }
done

# An option that add_runtime_program does not have is named as one, not taken for a missing source.
mkdir "$work/option-src"
cp "$source_dir/examples/hello/hello.cpp" "$work/option-src/"
cat >"$work/option-src/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(Option LANGUAGES CXX)
find_package(HelloRuntime REQUIRED)
add_runtime_program(hello hello.cpp STACK_RESERVE 4194304)
END
if cmake -S "$work/option-src" -B "$work/option" -G "$generator" --toolchain "$package/$toolchain" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/log" 2>&1; then
  fail "add_runtime_program took STACK_RESERVE"
fi
tr -s ' \n' ' ' <"$work/log" | grep -qF "add_runtime_program(hello): STACK_RESERVE is no option" ||
  { cat "$work/log"; fail "add_runtime_program's unknown option was not named as one"; }

run() { # runs EXE (default hello.exe) in DIR with ARGS; prints its standard output and exit code
  (cd "$1" && timeout 60 "$build/wine-run.sh" "${2:-$exe}" "${@:3}" </dev/null; echo "exit $?") | tr -d '\r'
}
greeting="Hello from a program on the runtime"
mkdir "$work/run"
got=$(run "$work/run")
[ "$got" = "$greeting"$'\n'"exit 0" ] || fail "a normal run printed:" "$got"
[ -f "$work/run/Hello.txt" ] || fail "no Hello.txt"

# The same program with the options a user adds to drop what nothing refers to: the package's
# libraries were built without them, yet the TLS directory, which only the PE header refers to,
# must stay (without it the program ends at its start with exit code 5).
cat >"$work/gc-sections.cmake" <<'END'
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
END
logged cmake -S "$source_dir/examples/hello" -B "$work/hello-gc" -G "$generator" \
  --toolchain "$package/$toolchain" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_PROJECT_INCLUDE="$work/gc-sections.cmake"
logged cmake --build "$work/hello-gc"
mkdir "$work/run-gc"
got=$(run "$work/run-gc" "$work/hello-gc/hello.exe")
[ "$got" = "$greeting"$'\n'"exit 0" ] || fail "hello.exe built with --gc-sections printed:" "$got"

# A program that calls kernel32 itself, on the heap and a string, built with -flto: GCC's IR names
# the functions as their stubs, which the toolchain's kernel32 (in CMake's standard libraries)
# must not bring in beside the import entries of the package's own copy.
mkdir -p "$work/lto-src"
cat >"$work/lto-src/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(Lto LANGUAGES CXX)
find_package(HelloRuntime REQUIRED)
add_runtime_program(lto lto.cpp)
target_compile_options(lto PRIVATE -flto)
target_link_options(lto PRIVATE -flto)
END
cat >"$work/lto-src/lto.cpp" <<'END'
#include <windows.h>

#include "heap/heap.h"
#include "rterror.h"
#include "string/strings.h"

__attribute__((noinline)) int64_t Leaf(int64_t n) { return n + 40; }

void ProgramMain() {
  rtl::InitializeUnits();
  void *block = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  rtl::AnsiString s = rtl::IntToStr(Leaf(static_cast<int64_t>(block != nullptr) + 1));
  rtl::WriteString(0, rtl::CurrentThread().StdOut, s);
  rtl::WriteLnEnd(rtl::CurrentThread().StdOut);
  rtl::IOCheck();
  static constexpr rtl::ShortStr FileName("Lto.txt");
  rtl::Assign(rtl::CurrentThread().Output, FileName.Ptr());
  rtl::Rewrite(rtl::CurrentThread().Output);
  rtl::IOCheck();
  rtl::do_exit();
}
END
logged cmake -S "$work/lto-src" -B "$work/lto" -G "$generator" --toolchain "$package/$toolchain" \
  -DCMAKE_PREFIX_PATH="$prefix"
logged cmake --build "$work/lto"
# Its routines keep their frames where the code is generated at the link (the link warns of any
# without one).
if grep -i 'warning' "$work/log"; then fail "lto.exe built with the warnings above"; fi
[ "$($objdump -p "$work/lto/lto.exe" | sed -n 's/^\tDLL Name: //p')" = KERNEL32.dll ] ||
  fail "lto.exe imports more than KERNEL32.dll"
got=$(run "$work/run-gc" "$work/lto/lto.exe")
[ "$got" = "42"$'\n'"exit 0" ] || fail "lto.exe printed:" "$got"
# Its report maps to the source line of the failing check: with GCC the debug information of an
# LTO build is made at the link, which has to be given -g too.
mkdir -p "$work/lto-fails/Lto.txt"
got=$(run "$work/lto-fails" "$work/lto/lto.exe")
[[ $got == *$'\n\n'"exit 5" ]] || fail "lto.exe's failed creation ended with:" "$got"
printf '%s\n' "$got" | sed '$d' >"$work/lto-report.txt"
mapped=$("$prefix/bin/map-report" "$work/lto/lto.exe" "$work/lto-report.txt") ||
  fail "map-report failed on lto.exe's report:" "$mapped"
check=$(grep -n 'IOCheck' "$work/lto-src/lto.cpp" | sed -n '2s/:.*//p')
[[ $mapped == *"Runtime error 5 at "*$'\n'"  \$"*"  ProgramMain()+0x"*"lto.cpp:$check"*$'\n'* ]] ||
  fail "map-report did not place lto.exe's error at lto.cpp:$check:" "$mapped"

# A project with a static library of its own (C and C++, built with the package's flags) that a
# program with a C source of its own links, from a folder whose name has a blank and non-ASCII
# letters: it builds without a warning (no C++ option on a C source, a frame in every routine), its
# C++ part's call of the heap links (the heap's memcpy and memset from the runtime's, after it), and
# a division by zero in the library's C routine is mapped to its line and to its caller's.
lib_src="$work/lib src Ü"
mkdir -p "$lib_src"
cat >"$lib_src/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(Lib LANGUAGES C CXX)
find_package(HelloRuntime REQUIRED)
add_library(parts STATIC divide.c scale.cpp)
target_compile_options(parts PRIVATE ${RTL_FREESTANDING_FLAGS} ${RTL_DEBUG_PATH_FLAGS})
target_link_libraries(parts PRIVATE HelloRuntime::rtl_heap)
add_runtime_program(uselib uselib.cpp twice.c)
target_link_libraries(uselib PRIVATE parts)
END
printf 'int Divide(int a, int b) { return a / b; }\n' >"$lib_src/divide.c"
printf 'int Twice(int a) { return a * 2; }\n' >"$lib_src/twice.c"
cat >"$lib_src/scale.cpp" <<'END'
#include "heap/heap.h"
int Scale(int a) {
  int *p = static_cast<int *>(rtl::AllocMem(sizeof(int)));
  *p += a * 3;
  int scaled = *p;
  rtl::FreeMem(p);
  return scaled;
}
END
cat >"$lib_src/uselib.cpp" <<'END'
#include "env/params.h"
#include "rterror.h"
#include "startup.h"
extern "C" int Divide(int, int);
extern "C" int Twice(int);
int Scale(int);
void ProgramMain() {
  rtl::InitializeUnits();
  rtl::Halt(Divide(Scale(Twice(3)), static_cast<int>(rtl::ParamCount())) == 18 ? 0 : 1);
}
END
logged cmake -S "$lib_src" -B "$work/lib" -G "$generator" --toolchain "$package/$toolchain" \
  -DCMAKE_PREFIX_PATH="$prefix"
logged cmake --build "$work/lib"
if grep -i 'warning' "$work/log"; then fail "the project with a library built with the warnings above"; fi
got=$(run "$work/run" "$work/lib/uselib.exe" x)
[ "$got" = "exit 0" ] || fail "uselib.exe x printed:" "$got"
got=$(run "$work/run" "$work/lib/uselib.exe")
[[ $got == *$'\n'"exit 200" ]] || fail "uselib.exe ended with:" "$got"
printf '%s\n' "$got" | sed '$d' >"$work/lib-report.txt"
mapped=$("$prefix/bin/map-report" "$work/lib/uselib.exe" "$work/lib-report.txt") ||
  fail "map-report failed:" "$mapped"
[[ $mapped == "Runtime error 200 at "*$'\n'"  \$"*"  Divide+0x"*"  divide.c:1"$'\n'"  \$"*"  ProgramMain()+0x"*"  uselib.cpp:9"$'\n'* ]] ||
  fail "map-report did not place the fault in the library's Divide, called from uselib.cpp:9:" "$mapped"

# A directory named Hello.txt: error 5 at the check after the creation, and a report of it.
mkdir -p "$work/fails/Hello.txt"
got=$(run "$work/fails")
hex="([0-9A-F]{$digits})"
[[ $got =~ ^"$greeting"$'\n'"Runtime error 5 at \$"$hex$'\n'"  \$"$hex$'\n'"  \$"$hex$'\n\n' ]] ||
  fail "a failed creation printed:" "$got"
[ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] || fail "the report's first line is not the error's"
[[ $got == *$'\n\n'"exit 5" ]] || fail "a failed creation ended with:" "$got"
printf '%s\n' "$got" | sed '$d' >"$work/report.txt"
mapped=$("$prefix/bin/map-report" "$exe" "$work/report.txt") || fail "map-report failed:" "$mapped"
check=$(grep -n 'IOCheck' "$source_dir/examples/hello/hello.cpp" | sed -n '2s/:.*//p')
[[ $mapped == *$'\n'"  \$${BASH_REMATCH[1]}  ProgramMain()+0x"*"  hello.cpp:$check"$'\n'* ]] ||
  fail "map-report did not place the error at hello.cpp:$check:" "$mapped"
[[ $mapped$'\n' == *$'\n'"  \$${BASH_REMATCH[3]}  "$body_caller$'\n'* ]] ||
  fail "map-report did not place the last frame in the runtime's call of the body:" "$mapped"

# The threads: each file exactly its numbered lines, the counter every thread's additions, exit 0.
mkdir "$work/threads-run"
got=$(run "$work/threads-run" "$work/threads/threads.exe")
[ "$got" = "counter 1000000"$'\n'"exit 0" ] || fail "the threads example printed:" "$got"
for n in 1 2 3 4; do
  seq 1 $((n * 1000)) | sed 's/$/\r/' | cmp -s - "$work/threads-run/Thread$n.txt" ||
    fail "Thread$n.txt is not the numbers 1 to $((n * 1000)), one a line"
done
# wc on files of every kind, on several at once with one missing, and on standard input from a pipe:
# the host's wc gives the same counts (its columns padded, ours a blank apart).
mkdir "$work/wc-run"
(
  cd "$work/wc-run"
  printf '' >empty
  printf 'no final\nline end' >nofinal
  printf 'a b\r\nc  d e\r\n\r\n' >crlf
  { head -c 300000 /dev/zero | tr '\0' x; printf '\nshort\n'; } >long
  head -c 20000 /dev/urandom >binary
  printf 'one two\n\tthree\vfour\ffive\rsix \x01 \x80x\n' >spaces
)
wc_exe=$work/wc/wc.exe
same_as_wc() { # what wc.exe printed, and the host's wc's standard output for the same arguments
  [ "$(tr -s ' ' <<<"$1" | sed 's/^ //')" = "$(tr -s ' ' <<<"$2" | sed 's/^ //')" ]
}
for f in empty nofinal crlf long binary spaces "empty crlf long binary"; do
  got=$(run "$work/wc-run" "$wc_exe" $f)
  want=$(cd "$work/wc-run" && LC_ALL=C wc $f)
  same_as_wc "$got" "$want"$'\n'"exit 0" || fail "wc $f printed:" "$got" "the host's wc:" "$want"
done
got=$(cd "$work/wc-run" && timeout 60 "$build/wine-run.sh" "$wc_exe" nofinal missing crlf 2>"$work/wc.err"; echo "exit $?")
want=$(cd "$work/wc-run" && LC_ALL=C wc nofinal missing crlf 2>/dev/null || true)
same_as_wc "$(tr -d '\r' <<<"$got")" "$want"$'\n'"exit 1" || fail "wc with a missing file printed:" "$got"
[ "$(tr -d '\r' <"$work/wc.err")" = "wc: missing: error 2" ] || fail "wc's message:" "$(cat "$work/wc.err")"
got=$(cat "$work/wc-run/crlf" "$work/wc-run/binary" | timeout 60 "$build/wine-run.sh" "$wc_exe" | tr -d '\r')
want=$(cat "$work/wc-run/crlf" "$work/wc-run/binary" | LC_ALL=C wc)
same_as_wc "$got" "$want" || fail "wc on a pipe printed:" "$got" "the host's wc:" "$want"

# The resources: the string table's entries (an empty one, one whose block is missing) as
# length-prefixed strings, a non-ASCII one, the empty and the missing one as UnicodeString (in
# UTF-8) and AnsiString (in the ANSI code page the program names, what it lacks as '?'), the blobs
# (from a file, of a named type) and a missing one, and the version (VFT_APP from <windows.h>, which
# the script includes), as the resource compiler of the toolchain put them into the program.
mkdir "$work/resources-run"
got=$(run "$work/resources-run" "$work/resources/resources.exe")
acp=$(sed -n '5s/^ANSI code page: \([0-9]*\)$/\1/p' <<<"$got")
[ -n "$acp" ] || fail "the resources example named no ANSI code page:" "$got"
world=$'Gr\xC3\xBC\xC3\x9F, \xC4\x80 \xE4\xB8\x96\xE7\x95\x8C' # Grüß, Ā and two CJK characters, in UTF-8
ansi_world=$(python3 -c 'import sys
sys.stdout.buffer.write("Gr\u00FC\u00DF, \u0100 \u4E16\u754C".encode("cp" + sys.argv[1], "replace"))' "$acp")
want="string 1: Hello from the string table
string 2: (empty)
string 20: Goodbye from its second block
string 40: (not found)
ANSI code page: $acp
unicode 3: $world
ansi 3: $ansi_world
unicode 2: (empty)
ansi 2: (empty)
unicode 40: (not found)
ansi 40: (not found)
RCDATA 1: 28 bytes: A blob of bytes from a file
TEXT GREETING: 35 bytes: An inline blob of a type of its own
RCDATA 2: (not found)
VERSION 1: 1.2.3.4, file type 1
exit 0"
[ "$got" = "$want" ] || fail "the resources example printed:" "$got"
got=$(run "$work/resources-run" "$work/changed/resources.exe" | grep -E "^(string 20|string 40|RCDATA 1):")
want="string 20: Goodbye from its second block
string 40: From a second resources.rc
RCDATA 1: 13 bytes: Another blob"
[ "$got" = "$want" ] || fail "the changed copy of the resources example printed:" "$got"
echo "installed, moved, built with $toolchain, ran and mapped: hello.exe $(stat -c %s "$exe") bytes;" \
  "threads.exe, wc.exe and resources.exe ran"
