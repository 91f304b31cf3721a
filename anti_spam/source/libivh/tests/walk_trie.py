#!/usr/bin/env python3
"""Walks a stored byte trie from its record layout alone and prints each key with its number.

  walk_trie.py FILE SECTION_ID

FILE is a section container (big-endian header and table); the trie image is the data of the
section with the id. Records: i32 depth, i32 number, u32 label length, the label, then i64
first-child and i64 next-sibling offsets from the image's start (-1 for none)."""
import struct
import sys

HEADER = struct.Struct(">4sIIIIHH8s")
SECTION = struct.Struct(">III20s")
ENTRY = struct.Struct(">II")


def section(data, wanted):
    magic, _, _, count, table, _, _, _ = HEADER.unpack_from(data, 0)
    assert magic == b"FSH1"
    for i in range(count):
        offset, _ = ENTRY.unpack_from(data, table + i * ENTRY.size)
        header_length, length, sid, _ = SECTION.unpack_from(data, offset)
        if sid == wanted:
            return data[offset + header_length:offset + header_length + length]
    raise SystemExit("no section %d" % wanted)


def record(image, at):
    depth, number, length = struct.unpack_from("<iiI", image, at)
    label = image[at + 12:at + 12 + length]
    child, nxt = struct.unpack_from("<qq", image, at + 12 + length)
    return depth, number, label, child, nxt


def walk(image):
    # (offset, key so far): buckets first, then down and along each chain.
    stack = []
    at = 0
    while at != -1:
        depth, number, label, child, nxt = record(image, at)
        assert depth == 0 and label == b""
        if child != -1:
            stack.append((child, b""))
        at = nxt
    while stack:
        at, prefix = stack.pop()
        depth, number, label, child, nxt = record(image, at)
        assert depth == len(prefix) + 1
        if nxt != -1:
            stack.append((nxt, prefix))
        if child == -1:
            yield prefix + label, number
        else:
            stack.append((child, prefix + label))


def main():
    with open(sys.argv[1], "rb") as f:
        image = section(f.read(), int(sys.argv[2]))
    for key, number in sorted(walk(image)):
        print(key.hex(), number)


if __name__ == "__main__":
    main()
