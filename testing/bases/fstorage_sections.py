"""The bytes of one section of a storage file, read without the engine: "FSH1", big-endian header
fields (section count at 12, table offset at 16), 8-byte table entries starting with the
section's offset, and section headers {header size, data length, id}."""
import struct


def section(path, wanted):
    """The section's data, or None when the file has no such section."""
    data = open(path, "rb").read()
    assert data[:4] == b"FSH1"
    count, table = struct.unpack_from(">II", data, 12)
    for i in range(count):
        (offset,) = struct.unpack_from(">I", data, table + 8 * i)
        header, length, found = struct.unpack_from(">III", data, offset)
        if found == wanted:
            return data[offset + header : offset + header + length]
    return None
