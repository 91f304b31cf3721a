"""Prints section 0x700000 of a local shingle base: "last <id>", then one line per record,
"<id>:<counter> ... | <shingle count>", or "absent". Reads the container on its own: "FSH1",
big-endian header fields (section count at 12, table offset at 16), 8-byte table entries starting
with the section's offset, and section headers {header size, data length, id}; the section itself
is little-endian."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
assert data[:4] == b"FSH1"
count, table = struct.unpack_from(">II", data, 12)
for i in range(count):
    (offset,) = struct.unpack_from(">I", data, table + 8 * i)
    header, length, section = struct.unpack_from(">III", data, offset)
    if section != 0x700000:
        continue
    body = data[offset + header : offset + header + length]
    last, records = struct.unpack_from("<QI", body, 0)
    print("last %d" % last)
    at = 12
    for r in range(records):
        (keys,) = struct.unpack_from("<I", body, at)
        at += 4
        line = []
        for k in range(keys):
            key, time, counter = struct.unpack_from("<QQQ", body, at)
            assert time > 0
            line.append("%d:%d" % (key, counter))
            at += 24
        (shingles,) = struct.unpack_from("<I", body, at)
        values = struct.unpack_from("<%dI" % shingles, body, at + 4)
        assert list(values) == sorted(values)
        at += 4 + 4 * shingles
        print("%s | %d" % (" ".join(line), shingles))
    assert at == len(body)
    sys.exit(0)
print("absent")
