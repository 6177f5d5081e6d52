#!/usr/bin/env bash
# Runs a Windows program under Wine; the build tree keeps its copy of this script and the prefix beside
# it. No Mono or Gecko installer, and no menu entries in the user's home.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
# RTL_WINE_LOADER: another loader than the `wine` command (wine64 for an x86-64 program).
exec "${RTL_WINE_LOADER:-wine}" "$@"
