#!/usr/bin/env bash
# Runs a Windows program under Wine; the build tree keeps its copy of this script and the prefix beside
# it. No Mono or Gecko installer, and no menu entries in the user's home.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
# A PE32+ program runs under wine64 itself: the `wine` command starts it through another process,
# whose exit code (0 where Wine crashes) and end are not the program's. RTL_WINE_LOADER names
# another loader.
loader=wine
if [ -f "${1:-}" ]; then
  pe=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
  if [ -n "$pe" ] && [ "$(od -An -tx2 -j$((pe + 4)) -N2 "$1" 2>/dev/null | tr -d ' ')" = 8664 ]; then
    loader=/usr/lib/wine/wine64
  fi
fi
exec "${RTL_WINE_LOADER:-$loader}" "$@"
