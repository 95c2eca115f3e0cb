"""Starts the service for other test suites: writes the ready JSON to --ready-file and runs until killed.

    python3 launch.py --state DIR --port 0 --ready-file F [any option of run.py]

Development mode is on unless --no-dev is given, and the CA and leaf of the state folder are kept
(so a restart on the same state answers with the same pin) unless --fresh-tls is given. The ready file is written atomically, so a reader
that sees it sees all of it: base_url, ws_url, port, pin, ca_file, pid and the rest.
"""

import argparse
import json
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from velmor_dev_service.server import main  # noqa: E402


def _split(argv):
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--ready-file", required=True, type=Path)
    p.add_argument("--no-dev", action="store_true")
    p.add_argument("--fresh-tls", action="store_true")
    ours, rest = p.parse_known_args(argv)
    if not ours.no_dev and "--dev" not in rest:
        rest.append("--dev")
    if not ours.fresh_tls and "--reuse-tls" not in rest:
        rest.append("--reuse-tls")
    return ours.ready_file, rest


def _writer(path: Path):
    def write(info: dict) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_name(path.name + ".tmp")
        tmp.write_text(json.dumps(info, separators=(",", ":")) + "\n")
        os.replace(tmp, path)
    return write


def _end_with_parent() -> None:
    """A test program that dies must not leave its service running (holding the test runner's pipes)."""
    if not sys.platform.startswith("linux"):
        return
    try:
        import ctypes
        import signal

        pr_set_pdeathsig = 1
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


if __name__ == "__main__":
    _end_with_parent()
    ready_file, rest = _split(sys.argv[1:])
    sys.exit(main(rest, on_ready=_writer(ready_file)))
