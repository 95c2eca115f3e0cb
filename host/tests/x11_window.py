#!/usr/bin/python3
"""Finds the program's top-level window on the X display, reports what it shows, and closes it the
way a window manager's close button does (WM_DELETE_WINDOW); or (first-look) waits for the window
to be mapped and looks at it at once, before the program has drawn anything itself."""
import sys
import time

from Xlib import X, display, protocol


def find(d, title, deadline):
    while time.time() < deadline:
        stack = [d.screen().root]
        while stack:
            w = stack.pop()
            try:
                name = w.get_wm_name()
                attrs = w.get_attributes()
            except Exception:
                continue
            if name == title and attrs.map_state == X.IsViewable:
                return w
            try:
                stack.extend(w.query_tree().children)
            except Exception:
                pass
        time.sleep(0.1)
    return None


def colours(w):
    g = w.get_geometry()
    img = w.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF)
    data = img.data
    seen = {}
    step = 4 * 97  # a sample of pixels is enough
    for i in range(0, len(data) - 3, step):
        px = bytes(data[i:i + 3])
        seen[px] = seen.get(px, 0) + 1
    return g, seen


def first_look(d, title, ready_file, deadline):
    """At the moment the window maps it must already show a frame, not what lay beneath it."""
    root = d.screen().root
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.sync()
    open(ready_file, "w").write("ready\n")
    while time.time() < deadline:
        if not d.pending_events():
            time.sleep(0.001)
            continue
        e = d.next_event()
        if e.type != X.MapNotify:
            continue
        w = e.window
        try:
            if w.get_wm_name() != title:
                continue
        except Exception:
            continue
        g, seen = colours(w)
        print("at mapping: window %dx%d, %d distinct sampled colours" % (g.width, g.height, len(seen)))
        if len(seen) < 2:
            print("the window mapped showing a single colour: an empty frame")
            return 3
        return 0
    print("no window titled %r was mapped" % title)
    return 2


def main():
    command, title = sys.argv[1], sys.argv[2]
    d = display.Display()
    if command == "first-look":
        return first_look(d, title, sys.argv[3], time.time() + 60)
    w = find(d, title, time.time() + 30)
    if w is None:
        print("no viewable window titled %r" % title)
        return 2
    if command == "close":
        g, seen = colours(w)
        print("window %dx%d, %d distinct sampled colours" % (g.width, g.height, len(seen)))
        if len(seen) < 2:
            print("the window shows a single colour: nothing was drawn")
            return 3
        wm_protocols = d.intern_atom("WM_PROTOCOLS")
        wm_delete = d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=w, client_type=wm_protocols,
                                             data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(event, event_mask=X.NoEventMask)
        d.flush()
        return 0
    print("unknown command")
    return 1


if __name__ == "__main__":
    sys.exit(main())
