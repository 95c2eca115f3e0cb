#!/usr/bin/env bash
# Cold start and resident memory of the program `velmor` under Xvfb (figures only).
# Usage: bench/shell_startup.sh <build folder>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
prog="$build/host/velmor"
[ -x "$prog" ] || { echo "no program at $prog"; exit 0; }
xvfb-run -a -s "-screen 0 1400x900x24" /usr/bin/python3 "$here/shell_startup.py" "$prog"
