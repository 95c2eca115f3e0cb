#!/usr/bin/env bash
# Resident memory of the shell signed in at a chat list of 1,000 chats, under Xvfb, one second after
# the first frame that shows the list: with the scene graph the start-up chooses, and with OpenGL
# kept (VELMOR_SCENE_GRAPH=hardware) beside it. Figures only.
# Usage: bench/shell_memory.sh <build folder>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
prog="$build/bench/velmor_shell_memory"
[ -x "$prog" ] || { echo "no program at $prog"; exit 0; }
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export HOME="$data/home" XDG_RUNTIME_DIR="$data/run" QT_QPA_PLATFORM=xcb
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$data/profile" && chmod 700 "$XDG_RUNTIME_DIR"
"$prog" seed "$data/profile" || { echo "seeding failed"; exit 0; }
for mode in "" hardware; do
  [ -n "$mode" ] && echo "with VELMOR_SCENE_GRAPH=$mode:"
  VELMOR_SCENE_GRAPH=$mode xvfb-run -a -s "-screen 0 1400x900x24" "$prog" measure "$data/profile" 2>/dev/null
done
