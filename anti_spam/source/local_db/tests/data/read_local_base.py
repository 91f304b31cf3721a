"""Prints section 0x700000 of a local shingle base: "last <id>", then one line per record,
"<id>:<counter> ... | <shingle count>", or "absent". The section is little-endian."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../../testing/bases"))
from fstorage_sections import section  # noqa: E402

body = section(sys.argv[1], 0x700000)
if body is None:
    print("absent")
    sys.exit(0)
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
