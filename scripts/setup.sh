#!/usr/bin/env bash
# Installs the cross toolchain, Wine and GoogleTest sources on Debian 12; quick when present.
set -euo pipefail

packages=(g++-mingw-w64-i686 wine wine32:i386 googletest cmake ninja-build util-linux sudo python3)
# The second compiler, clang with lld, and the layout and lint tools of the same LLVM release.
packages+=(clang-14 lld-14 clang-format-14 clang-tidy-14)
# The x86-64 builds: the 64-bit cross toolchain (posix threads, for GoogleTest) and 64-bit Wine.
packages+=(g++-mingw-w64-x86-64-posix wine64)
# The console window test: a virtual X server and typed keys (Wine draws its console window with X).
packages+=(xvfb xdotool)
# The x86-64 unwind check reads programs with a PE library and an x86 decoder.
packages+=(python3-pefile python3-capstone)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx i386 || "${sudo_cmd[@]}" dpkg --add-architecture i386
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
