#!/usr/bin/python3
"""Cold start of the real program under Xvfb (a new profile: the sign-in screen): time from starting
the process to its first rendered frame, and its resident memory one second after that frame, with
the anonymous part beside it. Prints figures; never passes or fails. The chat list over 1,000 chats
is bench/shell_memory.sh."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, display, protocol

RUNS = int(os.environ.get("VELMOR_BENCH_RUNS", "5"))


def resident_kib(pid):
    """(Rss, Anonymous) of the process in KiB."""
    rss = anon = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Anonymous:"):
                anon = int(line.split()[1])
    return rss, anon


def close_window(title):
    d = display.Display()
    deadline = time.time() + 10
    while time.time() < deadline:
        stack = [d.screen().root]
        while stack:
            w = stack.pop()
            try:
                if w.get_wm_name() == title:
                    atoms = (d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW"))
                    ev = protocol.event.ClientMessage(window=w, client_type=atoms[0],
                                                      data=(32, [atoms[1], X.CurrentTime, 0, 0, 0]))
                    w.send_event(ev, event_mask=X.NoEventMask)
                    d.flush()
                    return True
                stack.extend(w.query_tree().children)
            except Exception:
                pass
        time.sleep(0.05)
    return False


def one_run(program):
    home = tempfile.mkdtemp(prefix="velmor-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
               XDG_RUNTIME_DIR=home + "/run", QT_QPA_PLATFORM="xcb",
               QT_LOGGING_RULES="qt.scenegraph.time.renderloop=true")
    os.makedirs(home + "/run", mode=0o700)
    start = time.monotonic()
    p = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    first_frame = threading.Event()

    def drain():  # reads stderr to its end, so the program never blocks on it
        for line in p.stderr:
            if not first_frame.is_set() and "frame rendered" in line.lower():
                first_frame.stamp = time.monotonic() - start
                first_frame.set()

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    first = None
    rss = (0, 0)
    if first_frame.wait(timeout=30):
        first = first_frame.stamp
        time.sleep(1.0)
        rss = resident_kib(p.pid)
    close_window("Velmor")
    try:
        p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    shutil.rmtree(home, ignore_errors=True)
    return first, rss, p.returncode


def main():
    program = sys.argv[1]
    firsts, rss = [], []
    for _ in range(RUNS):
        f, r, code = one_run(program)
        if f is None:
            print("no first frame (exit code %s)" % code)
            continue
        firsts.append(f * 1000)
        rss.append((r[0] / 1024, r[1] / 1024))
    if not firsts:
        return 0
    print("cold start to first rendered frame: median %.0f ms, min %.0f ms, max %.0f ms (%d runs)"
          % (statistics.median(firsts), min(firsts), max(firsts), len(firsts)))
    total = [r[0] for r in rss]
    anon = [r[1] for r in rss]
    print("resident memory 1 s after the first frame: median %.1f MiB (min %.1f, max %.1f), of it anonymous %.1f MiB"
          % (statistics.median(total), min(total), max(total), statistics.median(anon)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
