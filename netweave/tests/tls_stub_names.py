#!/usr/bin/env python3
"""The names a stand-in libssl of the tests exports: those of the table that the real library
exports, less the dropped ones, plus the successors the binding's fallbacks look up.

Usage: tls_stub_names.py <out> <real library> <table names> <dropped,... or -> <added,...>
"""
import subprocess
import sys


def main(argv):
    out, library, table, dropped, added = argv[1:6]
    listing = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True,
                             text=True).stdout
    exported = {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.split()}
    with open(table) as f:
        names = [line.strip() for line in f if line.strip()]
    drop = set(filter(None, dropped.split(","))) - {"-"}
    keep = [n for n in names if n in exported and n not in drop]
    keep += [n for n in filter(None, added.split(",")) if n not in keep]
    with open(out, "w") as f:
        f.write("".join(n + "\n" for n in keep))


if __name__ == "__main__":
    main(sys.argv)
