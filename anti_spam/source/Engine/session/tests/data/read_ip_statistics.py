"""Prints the sender-IP counts of section 0x700001 of a statistics file, one "address count" line
each, or "absent" without the section. Reads the container on its own: "FSH1", big-endian header
fields (section count at 12, table offset at 16), 8-byte table entries starting with the section's
offset, and section headers {header size, data length, id}."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
assert data[:4] == b"FSH1"
count, table = struct.unpack_from(">II", data, 12)
for i in range(count):
    (offset,) = struct.unpack_from(">I", data, table + 8 * i)
    header, length, section = struct.unpack_from(">III", data, offset)
    if section != 0x700001:
        continue
    body = data[offset + header : offset + header + length]
    (n,) = struct.unpack_from("<I", body, 0)
    assert len(body) == 4 + 8 * n
    for k in range(n):
        print("%d %d" % struct.unpack_from("<II", body, 4 + 8 * k))
    sys.exit(0)
print("absent")
