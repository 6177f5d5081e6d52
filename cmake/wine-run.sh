#!/usr/bin/env bash
# Runs a Windows program under Wine; the build tree keeps its copy of this script and the prefix beside
# it. No Mono or Gecko installer, and no menu entries in the user's home.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
exec wine "$@"
