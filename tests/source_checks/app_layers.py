#!/usr/bin/env python3
"""Fails on any include inside the application library that runs from a lower layer up to a higher one.

The layers of apps/client/src, lowest first (a file includes only its own layer or lower ones):
  1. storage, network and platform pieces, and the small helpers every layer may use;
  2. the messaging domain rules that the engine and several screens share;
  3. the engine: the providers (messaging, session, crypto controllers);
  4. the screen controllers and their models;
  5. the shell: router, home shell, shell context, start-up, theme;
  6. the composition root that wires every store and controller, which nothing below includes.

Each folder of apps/client/src is named below with its layer; a folder that is not named fails the
check, so a new folder gets its place here. Usage: app_layers.py <apps/client/src>
"""
import pathlib
import re
import sys

LAYERS = {
    # 1. storage, network and platform pieces; helpers for every layer
    "auth": 1, "channels": 1, "common": 1, "config": 1, "crypto": 1, "data": 1, "lock": 1,
    "network": 1, "nearby": 1, "push": 1, "transport": 1, "update": 1,
    # 2. messaging domain rules
    "conversations": 2,
    # 3. the engine
    "providers": 3,
    # 4. screen controllers and their models
    "features": 4,
    # 5. the shell
    "ui": 5,
    # 6. the composition root (and the library's entry, in the top folder)
    "app": 6, "inspector": 6, "": 6,
}
LAYER_NAMES = {1: "storage/network/platform", 2: "domain rules", 3: "engine", 4: "screens", 5: "shell",
               6: "composition root"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}


def layer_of(relative: pathlib.PurePosixPath):
    folder = relative.parts[0] if len(relative.parts) > 1 else ""
    return folder, LAYERS.get(folder)


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    root = pathlib.Path(argv[1]).resolve()
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = pathlib.PurePosixPath(path.relative_to(root).as_posix())
        folder, own = layer_of(rel)
        if own is None:
            faults.append(f"{rel}: folder '{folder}' has no layer; name it in {pathlib.Path(__file__).name}")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = pathlib.PurePosixPath(m.group(1))
            if not (root / target).is_file():
                continue  # another library's header, or a generated one
            target_folder, theirs = layer_of(target)
            if theirs is not None and theirs > own:
                faults.append(f"{rel}:{number}: includes {target} — {LAYER_NAMES[own]} ({own}) may not "
                              f"include {LAYER_NAMES[theirs]} ({theirs})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) run against the layer order")
        return 1
    print("every include of the application library keeps the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
