#!/usr/bin/env bash
# The program under Xvfb (no compositor, no window manager): the window shows a drawn frame from
# the moment it maps, its first frame is rendered and shown, closing the window ends it with exit
# code 0, and its data lives in the maker's folder Lumeno/Velmor. Usage: program_window_test.sh <velmor>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prog=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

xvfb-run -a -s "-screen 0 1400x900x24" bash -c '
  set -uo pipefail
  prog=$1; here=$2; log=$3
  /usr/bin/python3 "$here/x11_window.py" first-look Velmor "$log.ready" > "$log.look" 2>&1 &
  look=$!
  for _ in $(seq 1 100); do [ -s "$log.ready" ] && break; sleep 0.05; done
  QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="qt.scenegraph.time.renderloop=true" "$prog" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    grep -qi "frame rendered" "$log" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -qi "frame rendered" "$log"; then echo "no first frame"; cat "$log"; kill $pid 2>/dev/null; exit 1; fi
  wait $look; looked=$?
  cat "$log.look"
  if [ $looked -ne 0 ]; then kill $pid 2>/dev/null; exit 1; fi
  sleep 1  # let the first frames reach the screen
  /usr/bin/python3 "$here/x11_window.py" close Velmor || { kill $pid; cat "$log"; exit 1; }
  for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then echo "still running after the window was closed"; kill $pid; exit 1; fi
  wait $pid; rc=$?
  echo "exit code $rc"
  [ $rc -eq 0 ] || { grep -v "qt.scenegraph" "$log"; exit 1; }
' _ "$prog" "$here" "$work/velmor.log"
[ -d "$XDG_DATA_HOME/Lumeno/Velmor" ] || { echo "no data folder $XDG_DATA_HOME/Lumeno/Velmor"; ls -R "$XDG_DATA_HOME" 2>/dev/null; exit 1; }
[ ! -e "$XDG_DATA_HOME/Velmor" ] || { echo "data under the wrong organisation: $XDG_DATA_HOME/Velmor"; exit 1; }
echo "data in Lumeno/Velmor"
