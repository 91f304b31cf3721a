"""Prints what a base file holds: one "section ID HEX" line per section other than 0x300001, in
file order, then the plug-in information of section 0x300001 decoded on its own: "library ID
SQUEEZED UNSQUEEZED MAJOR.MINOR.CRFIX build BUILD" per library and "workdir DIR". Reads the
container as its format says: "FSH1", big-endian section count at 12 and table offset at 16,
8-byte table entries starting with the section's offset, section headers {header size, data
length, id}. Every number of the plug-in information is a base-128 varint, low group first."""
import struct
import sys


def varint(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def choice(data, pos):
    number, pos = varint(data, pos)
    length, pos = varint(data, pos)
    return number, data[pos : pos + length], pos + length


def plugins(data):
    count, pos = varint(data, 0)
    for _ in range(count):
        number, body, pos = choice(data, pos)
        if number == 2:
            _, start = varint(body, 0)
            print("workdir", body[start:].decode())
            continue
        items, at = varint(body, 0)
        fields = {}
        for _ in range(items):
            alternative, value, at = choice(body, at)
            if alternative in (1, 2):
                _, start = varint(value, 0)
                fields[alternative] = value[start:].decode()
            elif alternative == 3:
                fields[3] = varint(value, 0)[0]
            else:
                fields[alternative] = varint(value, 0)[0]
        print("library %d %s %s %d.%d.%d build %d" % (fields[3], fields[1], fields[2], fields[4], fields[5],
                                                     fields[6], fields[7]))


data = open(sys.argv[1], "rb").read()
assert data[:4] == b"FSH1"
count, table = struct.unpack_from(">II", data, 12)
found = None
for i in range(count):
    (offset,) = struct.unpack_from(">I", data, table + 8 * i)
    header, length, section = struct.unpack_from(">III", data, offset)
    body = data[offset + header : offset + header + length]
    if section == 0x300001:
        found = body
    else:
        print("section %d %s" % (section, body.hex()))
if found is not None:
    plugins(found)
