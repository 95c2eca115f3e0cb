#!/usr/bin/env bash
# Resident memory of the real program signed in on the local service over 1,000 and 10,000 seeded
# chats (bench/program_memory.py). Figures only.
# Usage: bench/program_memory.sh <build folder>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
python3 "$here/program_memory.py" "$build" "$here/.."
