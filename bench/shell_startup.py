#!/usr/bin/python3
"""Cold start of the real program under Xvfb: time from starting the process to its first rendered
frame, and its resident memory right after that frame. Prints figures; never passes or fails."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from Xlib import X, display, protocol

RUNS = int(os.environ.get("VELMOR_BENCH_RUNS", "5"))


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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
    first = None
    for line in p.stderr:
        if "frame rendered" in line.lower():
            first = time.monotonic() - start
            break
    rss = resident_kib(p.pid) if first is not None else 0
    close_window("Velmor")
    try:
        p.stderr.close()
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
        rss.append(r / 1024)
    if not firsts:
        return 0
    print("cold start to first rendered frame: median %.0f ms, min %.0f ms, max %.0f ms (%d runs)"
          % (statistics.median(firsts), min(firsts), max(firsts), len(firsts)))
    print("resident memory after the first frame: median %.1f MiB, min %.1f MiB, max %.1f MiB"
          % (statistics.median(rss), min(rss), max(rss)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
