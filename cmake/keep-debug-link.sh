#!/usr/bin/env bash
# Link step of a runtime program: the stripped program and its link map, a full copy, a check.
# Called with the whole link command line; the copy is linked from the same command without -s, so
# its code, data and addresses are those of the program, plus symbols and debug information.
set -euo pipefail

out=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
[ -n "$out" ] || { echo "$0: the link command has no -o" >&2; exit 2; }
stem=${out%.exe}

"$@" -Wl,-Map,"$stem.map"

full=()
prev=
for arg in "$@"; do
  if [ "$prev" = -o ]; then
    full+=("$stem.full.exe")
  else
    case $arg in
      -s | -Wl,-s | -Wl,--strip-all | -Wl,--out-implib,*) ;;
      *) full+=("$arg") ;;
    esac
  fi
  prev=$arg
done
case " $* " in
  # lld adds a build id to a link with debug information, in a section of its own ahead of .data
  # that would move the data; kept among the debug information it moves nothing.
  *" -fuse-ld=lld "*) full+=(-Wl,-Xlink=-merge:.buildid=.debug_str) ;;
esac
"${full[@]}"

# A routine linked in without a frame of its own (prebuilt library code) misplaces a fault in it:
# say so, without failing the link.
check=$(dirname "$0")/frame_check.py
# The unwind check reads the program with the distribution's pefile and capstone, which its own
# interpreter sees (a python3 earlier on PATH may not): the first interpreter that imports both.
python=
for candidate in "${RTL_PYTHON3:-}" /usr/bin/python3 python3; do
  if [ -n "$candidate" ] && "$candidate" -c 'import pefile, capstone' 2>/dev/null; then
    python=$candidate
    break
  fi
done
[ -n "$python" ] || python=$(command -v python3 || true)
if [ -n "$python" ]; then
  "$python" "$check" "$stem.full.exe" || true
  # On x86-64 Windows reaches the exception filter only through the unwind information: a routine
  # without it, or with codes that disagree with its code, fails the link (PE32 programs pass).
  if ! "$python" "$(dirname "$0")/unwind_check.py" "$stem.full.exe"; then
    rm -f "$out" "$stem.full.exe" "$stem.map"
    exit 1
  fi
fi
