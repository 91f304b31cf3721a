#!/usr/bin/env python3
"""Reads a real-time configuration section: a choice, its sequence of configuration items, each
a choice of a number, a text, servers or a version. Prints alternative:id=value,..."""
import sys


def varint(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


data = open(sys.argv[1], "rb").read()
alternative, pos = varint(data, 0)
length, pos = varint(data, pos)
assert pos + length == len(data), "length of the choice"
count, pos = varint(data, pos)
items = []
for _ in range(count):
    item_id, pos = varint(data, pos)
    size, pos = varint(data, pos)
    value, end = data[pos:pos + size], pos + size
    if item_id == 17:
        parts, p = [], 0
        while p < len(value):
            v, p = varint(value, p)
            parts.append(str(v))
        items.append("%d=%s" % (item_id, ".".join(parts)))
    elif item_id == 11:
        n, p = varint(value, 0)
        items.append("%d=%s" % (item_id, value[p:p + n].decode()))
    else:
        v, _ = varint(value, 0)
        items.append("%d=%d" % (item_id, v))
    pos = end
assert pos == len(data)
print("%d:%s" % (alternative, ",".join(items)))
