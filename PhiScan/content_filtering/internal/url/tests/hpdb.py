#!/usr/bin/env python3
"""Writes HPDB sections for the tests, an independent writer of the format.

  hpdb.py OUT SECTION ...   sections in the order given:
    h:CATEGORY:HOST      host section, keyed by the MD5 of the lower-cased host
    m:MASK               mask section
    p:CATEGORY:PATH      path section
    x:TYPE:PAYLOAD       any section: type byte and payload in hexadecimal
    raw:BYTES            bytes in hexadecimal, as they are
  hpdb.py --digest HOST  the key of a host in hexadecimal
"""
import hashlib
import struct
import sys


def key(host):
    return hashlib.md5(host.lower().encode()).digest()


def section(description):
    kind, _, rest = description.partition(":")
    if kind == "h":
        category, _, host = rest.partition(":")
        return b"h" + struct.pack("<HH", 18, int(category)) + key(host)
    if kind == "m":
        return b"m" + struct.pack("<HQ", 8, int(rest, 0))
    if kind == "p":
        category, _, path = rest.partition(":")
        return b"p" + struct.pack("<HH", len(path) + 2, int(category)) + path.encode()
    if kind == "x":
        type_byte, _, payload = rest.partition(":")
        data = bytes.fromhex(payload)
        return bytes.fromhex(type_byte) + struct.pack("<H", len(data)) + data
    if kind == "raw":
        return bytes.fromhex(rest)
    raise SystemExit("unknown section " + description)


if sys.argv[1] == "--digest":
    print(key(sys.argv[2]).hex())
else:
    with open(sys.argv[1], "wb") as out:
        out.write(b"".join(section(s) for s in sys.argv[2:]))
