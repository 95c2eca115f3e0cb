"""What the journeys stand on: the local service, `velmor` processes with their own profiles, and a
client for each program's test inspector. Every wait polls a condition until a deadline; nothing
sleeps for a fixed time in place of a condition."""

import argparse
import collections
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The longest a person's step may take to show its result (the service's answers included), on a
# machine busy with other tests or under a sanitizer; a step that shows sooner goes on at once.
STEP_DEADLINE = 60.0


class JourneyFailure(AssertionError):
    pass


def wait_until(condition, what, deadline=STEP_DEADLINE):
    """Polls `condition` until it returns something true, which it returns."""
    end = time.monotonic() + deadline
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except JourneyFailure as e:
            last_error = e
        if time.monotonic() > end:
            raise JourneyFailure(f"waited {deadline:.0f} s for {what}" + (f" ({last_error})" if last_error else ""))
        time.sleep(0.1)


def stop_process(process, log):
    """Ends a helper process of a journey (asked first, then killed) and closes its log."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    log.close()


def journey_main(journeys, extra_arguments=None, prepare=None):
    """The command line of a journey script: which journey, the program, the window and the theme.
    `extra_arguments` adds arguments to the parser; `prepare(journey, args)` reads them."""
    p = argparse.ArgumentParser()
    p.add_argument("--velmor", required=True)
    if extra_arguments:
        extra_arguments(p)
    p.add_argument("--source", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--size", default="1280x720", help="the window's size, WIDTHxHEIGHT")
    p.add_argument("--theme", choices=["light", "dark"], default="light",
                   help="dark: each profile chooses the Night theme once signed up")
    p.add_argument("journey", choices=sorted(journeys))
    args = p.parse_args()
    w, h = (int(v) for v in args.size.split("x"))
    journey = Journey(f"{args.journey}-{w}x{h}-{args.theme}", args.velmor, args.source, args.out, (w, h))
    journey.theme = args.theme
    if prepare:
        prepare(journey, args)
    try:
        return journey.run(journeys[args.journey])
    except JourneyFailure as e:
        print(e, file=sys.stderr)
        return 1


class Service:
    """tools/dev-service on a free loopback port, printing the one-time codes it sends."""

    CODE = re.compile(r"one-time code (\d{6}) for (\S+)")

    def __init__(self, source_dir: Path, work: Path):
        self.work = work
        self.log_path = work / "service.log"
        ready = work / "service-ready.json"
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(source_dir / "tools/dev-service/launch.py"), "--state", str(work / "service"),
             "--port", "0", "--ready-file", str(ready), "--show-codes"],
            stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(lambda: ready.exists() or self.process.poll() is not None, "the local service", 60)
        if not ready.exists():
            raise JourneyFailure("the local service stopped before it was ready; see " + str(self.log_path))
        self.info = json.loads(ready.read_text())

    def code_for(self, destination: str) -> str:
        def find():
            codes = [c for c, d in self.CODE.findall(self.log_path.read_text()) if d == destination]
            return codes[-1] if codes else None
        return wait_until(find, f"the service to print a code for {destination}")

    def stop(self):
        stop_process(self.process, self.log)


def _end_with_parent():
    """A journey stopped from outside (a test timeout) leaves no program behind."""
    if not sys.platform.startswith("linux"):
        return
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Velmor:
    """One `velmor` process with its own profile, driven only through its inspector."""

    def __init__(self, journey, profile: str, env_extra=None):
        self.journey = journey
        self.profile = profile
        self.answers = collections.deque(maxlen=12)
        sock_dir = Path(tempfile.mkdtemp(prefix="velmor-insp-"))
        self.socket_path = str(sock_dir / f"{profile}.sock")
        self.log_path = journey.out / f"{journey.name}-{profile}.log"
        self.log = open(self.log_path, "w")
        env = dict(os.environ)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        home = journey.work / "home"
        env.update({
            "HOME": str(home), "XDG_DATA_HOME": str(home / "data"), "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_CACHE_HOME": str(home / "cache"), "XDG_RUNTIME_DIR": str(sock_dir),
            "VELMOR_PROFILE": profile, "VELMOR_INSPECTOR": self.socket_path,
            "VELMOR_INSPECTOR_SERVICE": journey.service.info["base_url"],
            "VELMOR_INSPECTOR_PINS": journey.service.info["pin"] if isinstance(journey.service.info["pin"], str)
            else ",".join(journey.service.info["pin"]),
            "SSL_CERT_FILE": journey.service.info["ca_file"],
            "QT_QPA_PLATFORM": "offscreen",
        })
        # What a journey adds for this program alone (its radio, say).
        env.update(env_extra or {})
        self.process = subprocess.Popen([journey.velmor], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                        preexec_fn=_end_with_parent)
        self.sock = None
        self.buffer = b""
        self.next_id = 0

        def connect():
            if self.process.poll() is not None:
                raise JourneyFailure(f"velmor ({profile}) stopped with {self.process.returncode}")
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.socket_path)
                self.sock = s
                return True
            except OSError:
                return False
        wait_until(connect, f"the inspector of {profile}", 60)
        wait_until(lambda: self.request("hello").get("exposed"), f"the window of {profile}", 60)
        self.activate()
        w, h = journey.size
        self.ask("resize", w=w, h=h)

    def activate(self):
        """Brings the window to the front, as a person's click on it does through the window manager."""
        wait_until(lambda: self.ask("activate").get("active") or self.ask("focus").get("active"),
                   f"the window of {self.profile} to be active")

    # The inspector's protocol: one JSON line each way.
    def request(self, cmd, **fields):
        self.next_id += 1
        message = dict(fields, cmd=cmd, id=self.next_id)
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise JourneyFailure(f"the inspector of {self.profile} closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        answer = json.loads(line)
        shown = json.dumps(answer) if cmd != "tree" else f"({len(answer.get('items', []))} items)"
        self.answers.append(f"{json.dumps(message)} -> {shown[:600]}")
        return answer

    def ask(self, cmd, **fields):
        answer = self.request(cmd, **fields)
        if not answer.get("ok"):
            raise JourneyFailure(f"{self.profile}: {cmd} {fields}: {answer.get('error')}")
        return answer

    @staticmethod
    def _query(name, within, where):
        query = {"name": name, "visible": True}
        if within:
            query["within"] = within
        if where:
            query["where"] = where
        return query

    def shown(self, name, within=None, **where):
        """The items of that name a person can see (`where`: property texts they must have)."""
        items = self.ask("find", **self._query(name, within, where)).get("items", [])
        return [i for i in items if i.get("visible")]

    def wait_shown(self, name, what=None, within=None, **where):
        return wait_until(lambda: self.shown(name, within, **where), what or f"{self.profile} to show {name}")[0]

    def wait_gone(self, name, what=None):
        wait_until(lambda: not self.shown(name), what or f"{self.profile} to stop showing {name}")

    def prop(self, name, prop, **fields):
        return self.ask("get", name=name, property=prop, **fields)["value"]

    def click(self, name, within=None, hold_ms=None, **where):
        """A person's click: waits until the item is on screen, then clicks its centre (`hold_ms`:
        how long the button is held; a tap handler wants a short one)."""
        query = self._query(name, within, where)
        if hold_ms is not None:
            query["hold_ms"] = hold_ms
        wait_until(lambda: self.request("click", **query).get("ok"), f"{self.profile} to click {name}")

    def fill(self, name, text):
        """Clicks a field, sees it take the keyboard focus, types, and sees the text in it."""
        def focused():
            # A click that lands while the screen still moves in is clicked again, as a person would.
            self.click(name)
            try:
                return wait_until(lambda: self.prop(name, "activeFocus"), "focus", 2)
            except JourneyFailure:
                return False
        wait_until(focused, f"{self.profile}: {name} to take the focus")
        self.type(text)
        wait_until(lambda: self.prop(name, "text") == text, f"{self.profile}: \"{text}\" in {name}")

    def type(self, text):
        self.ask("type", text=text)

    def key(self, key):
        self.ask("key", key=key)

    def check_layout(self, screen):
        """The layout rules on the screen as it is once it stops moving."""
        problems = wait_until(lambda: self._settled_problems(), f"{screen} to settle", 10)[1]
        if problems:
            size = self.ask("hello")["size"]
            raise JourneyFailure(f"{self.profile}: layout of {screen} at {size['w']}×{size['h']}:\n  " + "\n  ".join(problems))

    def _settled_problems(self):
        first = self.ask("tree")
        time.sleep(0.3)
        second = self.ask("tree")
        if _geometry(first) != _geometry(second):
            return None
        return (True, layout_problems(second))

    def screenshot(self, path):
        try:
            self.request("shot", path=str(path))
        except Exception:  # noqa: BLE001 - a picture is a help, never a second failure
            pass

    def stop(self):
        if self.sock:
            self.sock.close()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(Path(self.socket_path).parent, ignore_errors=True)


def _geometry(tree):
    return [(i["name"], i["class"], i.get("text"), tuple(i["seen"].values())) for i in tree["items"]]


# A text's box is its line height; up to 2 px of it past an edge is leading, not ink.
def _inside(inner, outer, slack=2.0):
    return (inner["x"] >= outer["x"] - slack and inner["y"] >= outer["y"] - slack
            and inner["x"] + inner["w"] <= outer["x"] + outer["w"] + slack
            and inner["y"] + inner["h"] <= outer["y"] + outer["h"] + slack)


def _overlap(a, b, slack=1.0):
    w = min(a["x"] + a["w"], b["x"] + b["w"]) - max(a["x"], b["x"])
    h = min(a["y"] + a["h"], b["y"] + b["h"]) - max(a["y"], b["y"])
    return w > slack and h > slack


def _label(item):
    text = item.get("text")
    what = f"\"{text}\"" if text is not None else item["class"]
    return f"{what} ({item['name'] or item['class']})"


def layout_problems(tree):
    """No two visible texts of one layer overlap; no visible text is cut by a clipping parent unless
    it elides (a scrolled list cuts its rows by design); nothing visible lies outside the window."""
    window = {"x": 0, "y": 0, "w": tree["window"]["w"], "h": tree["window"]["h"]}
    items = tree["items"]
    problems = []
    for item in items:
        if not _inside(item["seen"], window):
            problems.append(f"{_label(item)} lies outside the window: {item['seen']}")
    texts = [i for i in items if (i.get("text") or "").strip() and i["glyphsSeen"]["w"] > 0 and i["glyphsSeen"]["h"] > 0]
    for t in texts:
        if ("clipper" in t and not t.get("clipperFlickable") and not t["elide"] and not t["scrolls"]
                and not _inside(t["glyphs"], t["clipper"])):
            problems.append(f"{_label(t)} is cut by {t.get('clipperName') or 'its parent'}: {t['glyphs']} in {t['clipper']}")
    for n, a in enumerate(texts):
        for b in texts[n + 1:]:
            if a["layer"] == b["layer"] and _overlap(a["glyphsSeen"], b["glyphsSeen"]):
                problems.append(f"{_label(a)} overlaps {_label(b)}")
    return problems


class Journey:
    """One journey: its own service and home folder; the programs it starts are stopped at its end.
    A failure prints each program's last inspector answers and saves its window's picture."""

    def __init__(self, name, velmor, source_dir, out, size=(1280, 720)):
        self.name = name
        self.size = size
        self.theme = "light"
        self.velmor = velmor
        self.out = Path(out)
        self.out.mkdir(parents=True, exist_ok=True)
        self.work = Path(tempfile.mkdtemp(prefix=f"velmor-journey-{name}-"))
        self.source_dir = Path(source_dir)
        self.apps = []
        self.service = None
        # What else the journey started (a simulated air, say), ended once its programs are.
        self.cleanups = []

    def start(self, profile, env=None):
        app = Velmor(self, profile, env)
        self.apps.append(app)
        return app

    def run(self, body):
        code = 0
        try:
            self.service = Service(self.source_dir, self.work)
            body(self)
            print(f"journey {self.name}: passed")
        except Exception as e:  # noqa: BLE001 - every failure gets the same report
            code = 1
            print(f"journey {self.name}: FAILED: {e}", file=sys.stderr)
            for app in self.apps:
                picture = self.out / f"{self.name}-{app.profile}.png"
                app.screenshot(picture)
                print(f"--- last inspector answers of {app.profile} (picture: {picture}, log: {app.log_path})",
                      file=sys.stderr)
                for line in app.answers:
                    print("  " + line, file=sys.stderr)
        finally:
            for app in self.apps:
                app.stop()
            for cleanup in reversed(self.cleanups):
                cleanup()
            if self.service:
                self.service.stop()
                shutil.copy(self.service.log_path, self.out / f"{self.name}-service.log")
            shutil.rmtree(self.work, ignore_errors=True)
        return code
