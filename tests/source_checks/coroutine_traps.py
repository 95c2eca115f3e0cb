#!/usr/bin/env python3
"""Fails on source forms that g++ 12 miscompiles inside coroutines.

- a lambda, a braced temporary or a conditional expression inside a co_await expression: its temporaries
  are destroyed twice;
- `co_return` of a member or of a subscript: QCoro's return_value(U&&) moves out of any non-const lvalue.

Name the value first (`auto work = [..]{..}; co_await run(work);`, `Awaiter a{..}; co_await a;`, or
copy for the return). Usage: coroutine_traps.py <source root>...
"""
import pathlib
import re
import sys

SKIP_DIRS = {"node_modules", ".git"}
RETURN_TRAP = re.compile(r"co_return\s+\*?(this->)?(m_\w+[\w.>-]*|[^;]*\])\s*;")


def blank_literals(src):
    """Comments and string/char literal contents become spaces; newlines stay so line numbers hold."""
    out, i, n = [], 0, len(src)
    while i < n:
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
        elif src.startswith("/*", i):
            j = src.find("*/", i) + 2
        elif src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            delim = src[i + 2:src.index("(", i)]
            j = src.index(")" + delim + '"', i) + len(delim) + 2
        elif src[i] in "\"'" and not (src[i] == "'" and i > 0 and src[i - 1].isalnum()):
            quote, j = src[i], i + 1
            while src[j] != quote:
                j += 2 if src[j] == "\\" else 1
            j += 1
        else:
            out.append(src[i])
            i += 1
            continue
        out.append(re.sub(r"[^\n]", " ", src[i:j]))
        i = j
    return "".join(out)


def await_expression(text, start):
    """From a co_await to the end of its statement (or of the enclosing bracket)."""
    depth = 0
    for j in range(start, len(text)):
        c = text[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return text[start:j]
        elif c == ";" and depth == 0:
            return text[start:j]
    return text[start:]


def problems(src):
    text = blank_literals(src)
    found = []
    for m in re.finditer(r"\bco_await\b", text):
        expr = await_expression(text, m.end())
        line = text.count("\n", 0, m.start()) + 1
        if re.search(r"(^|[^\w)\]\s])\s*\[[^\]]*\]\s*(\(|\{|mutable)", expr):
            found.append((line, "lambda inside a co_await expression"))
        elif "{" in expr:
            found.append((line, "braced temporary inside a co_await expression"))
        elif re.search(r"\?(?!\?)", expr):
            found.append((line, "conditional expression inside a co_await expression"))
    for m in RETURN_TRAP.finditer(text):
        found.append((text.count("\n", 0, m.start()) + 1, "co_return of a member or subscript moves from it"))
    return found


SELF_TEST = [
    ("co_await run(pool, [x] { return x; });", 1),
    ("co_return co_await f([&](Doc& d) { d.save(); });", 1),
    ("co_await Awaiter{this};", 1),
    ("co_await f(Options{.a = 1});", 1),
    ("co_await f({a, b});", 1),
    ("co_await write(key, on ? QStringLiteral(\"1\") : QString());", 1),
    ("co_return m_value;", 1),
    ("co_return values[key];", 1),
    ("auto work = [x] { return x; }; co_await run(pool, work);", 0),
    ("const auto v = co_await read(keys[0], \"[x]{}\");", 0),
    ("if (!co_await ready()) co_return; co_return result;", 0),
    ("runTask([&]() -> Task<void> { co_await db.select(); done = true; }());", 0),
]


def main(roots):
    for snippet, expected in SELF_TEST:
        if len(problems(snippet)) != expected:
            print(f"checker self-test failed on: {snippet}")
            return 2
    bad = 0
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in {".cpp", ".h"} or SKIP_DIRS & set(path.parts) or path.is_dir():
                continue
            for line, what in problems(path.read_text(encoding="utf-8", errors="replace")):
                print(f"{path}:{line}: {what}")
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
