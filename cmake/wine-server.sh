#!/usr/bin/env bash
# Starts (start) or ends (stop) the one wineserver that a test run shares, creating the prefix first.
set -eu
# Wine's lasting processes must not hold the caller's output open (CTest waits for it to close).
exec </dev/null >/dev/null 2>&1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    wineserver -p || [ $? -eq 2 ] # 2: one is running already
    if [ ! -f "$WINEPREFIX/.prefix-ready" ]; then
      wineboot --init >/dev/null 2>&1
      touch "$WINEPREFIX/.prefix-ready"
    fi
    # The first program starts Wine's own services; let them start here, away from any test's pipes.
    wine cmd /c exit 0
    ;;
  stop) wineserver -k || true ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
