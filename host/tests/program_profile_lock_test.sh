#!/usr/bin/env bash
# Two instances of one profile: while the first runs, the second says so in one sentence naming
# VELMOR_PROFILE and ends without touching a file; the first runs on. Usage: program_profile_lock_test.sh <velmor>
set -euo pipefail
prog=$1
work=$(mktemp -d)
first=
cleanup() {
  if [ -n "$first" ]; then kill "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/home/run
mkdir -p -m 700 "$HOME" "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen VELMOR_UI_TEST=true VELMOR_PROFILE="alice two"
lock=$XDG_DATA_HOME/Lumeno/Velmor/velmor_alice_two.lock

# Every file and folder of the profile's world: name, size, change time, mode and contents.
# A folder not made yet is simply not listed.
snapshot() {
  (cd "$HOME" && { find data config -printf '%p %s %C@ %T@ %m\n' 2>/dev/null || true; } | sort
   cd "$HOME" && { find data config -type f -exec sha256sum {} + 2>/dev/null || true; } | sort)
}

"$prog" >"$work/first.log" 2>&1 &
first=$!
# The first instance is up once it holds its lock and its files have stopped changing.
for _ in $(seq 1 600); do [ -e "$lock" ] && break; kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
[ -e "$lock" ] || { echo "the first instance made no lock file"; cat "$work/first.log"; exit 1; }
before=$(snapshot)
for _ in $(seq 1 60); do
  sleep 1
  now=$(snapshot)
  [ "$now" = "$before" ] && break
  before=$now
done
kill -0 "$first" 2>/dev/null || { echo "the first instance ended"; cat "$work/first.log"; exit 1; }

set +e
timeout 120 "$prog" >"$work/second.out" 2>"$work/second.err"
rc=$?
set -e
after=$(snapshot)
if [ $rc -eq 124 ]; then echo "the second instance of the profile kept running"; cat "$work/second.err"; exit 1; fi
if [ $rc -eq 0 ]; then echo "the second instance of the profile ended with exit code 0"; exit 1; fi
said=$(grep -c "VELMOR_PROFILE" "$work/second.err" || true)
if [ "$said" -ne 1 ]; then echo "expected one sentence naming VELMOR_PROFILE, got:"; cat "$work/second.err"; exit 1; fi
sentence=$(grep "VELMOR_PROFILE" "$work/second.err")
echo "$sentence"
case "$sentence" in
  *"already running"*'"alice two"'*) ;;
  *) echo "the sentence does not name the profile that is running"; exit 1 ;;
esac
# One sentence: a single full stop, at its end.
[ "$(printf '%s' "${sentence#velmor: }" | tr -cd '.' | wc -c)" -eq 1 ] || { echo "more than one sentence"; exit 1; }
if [ "$before" != "$after" ]; then
  echo "the second instance touched the profile's files:"
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") || true
  exit 1
fi
kill -0 "$first" 2>/dev/null || { echo "the first instance ended with the second"; cat "$work/first.log"; exit 1; }
echo "second instance refused, nothing touched"
