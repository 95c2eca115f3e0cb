"""The layout rules of the journeys on made-up trees, one case per rule and exemption."""

import unittest

from journey_support import layout_problems


def rect(x, y, w, h):
    return {"x": x, "y": y, "w": w, "h": h}


def text(name, r, layer="page", **extra):
    item = {"name": name, "class": "QQuickText", "text": name, "rect": r, "seen": r, "glyphs": r, "glyphsSeen": r,
            "layer": layer, "elide": 0, "scrolls": False}
    item.update(extra)
    return item


def tree(*items, w=800, h=600):
    return {"window": {"w": w, "h": h}, "items": list(items)}


class LayoutRules(unittest.TestCase):
    def test_cases(self):
        clip = rect(0, 0, 100, 20)
        cases = [
            ("apart", [text("a", rect(0, 0, 50, 20)), text("b", rect(60, 0, 50, 20))], 0),
            ("overlapping", [text("a", rect(0, 0, 50, 20)), text("b", rect(40, 5, 50, 20))], 1),
            ("touching edges", [text("a", rect(0, 0, 50, 20)), text("b", rect(50, 0, 50, 20))], 0),
            ("in different layers", [text("a", rect(0, 0, 50, 20)), text("b", rect(10, 5, 50, 20), layer="popup:1")], 0),
            ("empty text", [text("a", rect(0, 0, 50, 20)), dict(text("b", rect(10, 5, 50, 20)), text="  ")], 0),
            ("cut by a clipping parent", [text("a", rect(0, 0, 150, 20), clipper=clip)], 1),
            ("eliding in a clipping parent", [text("a", rect(0, 0, 150, 20), clipper=clip, elide=3)], 0),
            ("a row scrolled under a list's edge", [text("a", rect(0, 0, 150, 20), clipper=clip, clipperFlickable=True)], 0),
            ("outside the window", [text("a", rect(790, 0, 50, 20))], 1),
            ("a line's leading past the edge", [text("a", rect(0, 582, 50, 20))], 0),
        ]
        for name, items, count in cases:
            with self.subTest(name):
                self.assertEqual(len(layout_problems(tree(*items))), count, layout_problems(tree(*items)))


if __name__ == "__main__":
    unittest.main()
