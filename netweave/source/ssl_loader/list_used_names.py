#!/usr/bin/env python3
"""Writes the OpenSSL names of the two tables that the given objects and archives leave undefined.

Usage: list_used_names.py <out> <crypto names> <ssl names> <object or archive> ...
"""
import subprocess
import sys


def main(argv):
    out, tables, inputs = argv[1], argv[2:4], argv[4:]
    known = set()
    for path in tables:
        with open(path) as f:
            known.update(line.strip() for line in f if line.strip())
    used = set()
    for path in inputs:
        listing = subprocess.run(["nm", "-u", path], check=True, capture_output=True, text=True).stdout
        for line in listing.splitlines():
            fields = line.split()
            if len(fields) >= 2 and fields[-2] == "U" and fields[-1] in known:
                used.add(fields[-1])
    with open(out, "w") as f:
        f.write("".join(name + "\n" for name in sorted(used)))


if __name__ == "__main__":
    main(sys.argv)
