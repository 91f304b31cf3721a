#!/usr/bin/env python3
"""Independent writer and reader of FSH1 section containers, from the format's table alone.

  fsh1.py write OUT PID ID:HEX...      the exact file the library must save
  fsh1.py read FILE                    checks a file byte by byte and prints its layout
  fsh1.py fixtures DIR                 readable variants and hostile files for the reading tests
  fsh1.py seeds DIR                    small containers to seed the fuzz target

An ID:HEX argument is a section id and its data in hexadecimal ("7:" is an empty section).
"""
import os
import struct
import sys

HEADER = struct.Struct(">4sIIIIHH8s")   # magic, header length, pid, count, table offset, version
SECTION = struct.Struct(">III20s")       # header length, data length, id
ENTRY = struct.Struct(">II")             # offset, header length + data length


def pad(n):
    return (-n) % 32


def build(pid, sections, version=1, header_length=28, section_header_length=32,
          magic=b"FSH1", count=None, table_offset=None, entries=None, stated_length=None):
    """Returns the container bytes. The keyword arguments make variants no writer of ours produces."""
    body = bytearray()
    table = []
    for sid, data in sections:
        start = 32 + len(body)
        extra = section_header_length - SECTION.size
        dlen = len(data) if stated_length is None else stated_length
        head = SECTION.pack(section_header_length, dlen, sid, b"\0" * 20)
        if extra > 0:
            head += b"\0" * extra
        body += head + data
        table.append((start, SECTION.size + len(data)))
        body += b"\0" * pad(len(head) + len(data))
    if entries is not None:
        table = entries
    offset = 32 + len(body) if sections else 0
    if table_offset is not None:
        offset = table_offset
    n = len(sections) if count is None else count
    out = HEADER.pack(magic, header_length, pid, n, offset, version, 0, b"\0" * 8) + body
    for entry in table:
        out += ENTRY.pack(*entry)
    return bytes(out)


def parse(blob):
    """Strict reading of what the writer must produce; raises ValueError on any deviation."""
    if len(blob) == 0:
        return None, []
    magic, hlen, pid, count, toff, version, r1, r2 = HEADER.unpack_from(blob, 0)
    if magic != b"FSH1" or hlen != 28 or version != 1 or r1 != 0 or r2 != b"\0" * 8:
        raise ValueError("bad header")
    if count == 0:
        if toff != 0 or len(blob) != 32:
            raise ValueError("empty storage is not the bare header")
        return (pid, count, toff), []
    if toff + ENTRY.size * count != len(blob):
        raise ValueError("table does not end the file")
    sections = []
    expect = 32
    for i in range(count):
        offset, length = ENTRY.unpack_from(blob, toff + ENTRY.size * i)
        if offset != expect:
            raise ValueError("section %d at %d, expected %d" % (i, offset, expect))
        shl, dlen, sid, reserved = SECTION.unpack_from(blob, offset)
        if shl != 32 or reserved != b"\0" * 20 or length != 32 + dlen:
            raise ValueError("bad section header %d" % i)
        data = blob[offset + 32:offset + 32 + dlen]
        end = offset + 32 + dlen
        if blob[end:end + pad(32 + dlen)] != b"\0" * pad(32 + dlen):
            raise ValueError("padding of section %d not zero" % i)
        expect = end + pad(32 + dlen)
        sections.append((offset, length, sid, data))
    if expect != toff:
        raise ValueError("table not right after the last section")
    return (pid, count, toff), sections


def parse_sections(args):
    out = []
    for arg in args:
        sid, _, hexdata = arg.partition(":")
        out.append((int(sid), bytes.fromhex(hexdata)))
    return out


def write_all(folder, files):
    os.makedirs(folder, exist_ok=True)
    for name, blob in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(blob)


def fixtures():
    ab = [(7, b"abc"), (9, bytes(range(40)))]
    good = build(5, ab)
    return {
        # Readable variants: the reader must find the same bytes.
        "version0": build(5, ab, version=0),
        "header40": build(5, ab, header_length=40),
        "section40": build(5, ab, section_header_length=40),
        # Hostile files, each with the code a shared connect must give.
        "bad_magic": build(5, ab, magic=b"FSH2"),
        "header15": build(5, ab, header_length=15),
        "version2": build(5, ab, version=2),
        "entry_past_end": build(5, ab, entries=[(32, 35), (len(good), 72)]),
        "data_past_end": build(5, [(7, b"abc")], stated_length=100000),
        "table_past_end": build(5, ab, table_offset=len(good)),
        "huge_count": build(5, [(7, b"")], count=0xFFFFFFFF)[:64],
        "truncated": good[:len(good) - 3],
    }


def seeds():
    return {
        "empty_storage": build(3, []),
        "two_sections": build(5, [(7, b"x" * 30), (9, b"")]),
        "many_sections": build(1, [(i, bytes([i]) * i) for i in range(1, 12)]),
        "section40": build(5, [(7, b"abc")], section_header_length=40),
        "table_past_end": build(5, [(7, b"abc")], table_offset=4096),
        "huge_count": build(5, [(7, b"")], count=0xFFFFFFFF)[:64],
    }


def main(argv):
    if len(argv) >= 3 and argv[1] == "write":
        with open(argv[2], "wb") as f:
            f.write(build(int(argv[3]), parse_sections(argv[4:])))
    elif len(argv) == 3 and argv[1] == "read":
        with open(argv[2], "rb") as f:
            head, sections = parse(f.read())
        if head is None:
            print("empty")
            return 0
        print("header pid=%d count=%d table=%d" % head)
        for offset, length, sid, data in sections:
            print("section id=%d offset=%d length=%d data=%s" % (sid, offset, length, data.hex()))
    elif len(argv) == 3 and argv[1] == "fixtures":
        write_all(argv[2], fixtures())
    elif len(argv) == 3 and argv[1] == "seeds":
        write_all(argv[2], seeds())
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except ValueError as e:
        sys.stderr.write("fsh1: %s\n" % e)
        sys.exit(1)
