#!/usr/bin/python3
"""Cuts the two Material Symbols faces down to the icons the program names.

An icon is drawn by its name: the font's ligatures turn the letters of "push_pin" into one glyph. The
names come from the sources: every string literal bound to an icon property in the QML (`icon`,
`iconName`, `…Icon`, and `name` of a `VelmorIcon`) must be an icon of the font, else the build stops
and names the place; any other literal of the QML or the C++ sources that is an icon name is kept too
(names handed over in models and maps). Only those ligatures stay, so the letters alone draw nothing
new.

Usage: subset_icons.py --sources DIR... --font SRC DST [--font SRC DST] --names OUT
"""
import argparse
import os
import re
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"|\'((?:[^\'\\\n]|\\.)*)\'')
BINDING = re.compile(r'(?<![\w.])([A-Za-z_]\w*)\s*:(?!:)')
COMPARISON = re.compile(r'^\s*(?:===|!==|==|!=)')
COMPARED = re.compile(r'(?:===|!==|==|!=)\s*$')


def is_icon_key(key):
    return key in ("icon", "iconName") or key.endswith("Icon") or key.endswith("IconName")


def expression_end(line, start):
    """Where a binding's expression ends on its line: a `;`, or a `,` `}` `]` `)` outside brackets."""
    depth = 0
    i = start
    while i < len(line):
        c = line[i]
        if c in "\"'":
            m = LITERAL.match(line, i)
            i = m.end() if m else len(line)
            continue
        if c == "/" and line.startswith("//", i):
            return i
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return i
            depth -= 1
        elif c in ",;" and depth == 0:
            return i
        i += 1
    return len(line)


def literals(text):
    """(value, start, end) of each string literal in `text`."""
    for m in LITERAL.finditer(text):
        value = m.group(1) if m.group(1) is not None else m.group(2)
        yield value, m.start(), m.end()


def icon_block_flags(text):
    """For each character: whether its innermost `{ … }` block is a `VelmorIcon`'s."""
    flags = bytearray(len(text))
    stack = []
    i = 0
    while i < len(text):
        c = text[i]
        if c in "\"'":
            m = LITERAL.match(text, i)
            end = m.end() if m else i + 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            end = len(text) if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i)
            end = len(text) if end < 0 else end + 2
        else:
            if c == "{":
                stack.append(re.search(r"\bVelmorIcon\s*$", text[max(0, i - 40):i]) is not None)
            elif c == "}" and stack:
                stack.pop()
            end = i + 1
        if stack and stack[-1]:
            flags[i:end] = b"\x01" * (end - i)
        i = end
    return flags


def scan_qml(path, text):
    """(strict, loose): literals in icon positions with their places, and every other literal."""
    strict, loose = [], set()
    in_icon = icon_block_flags(text)
    offset = 0
    for number, line in enumerate(text.split("\n"), 1):
        code_end = len(line)
        for value, _, _ in literals(line):
            loose.add(value)
        for m in BINDING.finditer(line):
            key = m.group(1)
            if not (is_icon_key(key) or (key == "name" and in_icon[offset + m.start()])):
                continue
            end = expression_end(line, m.end())
            expression = line[m.end():end]
            for value, s, e in literals(expression):
                if not value:
                    continue
                if COMPARED.search(expression[:s]) or COMPARISON.match(expression[e:]):
                    continue  # compared with, not shown
                strict.append((value, "%s:%d" % (path, number)))
        offset += code_end + 1
    return strict, loose


def scan(dirs):
    strict, loose = [], set()
    for top in dirs:
        for root, subdirs, files in os.walk(top):
            subdirs[:] = sorted(d for d in subdirs if d not in ("node_modules", "fonts"))
            for name in sorted(files):
                path = os.path.join(root, name)
                if name.endswith(".qml"):
                    with open(path, encoding="utf-8") as f:
                        s, l = scan_qml(path, f.read())
                    strict += s
                    loose |= l
                elif name.endswith((".cpp", ".h")):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        loose |= {v for v, _, _ in literals(f.read())}
    return strict, loose


def ligature_subtables(font):
    gsub = font["GSUB"].table if "GSUB" in font else None
    if gsub is None:
        return []
    out = []
    for lookup in gsub.LookupList.Lookup:
        for st in lookup.SubTable:
            if lookup.LookupType == 7:
                st = st.ExtSubTable
            if type(st).__name__ == "LigatureSubst":
                out.append(st)
    return out


def glyph_chars(font):
    return {glyph: chr(code) for code, glyph in font.getBestCmap().items()}


def icon_names(font):
    """Every name the font draws as one glyph."""
    chars = glyph_chars(font)
    names = set()
    for st in ligature_subtables(font):
        for first, ligatures in st.ligatures.items():
            for lig in ligatures:
                parts = [first] + list(lig.Component)
                if all(p in chars for p in parts):
                    names.add("".join(chars[p] for p in parts))
    return names


def cut(src, dst, keep):
    font = TTFont(src)
    chars = glyph_chars(font)
    for st in ligature_subtables(font):
        kept = {}
        for first, ligatures in st.ligatures.items():
            mine = [lig for lig in ligatures
                    if "".join(chars.get(p, "\0") for p in [first] + list(lig.Component)) in keep]
            if mine:
                kept[first] = mine
        st.ligatures = kept
    letters = sorted({c for name in keep for c in name})
    options = subset.Options()
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.glyph_names = False
    options.hinting = False
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=[ord(c) for c in letters])
    subsetter.subset(font)
    os.makedirs(os.path.dirname(os.path.abspath(dst)), exist_ok=True)
    tmp = dst + ".tmp"
    font.save(tmp)
    os.replace(tmp, dst)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--sources", nargs="+", required=True)
    parser.add_argument("--font", nargs=2, action="append", metavar=("SRC", "DST"), required=True)
    parser.add_argument("--names", required=True)
    args = parser.parse_args(argv)

    faces = [(src, dst, TTFont(src)) for src, dst in args.font]
    available = None
    for _, _, font in faces:
        names = icon_names(font)
        available = names if available is None else available & names
    strict, loose = scan(args.sources)
    missing = [(value, where) for value, where in strict if value not in available]
    if missing:
        for value, where in missing:
            print('%s: error: "%s" is not an icon of Material Symbols Rounded' % (where, value), file=sys.stderr)
        return 1
    keep = {value for value, _ in strict} | (loose & available)
    for src, dst, _ in faces:
        cut(src, dst, keep)
    with open(args.names + ".tmp", "w", encoding="utf-8") as f:
        f.write("".join(name + "\n" for name in sorted(keep)))
    os.replace(args.names + ".tmp", args.names)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
