"""The test inspector stays out of release programs.

    inspector_release.py SOURCE_DIR [--configure]

1. Outside host/inspector, every line of C++ that names the inspector sits inside
   `#ifdef VELMOR_TEST_INSPECTOR`, so a program built without the option has none of it.
2. With --configure: a Release configuration leaves the option off and compiles no inspector
   source, and one that asks for it is refused at configure time.
"""

import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

NAMES = re.compile(r"test_inspector\.h|TestInspector|VELMOR_INSPECTOR")
ROOTS = ["apps", "host", "client_crypto", "client_domain", "client_mesh", "platform", "signal_protocol"]


def unguarded(path: Path):
    """Lines naming the inspector outside a VELMOR_TEST_INSPECTOR conditional."""
    stack = []  # True for a conditional that holds only in inspector builds
    out = []
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        s = line.strip()
        if s.startswith("#if"):
            stack.append(bool(re.match(r"#\s*ifdef\s+VELMOR_TEST_INSPECTOR\b", s)
                              or re.match(r"#\s*if\s+defined\s*\(?\s*VELMOR_TEST_INSPECTOR\b", s)))
        elif s.startswith("#else") or s.startswith("#elif"):
            if stack:
                stack[-1] = False
        elif s.startswith("#endif"):
            if stack:
                stack.pop()
        elif NAMES.search(line) and not any(stack):
            out.append((number, s))
    return out


def check_sources(root: Path):
    problems = []
    for top in ROOTS:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in {".cpp", ".h", ".hpp", ".cc"} or "inspector" in path.relative_to(root).parts[:2]:
                continue
            for number, text in unguarded(path):
                problems.append(f"{path.relative_to(root)}:{number}: names the inspector outside #ifdef VELMOR_TEST_INSPECTOR: {text}")
    return problems


def configure(root: Path, build: Path, *extra):
    return subprocess.run(["cmake", "-S", str(root), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                           "-DVELMOR_BUILD_TESTS=OFF", "-DVELMOR_BUILD_BENCH=OFF", *extra],
                          capture_output=True, text=True)


def check_release_configuration(root: Path):
    problems = []
    with tempfile.TemporaryDirectory(prefix="velmor-release-") as tmp:
        build = Path(tmp) / "plain"
        done = configure(root, build)
        if done.returncode != 0:
            return [f"a Release configuration failed:\n{done.stdout}\n{done.stderr}"]
        cache = (build / "CMakeCache.txt").read_text()
        if "VELMOR_TEST_INSPECTOR:BOOL=OFF" not in cache:
            problems.append("a Release configuration leaves VELMOR_TEST_INSPECTOR on")
        for entry in json.loads((build / "compile_commands.json").read_text()):
            file = Path(entry["file"]).resolve()
            inside = file.relative_to(root).parts[:2] if file.is_relative_to(root) else ()
            if "inspector" in inside or "-DVELMOR_TEST_INSPECTOR" in entry.get("command", ""):
                problems.append(f"a Release configuration compiles the inspector: {entry['file']}")
                break
        asked = configure(root, Path(tmp) / "asked", "-DVELMOR_TEST_INSPECTOR=ON")
        if asked.returncode == 0:
            problems.append("a Release configuration with -DVELMOR_TEST_INSPECTOR=ON was accepted")
    return problems


def main():
    root = Path(sys.argv[1]).resolve()
    problems = check_sources(root)
    if "--configure" in sys.argv[2:]:
        problems += check_release_configuration(root)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
