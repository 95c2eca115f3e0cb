"""Resident memory of the real program `velmor`, signed in on the local service, over a profile
whose database holds 1,000 and then 10,000 chats of 12 messages each (stored by velmor_profile_seed
through the program's own database code). Each round starts the program offscreen, waits for the
chat list to hold every chat, lets it settle and samples its resident memory; the median of the
rounds is printed beside its goal. Figures only.

Usage: python3 bench/program_memory.py <build folder> <source folder>
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

build = Path(sys.argv[1]).resolve()
source = Path(sys.argv[2]).resolve()
sys.path.insert(0, str(source / "tests/journeys"))
import journeys  # noqa: E402
from journey_support import Journey, JourneyFailure, wait_until  # noqa: E402

ROUNDS = 5
MESSAGES = 12
GOALS_MIB = {1000: 100, 10000: 140}
SETTLE_S = 2.0


def resident_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def profile_env(journey, profile):
    """The folders the program of `profile` keeps its data in (as journey_support.Velmor sets them)."""
    home = journey.work / "home"
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.update({"HOME": str(home), "XDG_DATA_HOME": str(home / "data"), "XDG_CONFIG_HOME": str(home / "config"),
                "XDG_CACHE_HOME": str(home / "cache"), "VELMOR_PROFILE": profile, "QT_QPA_PLATFORM": "offscreen"})
    return env


def seed(journey, profile, first, end):
    subprocess.run([str(build / "bench/velmor_profile_seed"), str(first), str(end), str(MESSAGES)],
                   env=profile_env(journey, profile), check=True)


def one_round(journey, profile, chats):
    app = journey.start(profile)
    try:
        app.wait_shown("chatsPage", f"{profile}: the chat list", )
        wait_until(lambda: app.prop("chatList", "count") == chats, f"{profile}: {chats} chats in the list", 120)
        # Settled: two samples a settling time apart within 1 MiB of each other.
        before = resident_kib(app.process.pid)
        while True:
            time.sleep(SETTLE_S)
            now = resident_kib(app.process.pid)
            if abs(now - before) < 1024:
                return now / 1024.0
            before = now
    finally:
        app.stop()
        journey.apps.remove(app)


def body(journey):
    profile = "bench"
    first = journey.start(profile)
    journeys.sign_up(journey.service, first, journeys.unique("bench"), "Bench")
    first.stop()
    journey.apps.remove(first)
    seeded = 0
    for chats in sorted(GOALS_MIB):
        seed(journey, profile, seeded, chats)
        seeded = chats
        samples = [one_round(journey, profile, chats) for _ in range(ROUNDS)]
        print(f"velmor signed in, {chats} chats of {MESSAGES} messages: resident {statistics.median(samples):.1f} MiB "
              f"(median of {ROUNDS}; goal <= {GOALS_MIB[chats]} MiB; rounds "
              + ", ".join(f"{s:.1f}" for s in samples) + ")", flush=True)


def main():
    velmor = build / "host/velmor"
    seeder = build / "bench/velmor_profile_seed"
    if not velmor.exists() or not seeder.exists():
        print(f"no program at {velmor} or no seeder at {seeder}")
        return 0
    out = build / "bench/program-memory-out"
    journey = Journey("program_memory", str(velmor), source, out)
    return journey.run(body)


if __name__ == "__main__":
    sys.exit(main())
