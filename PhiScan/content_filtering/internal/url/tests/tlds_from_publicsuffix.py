#!/usr/bin/env python3
"""Writes a "tlds_v5" from Debian's public suffix list: one name a line, in ASCII.

  tlds_from_publicsuffix.py [LIST] > tlds_v5

Comment, wildcard and exception lines are dropped; internationalised names go through the
standard idna codec (a name it refuses is dropped too).
"""
import sys

path = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/publicsuffix/public_suffix_list.dat"
out = []
with open(path, encoding="utf-8") as f:
    for line in f:
        name = line.strip()
        if not name or name.startswith("//") or name.startswith("*") or name.startswith("!"):
            continue
        try:
            out.append(name.encode("idna").decode("ascii").lower())
        except UnicodeError:
            continue
sys.stdout.write("\n".join(out) + "\n")
