"""Prints the sender-IP counts of section 0x700001 of a statistics file, one "address count" line
each, or "absent" without the section."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../../../testing/bases"))
from fstorage_sections import section  # noqa: E402

body = section(sys.argv[1], 0x700001)
if body is None:
    print("absent")
    sys.exit(0)
(n,) = struct.unpack_from("<I", body, 0)
assert len(body) == 4 + 8 * n
for k in range(n):
    print("%d %d" % struct.unpack_from("<II", body, 4 + 8 * k))
