#!/usr/bin/env python3
"""Writes rex_expected.txt: for each row of rex_cases.tsv, what Python's re gives, in the form the
rex_pcre test prints (values joined with "|", matches of gmatch and split pieces with ",")."""
import pathlib
import re

here = pathlib.Path(__file__).parent
FLAGS = {"i": re.I, "m": re.M, "s": re.S, "x": re.X, "-": 0}


def fmt(value):
    return "false" if value is None else str(value)


def captures(m):
    return list(m.groups()) if m.re.groups else [m.group(0)]


def run(op, pattern, flags, subject, extra):
    subject = subject.replace("\\n", "\n")
    cf = 0
    for f in flags:
        cf |= FLAGS[f]
    # Python spells a named group (?P<name>...), PCRE also (?<name>...).
    rx = re.compile(pattern.replace("(?<", "(?P<"), cf)
    if op == "find":
        m = rx.search(subject)
        if not m:
            return "nil"
        return "|".join([str(m.start() + 1), str(m.end())] + [fmt(g) for g in m.groups()])
    if op == "match":
        m = rx.search(subject)
        return "|".join(fmt(g) for g in captures(m)) if m else "nil"
    if op == "gmatch":
        return ",".join("|".join(fmt(g) for g in captures(m)) for m in rx.finditer(subject))
    if op == "gsub":
        repl = re.sub(r"%(\d)", r"\\\1", extra)
        new, n = rx.subn(repl, subject)
        return f"{new}|{n}"
    if op == "split":
        return ",".join(rx.split(subject))
    if op == "count":
        return str(len(list(rx.finditer(subject))))
    if op == "exec":
        m = rx.search(subject)
        return f"{m.start() + 1}|{m.end()}|{m.group(extra)}"
    raise ValueError(op)


rows = [line.split("\t") for line in (here / "rex_cases.tsv").read_text().splitlines() if line]
(here / "rex_expected.txt").write_text("".join(run(*row) + "\n" for row in rows))
